/*
 * Wraps a runtime and a helper session so that their calls are timed and written to the
 * diagnostics journal. Each wrapper forwards the call, records what came back and returns it
 * unchanged. Without diagnostics the calls are passed straight through; without a wrapped object,
 * execute, complete and the helper verbs return an error, while closing succeeds. Coordinator
 * entries describe single calls, and funnel entries mark how far the whole operation got.
 */
#include "ravelon/diagnostic_runtime.h"

#include <chrono>
#include <string>
#include <utility>

#include "coordinator/transition.h"
#include "ravelon/runtime.h"
#include "transaction/transaction.h"

namespace ravelon {

using base::Error;

namespace {

constexpr std::string_view componentCoordinator = "coordinator";
constexpr std::string_view componentFunnel = "funnel";

// Measures the time between its creation and elapsed(), on the journal's clock.
class stopwatch {
 public:
  // With null diagnostics no clock is read and the elapsed time is zero. start_ is initialized
  // from clock_, so clock_ must stay declared before it. The clock is borrowed, so the diagnostics
  // must outlive the stopwatch.
  explicit stopwatch(const operationDiagnostics* d)
      : clock_(d != nullptr ? &d->clock() : nullptr), start_(clock_ != nullptr ? clock_->SteadyNow() : base::SteadyTime()) {}
  std::chrono::nanoseconds elapsed() const {
    if (clock_ == nullptr) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->SteadyNow() - start_);
  }
  int64_t elapsedMillis() const {
    // Part milliseconds are cut off: 1.9 ms is recorded as 1.
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count());
  }

 private:
  const base::Clock* clock_;
  base::SteadyTime start_;
};

void addFailure(diagnosticDetails& details, const protocol::OperationFailure& failure) {
  details["failureCode"] = failure.Code;
  details["failurePhase"] = failure.Phase;
  // The disk space keys appear only for failures that carry those figures.
  if (failure.DiskSpace) {
    details["diskSpaceVolume"] = failure.DiskSpace->Volume;
    details["requiredBytes"] = failure.DiskSpace->RequiredBytes;
    details["availableBytes"] = failure.DiskSpace->AvailableBytes;
  }
}

// The outcome tells whether the call itself returned an error, not whether the operation reached
// its goal.
void addOutcome(diagnosticDetails& details, const Error& err) {
  details["outcome"] = std::string(err ? "runtimeError" : "success");
  addDiagnosticError(details, err);
}

// Lists the statuses that may be used as an exit reason. Committed is left out because complete
// handles it first; a status missing here is reported as INVALID_RESULT_STATUS, so a new one has
// to be added.
bool knownNonCommittedStatus(std::string_view status) {
  return status == protocol::ResultStatusRetryReady || status == protocol::ResultStatusRolledBack ||
         status == protocol::ResultStatusRepairRequired || status == protocol::ResultStatusTerminalFailure ||
         status == protocol::ResultStatusAuthorizationCancelled;
}

}  // namespace

diagnosticRuntime::diagnosticRuntime(std::unique_ptr<operationRuntime> runtime,
                                     std::shared_ptr<operationDiagnostics> diagnostics)
    : runtime_(std::move(runtime)), diagnostics_(std::move(diagnostics)) {}

effectResult diagnosticRuntime::execute(const base::Context& ctx, const coordinator::Action& action,
                                        const protocol::OperationRequestDocument& request,
                                        const protocol::OperationStateDocument& state) {
  if (!runtime_) return errRuntimeActionRejected();
  if (!diagnostics_) return runtime_->execute(ctx, action, request, state);
  // Written before the call, so an action that never returns still leaves its start in the
  // journal.
  diagnostics_->record(componentCoordinator, "action.started",
                       {{"action", action},
                        {"phase", state.Phase},
                        {"stateSequence", state.Sequence},
                        {"installAttempts", int64_t{state.InstallAttempts}},
                        {"rollbackAttempts", int64_t{state.RollbackAttempts}}});
  stopwatch timer(diagnostics_.get());
  effectResult result = runtime_->execute(ctx, action, request, state);

  // The phase is the one the action started from. The event is empty when the call failed, and the
  // outcome set here is then overwritten by addOutcome.
  diagnosticDetails details{{"action", action},
                            {"phase", state.Phase},
                            {"durationMs", timer.elapsedMillis()},
                            {"outcome", std::string("success")},
                            {"event", result.ok() ? result->Kind : std::string()}};
  bool clean = result.ok();
  if (!result.ok()) {
    addOutcome(details, result.error());
  } else {
    // A call can succeed and still report a failure. The outcome then stays "success" with the
    // failure fields beside it, and clean turns false so that no "installed" stage is recorded.
    if (result->Failure) {
      addFailure(details, *result->Failure);
      clean = false;
    }
    if (result->Process) details["processId"] = result->Process->PID;
  }
  diagnostics_->record(componentCoordinator, "action.completed", details);
  // Only a verified target counts as installed; other events leave the funnel alone.
  if (clean && result->Kind == coordinator::EventTargetVerified) {
    diagnostics_->record(componentFunnel, "stage",
                         {{"stage", std::string("installed")}, {"targetVersion", request.Request.Target.Version}});
  }
  return result;
}

Error diagnosticRuntime::complete(const base::Context& ctx, const protocol::OperationResultDocument& result) {
  if (!runtime_) return errRuntimeActionRejected();
  if (!diagnostics_) return runtime_->complete(ctx, result);
  stopwatch timer(diagnostics_.get());
  Error err = runtime_->complete(ctx, result);

  diagnosticDetails details{
      {"status", result.Status}, {"completedAt", result.CompletedAt}, {"durationMs", timer.elapsedMillis()}};
  // This is the outcome of the complete call; how the operation ended is in the status. A rolled
  // back operation that was completed properly has outcome "success" and status rolled back.
  addOutcome(details, err);
  if (result.Failure) addFailure(details, *result.Failure);
  diagnostics_->record(componentCoordinator, "operation.completed", details);
  // The funnel is written only once the runtime has completed the operation, so a failed attempt
  // adds no stage or exit.
  if (err) return err;

  if (result.Status == protocol::ResultStatusCommitted) {
    diagnostics_->record(componentFunnel, "stage",
                         {{"stage", std::string("committed")}, {"targetVersion", result.InstalledVersion}});
  } else if (knownNonCommittedStatus(result.Status)) {
    // A non-committed end is recorded as an exit with the status as its reason, plus the failure
    // and the restored version where the result has them.
    diagnosticDetails exit{{"reason", result.Status}};
    if (result.Failure) {
      exit["failureCode"] = result.Failure->Code;
      exit["failurePhase"] = result.Failure->Phase;
    }
    if (!result.RestoredVersion.empty()) exit["restoredVersion"] = result.RestoredVersion;
    diagnostics_->record(componentFunnel, "exit", exit);
  } else {
    diagnostics_->record(componentFunnel, "exit", {{"reason", std::string("INVALID_RESULT_STATUS")}});
  }
  return err;
}

Error diagnosticRuntime::close(const base::Context& ctx) {
  // With no runtime there is nothing to close, so this is a success, whereas execute and complete
  // reject the call.
  if (!runtime_) return Error();
  if (!diagnostics_) return runtime_->close(ctx);
  stopwatch timer(diagnostics_.get());
  Error err = runtime_->close(ctx);
  diagnosticDetails details{{"durationMs", timer.elapsedMillis()}};
  addOutcome(details, err);
  diagnostics_->record(componentCoordinator, "runtime.closed", details);
  return err;
}

diagnosticHelperSession::diagnosticHelperSession(std::unique_ptr<helperSession> helper,
                                                 std::shared_ptr<operationDiagnostics> diagnostics)
    : helper_(std::move(helper)), diagnostics_(std::move(diagnostics)) {}

// Shared path of the four verbs: runs call on the helper, times it and records it under the verb's
// name. The template can live in this source file because the verbs that instantiate it are here
// too.
template <typename Call>
base::Result<helperwire::ActionResponse> diagnosticHelperSession::recorded(std::string_view verb, Call call) {
  if (!helper_) return helperwire::errInvalidFrame();
  stopwatch timer(diagnostics_.get());
  base::Result<helperwire::ActionResponse> response = call(*helper_);
  if (diagnostics_) {
    // The journal entry takes an error and a response together, so a success passes an empty error
    // and a failure an empty response.
    diagnostics_->recordHelperResponse(verb, response.ok() ? Error() : response.error(), timer.elapsed(),
                                       response.ok() ? *response : helperwire::ActionResponse{});
  }
  return response;
}

// Closing is forwarded without a journal entry.
Error diagnosticHelperSession::Close() { return helper_ ? helper_->Close() : Error(); }

base::Result<helperwire::ActionResponse> diagnosticHelperSession::Finalize(const base::Context& ctx,
                                                                           std::string_view policy) {
  // Capturing by reference is enough, since recorded runs the lambda before it returns.
  return recorded(transaction::VerbFinalize, [&](helperSession& h) { return h.Finalize(ctx, policy); });
}

base::Result<helperwire::ActionResponse> diagnosticHelperSession::Install(const base::Context& ctx) {
  return recorded(transaction::VerbInstall, [&](helperSession& h) { return h.Install(ctx); });
}

base::Result<helperwire::ActionResponse> diagnosticHelperSession::Prepare(const base::Context& ctx) {
  return recorded(transaction::VerbPrepare, [&](helperSession& h) { return h.Prepare(ctx); });
}

base::Result<helperwire::ActionResponse> diagnosticHelperSession::Rollback(const base::Context& ctx) {
  return recorded(transaction::VerbRollback, [&](helperSession& h) { return h.Rollback(ctx); });
}

}  // namespace ravelon
