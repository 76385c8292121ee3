// The platform runtime factory of this build.
#include "ravelon/runtime.h"

namespace ravelon {

base::Result<std::unique_ptr<operationRuntime>> newOperationRuntime(
    const base::Context& ctx, const std::string& /*userDataPath*/, const operation::Reference& /*reference*/,
    const std::optional<protocol::ProcessSnapshot>& continuation,
    const protocol::OperationRequestDocument& /*request*/, const protocol::OperationStateDocument& /*state*/,
    std::shared_ptr<health::Endpoint> /*restartEndpoint*/, std::shared_ptr<operationDiagnostics> /*diagnostics*/) {
  // No platform continues an operation after a system restart through this factory.
  if (continuation) return errMacosRuntimeRejected();
  // No platform runtime exists in this build, so no install helper is ever contacted: outside
  // recovery mode the refusal proves that nobody took charge of the operation.
  if (recoveryModeRequested(ctx)) return errMacosRuntimeRejected();
  return base::Join({errMacosNativeOwnerAbsent(), errMacosRuntimeRejected()});
}

}  // namespace ravelon
