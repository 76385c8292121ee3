// The coordinator's build settings and its build description.
#pragma once

#include <string_view>

#include "builddescription/build_settings.h"
#include "builddescription/description.h"

namespace ravelon {

inline constexpr std::string_view buildApplicationVersion = builddescription::settings::kApplicationVersion;
inline constexpr std::string_view buildTargetArchitecture = builddescription::settings::kTargetArchitecture;
inline constexpr std::string_view buildProductIdentifier = builddescription::settings::kProductIdentifier;
inline constexpr std::string_view buildEdition = builddescription::settings::kEdition;
inline constexpr std::string_view buildInstalledExecutableName = builddescription::settings::kExecutableName;
inline constexpr std::string_view installedApplicationBundleName = builddescription::settings::kApplicationBundleName;
inline constexpr std::string_view installedApplicationIdentifier = builddescription::settings::kApplicationIdentifier;
inline constexpr std::string_view buildProviderBundleName = builddescription::settings::kProviderBundleName;
inline constexpr std::string_view buildProviderBundleIdentifier = builddescription::settings::kProviderBundleIdentifier;
inline constexpr std::string_view developerTeamIdentifier = builddescription::settings::kDeveloperTeamIdentifier;
inline constexpr std::string_view installHelperDaemonLabel = builddescription::settings::kHelperDaemonLabel;
inline constexpr std::string_view installHelperSocketPath = builddescription::settings::kHelperSocketPath;

// The settings as the description's macOS policy.
builddescription::MacOSPolicy buildMacOSPolicy();

// The coordinator's description: the target architecture if this program runs as it, protocol
// version 1, the settings above.
builddescription::Document buildDescription();

}  // namespace ravelon
