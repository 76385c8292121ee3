/*
 * Turns the compile-time settings into the coordinator's build description. buildMacOSPolicy
 * copies the constants into a policy, and buildDescription joins it with the protocol version and
 * the architecture.
 */
#include "ravelon/build_settings.h"

#include <string>

#include "protocol/documents.h"

namespace ravelon {

builddescription::MacOSPolicy buildMacOSPolicy() {
  builddescription::MacOSPolicy policy;
  policy.ApplicationVersion = std::string(buildApplicationVersion);
  policy.Product = std::string(buildProductIdentifier);
  policy.Edition = std::string(buildEdition);
  policy.ExecutableName = std::string(buildInstalledExecutableName);
  policy.ApplicationBundleName = std::string(installedApplicationBundleName);
  policy.ApplicationIdentifier = std::string(installedApplicationIdentifier);
  policy.ProviderBundleName = std::string(buildProviderBundleName);
  policy.ProviderBundleIdentifier = std::string(buildProviderBundleIdentifier);
  policy.DeveloperTeamIdentifier = std::string(developerTeamIdentifier);
  policy.HelperSocketPath = std::string(installHelperSocketPath);
  policy.HelperDaemonLabel = std::string(installHelperDaemonLabel);
  // Unlike the fields above, this value comes from the description library and not from the build
  // settings, so changing the settings does not alter it.
  policy.ApplicationLaunchVersion = builddescription::MacOSApplicationLaunchVersion;
  return policy;
}

builddescription::Document buildDescription() {
  // The architecture is worked out at run time from the configured target, so the result can
  // depend on how the program is running.
  return builddescription::NewMacOSCoordinator(static_cast<int>(protocol::Version),
                                               builddescription::RuntimeArchitecture(buildTargetArchitecture),
                                               buildMacOSPolicy());
}

}  // namespace ravelon
