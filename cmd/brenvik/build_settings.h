// The provider's build settings and its build description.
#pragma once

#include <string_view>

#include "builddescription/build_settings.h"
#include "builddescription/description.h"

namespace brenvik {

inline constexpr std::string_view buildApplicationVersion = builddescription::settings::kApplicationVersion;
inline constexpr std::string_view buildTargetArchitecture = builddescription::settings::kTargetArchitecture;
inline constexpr std::string_view buildProductIdentifier = builddescription::settings::kProductIdentifier;
inline constexpr std::string_view buildEdition = builddescription::settings::kEdition;
inline constexpr std::string_view buildInstalledExecutableName = builddescription::settings::kExecutableName;
inline constexpr std::string_view buildApplicationBundleName = builddescription::settings::kApplicationBundleName;
inline constexpr std::string_view buildApplicationIdentifier = builddescription::settings::kApplicationIdentifier;
inline constexpr std::string_view buildProviderBundleName = builddescription::settings::kProviderBundleName;
inline constexpr std::string_view buildProviderBundleIdentifier = builddescription::settings::kProviderBundleIdentifier;
inline constexpr std::string_view buildDeveloperTeamIdentifier = builddescription::settings::kDeveloperTeamIdentifier;
inline constexpr std::string_view buildHelperDaemonLabel = builddescription::settings::kHelperDaemonLabel;
inline constexpr std::string_view buildHelperSocketPath = builddescription::settings::kHelperSocketPath;

// The settings as the description's macOS policy, with the helper socket this program probes.
builddescription::MacOSPolicy buildMacOSPolicy(std::string_view helperSocketPath = buildHelperSocketPath);

// The provider's description ("brenvik"): the target architecture if this program runs as it,
// protocol version 1, the settings above.
builddescription::Document buildDescription(std::string_view helperSocketPath = buildHelperSocketPath);

}  // namespace brenvik
