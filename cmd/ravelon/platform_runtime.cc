// The platform runtime factory of this build: the macOS runtime behind the interpreted runtime.
#include <utility>

#include "ravelon/build_settings.h"
#include "ravelon/diagnostic_runtime.h"
#include "ravelon/macos_runtime.h"

namespace ravelon {

using protocol::OperationRequestDocument;
using protocol::OperationStateDocument;

// Builds the runtime in layers: the macOS runtime is made first, then given its endpoint and
// diagnostics while its concrete type is still at hand, and last placed behind the interpreted
// runtime, which gets executeProcessWait as its way of waiting for processes.
base::Result<std::unique_ptr<operationRuntime>> newOperationRuntimeWith(
    const base::Context& ctx, const std::string& userDataPath, const operation::Reference& reference,
    const std::optional<protocol::ProcessSnapshot>& continuation, const OperationRequestDocument& request,
    const OperationStateDocument& /*state*/, std::shared_ptr<health::Endpoint> restartEndpoint,
    std::shared_ptr<operationDiagnostics> diagnostics, const macosRuntimePlatform& platform) {
  // Operations are not continued after a system restart here.
  if (continuation) return errMacosRuntimeRejected();
  ASSIGN_OR_RETURN(std::unique_ptr<macosRuntime> runtime,
                   newMacosRuntimeWith(&ctx, userDataPath, std::string(installHelperSocketPath),
                                       std::string(installedApplicationBundleName),
                                       std::string(installedApplicationIdentifier), reference, request, platform));
  // Without a restart endpoint the runtime keeps the endpoint and timeout it was built with. With
  // one, both are replaced together, and the request's number is read as milliseconds, so 5000
  // means five seconds.
  if (restartEndpoint) {
    runtime->endpoint = std::move(restartEndpoint);
    runtime->responseTimeout = std::chrono::milliseconds(request.Request.HealthCheckTimeout);
  }
  // The wrapper takes over the existing helper session and sits in its place. A runtime without a
  // helper stays without one.
  if (runtime->helper) {
    runtime->helper = std::make_unique<diagnosticHelperSession>(std::move(runtime->helper), std::move(diagnostics));
  }
  std::shared_ptr<platformRuntime> platformSide = std::move(runtime);
  return std::unique_ptr<operationRuntime>(
      std::make_unique<interpretedRuntime>(platformSide, processWaitEffect(executeProcessWait)));
}

base::Result<std::unique_ptr<operationRuntime>> newOperationRuntime(
    const base::Context& ctx, const std::string& userDataPath, const operation::Reference& reference,
    const std::optional<protocol::ProcessSnapshot>& continuation, const OperationRequestDocument& request,
    const OperationStateDocument& state, std::shared_ptr<health::Endpoint> restartEndpoint,
    std::shared_ptr<operationDiagnostics> diagnostics) {
  // Tested here as well so that a continuation is refused before the default platform is built
  // from the request; the check in the function called below serves those who pass their own
  // platform.
  if (continuation) return errMacosRuntimeRejected();
  return newOperationRuntimeWith(ctx, userDataPath, reference, continuation, request, state,
                                 std::move(restartEndpoint), std::move(diagnostics),
                                 defaultMacosRuntimePlatform(request));
}

}  // namespace ravelon
