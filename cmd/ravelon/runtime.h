// The interpreted runtime, which hands each runtime action to exactly one platform effect, and
// the platform runtime factory the run driver calls once per run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "health/endpoint.h"
#include "macosruntime/macosruntime.h"
#include "operation/store.h"
#include "protocol/documents.h"
#include "ravelon/diagnostics.h"
#include "ravelon/runtime_interfaces.h"

namespace ravelon {

// "coordinator runtime action rejected"
const base::Error& errRuntimeActionRejected();
// "macOS updater runtime rejected": a platform runtime refused its input.
using macosruntime::errMacosRuntimeRejected;
// "macOS updater native owner was not created": joined to a runtime creation failure that
// happened before any install helper was contacted for the operation (never in recovery mode).
using macosruntime::errMacosNativeOwnerAbsent;

class interpretedRuntime final : public operationRuntime {
 public:
  // effects and lifecycle are usually the same platform runtime. Any of the three may be missing:
  // execute then refuses every action (errRuntimeActionRejected), complete refuses without a
  // lifecycle, and close succeeds without one.
  interpretedRuntime(std::shared_ptr<coordinatorRuntimeEffects> effects, std::shared_ptr<runtimeLifecycle> lifecycle,
                     processWaitEffect waitForProcesses);
  explicit interpretedRuntime(const std::shared_ptr<platformRuntime>& platform, processWaitEffect waitForProcesses)
      : interpretedRuntime(platform, platform, std::move(waitForProcesses)) {}

  // Dispatches on the exact action name; actions the state machine does itself, and unknown
  // names, are errRuntimeActionRejected. The effect's result and error come back unchanged.
  effectResult execute(const base::Context& ctx, const coordinator::Action& action,
                       const protocol::OperationRequestDocument& request,
                       const protocol::OperationStateDocument& state) override;
  base::Error complete(const base::Context& ctx, const protocol::OperationResultDocument& result) override;
  base::Error close(const base::Context& ctx) override;

 private:
  std::shared_ptr<coordinatorRuntimeEffects> effects_;
  std::shared_ptr<runtimeLifecycle> lifecycle_;
  processWaitEffect waitForProcesses_;
};

// The platform runtime factory: (context, user-data path, reference, continuation snapshot,
// request, state, restart endpoint, journal writer) → the runtime. A given restart endpoint
// becomes the runtime's health endpoint; the caller keeps its own reference so that it can close
// the endpoint when creation fails.
using operationRuntimeFactory = std::function<base::Result<std::unique_ptr<operationRuntime>>(
    const base::Context& ctx, const std::string& userDataPath, const operation::Reference& reference,
    const std::optional<protocol::ProcessSnapshot>& continuation, const protocol::OperationRequestDocument& request,
    const protocol::OperationStateDocument& state, std::shared_ptr<health::Endpoint> restartEndpoint,
    std::shared_ptr<operationDiagnostics> diagnostics)>;

// This build's factory: a continuation snapshot is refused (errMacosRuntimeRejected); otherwise
// the macOS runtime (newMacosRuntime with the build's helper socket and installed application),
// its helper session behind the recording decorator, inside the interpreted runtime with
// executeProcessWait. A restart endpoint becomes the runtime's health endpoint.
base::Result<std::unique_ptr<operationRuntime>> newOperationRuntime(
    const base::Context& ctx, const std::string& userDataPath, const operation::Reference& reference,
    const std::optional<protocol::ProcessSnapshot>& continuation, const protocol::OperationRequestDocument& request,
    const protocol::OperationStateDocument& state, std::shared_ptr<health::Endpoint> restartEndpoint,
    std::shared_ptr<operationDiagnostics> diagnostics);

}  // namespace ravelon
