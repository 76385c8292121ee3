/*
 * Routes a coordinator action, compared by name, to one call on the effects object or to the
 * process wait, and forwards completion and close to the lifecycle object. The runtime keeps no
 * progress of its own between calls, so the state document passed to execute is its one source for
 * earlier steps. A missing collaborator and an unknown action give the same error, so a caller
 * cannot tell them apart.
 */
#include "ravelon/runtime.h"

#include <string_view>
#include <utility>

namespace ravelon {

using base::Error;
using protocol::OperationRequestDocument;
using protocol::OperationStateDocument;

const Error& errRuntimeActionRejected() {
  static const Error err = base::NewError("coordinator runtime action rejected");
  return err;
}

interpretedRuntime::interpretedRuntime(std::shared_ptr<coordinatorRuntimeEffects> effects,
                                       std::shared_ptr<runtimeLifecycle> lifecycle, processWaitEffect waitForProcesses)
    : effects_(std::move(effects)), lifecycle_(std::move(lifecycle)), waitForProcesses_(std::move(waitForProcesses)) {}

effectResult interpretedRuntime::execute(const base::Context& ctx, const coordinator::Action& action,
                                         const OperationRequestDocument& request,
                                         const OperationStateDocument& state) {
  // Both are required even when the action needs just one: without a process wait, ActionInstall
  // is refused although effects_ could run it. The check also keeps the dereference below valid.
  if (!effects_ || !waitForProcesses_) return errRuntimeActionRejected();
  coordinatorRuntimeEffects& e = *effects_;
  const std::string_view a = action;
  if (a == coordinator::ActionPrepareInstall) return e.prepareInstall(ctx, request);
  if (a == coordinator::ActionInstall) return e.install(ctx, request);
  if (a == coordinator::ActionReconcileInstall) return e.reconcileInstall(ctx, request, state);
  if (a == coordinator::ActionVerifyInstalledVersion) return e.verifyTarget(ctx, request, state);
  if (a == coordinator::ActionLaunchTarget) return e.launchTarget(ctx, request);
  if (a == coordinator::ActionWaitForHealth) return e.waitForHealth(ctx, request, state);
  if (a == coordinator::ActionWaitForProcesses) return waitForProcesses_(ctx, request, state);
  if (a == coordinator::ActionResumeAfterRestart) return e.resumeAfterRestart(ctx, request, state);
  if (a == coordinator::ActionRollback) return e.rollback(ctx, request);
  if (a == coordinator::ActionReconcileRollback) return e.reconcileRollback(ctx, request, state);
  if (a == coordinator::ActionVerifyRollback) return e.verifyRollback(ctx, request);
  if (a == coordinator::ActionLaunchLKG) return e.launchLKG(ctx, request, state);
  // A newly added action name needs its own line above; without one it compiles and is then
  // refused here at run time.
  return errRuntimeActionRejected();
}

Error interpretedRuntime::complete(const base::Context& ctx, const protocol::OperationResultDocument& result) {
  if (!lifecycle_) return errRuntimeActionRejected();
  return lifecycle_->complete(ctx, result);
}

Error interpretedRuntime::close(const base::Context& ctx) {
  if (!lifecycle_) return Error();
  return lifecycle_->close(ctx);
}

}  // namespace ravelon
