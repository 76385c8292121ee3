/*
 * Gathers the provider's compile-time settings into a macOS policy and wraps that policy in the
 * description the program reports about itself. The helper socket path is the one value a caller
 * can replace; it passes through both functions unchanged.
 */
#include "brenvik/build_settings.h"

#include <string>

#include "protocol/documents.h"

namespace brenvik {

// The constants are string views, so each is copied into a string the policy owns.
builddescription::MacOSPolicy buildMacOSPolicy(std::string_view helperSocketPath) {
  builddescription::MacOSPolicy policy;
  policy.ApplicationVersion = std::string(buildApplicationVersion);
  policy.Product = std::string(buildProductIdentifier);
  policy.Edition = std::string(buildEdition);
  policy.ExecutableName = std::string(buildInstalledExecutableName);
  policy.ApplicationBundleName = std::string(buildApplicationBundleName);
  policy.ApplicationIdentifier = std::string(buildApplicationIdentifier);
  policy.ProviderBundleName = std::string(buildProviderBundleName);
  policy.ProviderBundleIdentifier = std::string(buildProviderBundleIdentifier);
  policy.DeveloperTeamIdentifier = std::string(buildDeveloperTeamIdentifier);
  // Takes the argument rather than the constant, so the description names the socket the caller
  // passed.
  policy.HelperSocketPath = std::string(helperSocketPath);
  policy.HelperDaemonLabel = std::string(buildHelperDaemonLabel);
  policy.ApplicationLaunchVersion = builddescription::MacOSApplicationLaunchVersion;
  return policy;
}

builddescription::Document buildDescription(std::string_view helperSocketPath) {
  return builddescription::NewMacOSProvider(static_cast<int>(protocol::Version),
                                            builddescription::RuntimeArchitecture(buildTargetArchitecture),
                                            buildMacOSPolicy(helperSocketPath));
}

}  // namespace brenvik
