/*
 * Drives one run of an operation from its stored state to a result, a planned stop or an error.
 * The step loop hands the current state to coordinator::Advance and writes the answer to the store
 * before it goes on with it. The wrapper around the loop turns errors and exceptions into a
 * capture, which works from what the store holds and not from the loop's memory. The same capture
 * serves a run that fails before its loop starts.
 */
#include "ravelon/run_driver.h"

#include <algorithm>
#include <utility>

#include "coordinator/terminal.h"
#include "coordinator/transition.h"
#include "ravelon/finalized_operation.h"
#include "ravelon/runtime.h"
#include "ravelon/runtime_effects.h"

namespace ravelon {

using base::Error;
using protocol::OperationRequestDocument;
using protocol::OperationResultDocument;
using protocol::OperationStateDocument;

const Error& errCoordinatorPanicked() {
  static const Error err = base::NewError("coordinator panicked");
  return err;
}

const Error& errCoordinatorFailureCapturePanicked() {
  static const Error err = base::NewError("coordinator failure capture panicked");
  return err;
}

const Error& errCoordinatorRecoveryPending() {
  static const Error err = base::NewError("coordinator recovery remains pending");
  return err;
}

namespace {

bool restartPhase(std::string_view phase) {
  return phase == protocol::PhaseRestartRequired || phase == protocol::PhaseRollbackRestartRequired;
}

// A retry after reconciling a rollback is left to a recovery invocation.
bool recoveryPendingAfter(std::string_view previousPhase, const OperationStateDocument& next) {
  // With one rollback attempt, a step from PhaseReconcileRollback to PhaseRollback stops the run,
  // while a step to PhaseVerifyRollback lets it go on. PhaseLaunchLKG stops it only if the new
  // state still allows another launch.
  if (previousPhase != protocol::PhaseReconcileRollback || next.RollbackAttempts != 1) return false;
  return next.Phase == protocol::PhaseRollback ||
         (next.Phase == protocol::PhaseLaunchLKG && lkgLaunchFailureAllowsRetry(next));
}

coordinatorRun failedRun(Error err) {
  coordinatorRun run;
  run.err = std::move(err);
  return run;
}

}  // namespace

coordinatorRun runCoordinatorSteps(const base::Context* ctx, const OperationRequestDocument& request,
                                   const OperationStateDocument& state, documentStore* store, const base::Clock* now,
                                   const coordinator::ExecuteEffect& execute, const completeEffect& complete) {
  if (ctx == nullptr || store == nullptr || now == nullptr || !complete) return failedRun(errCoordinatorRunRejected());
  coordinatorRun run;
  OperationStateDocument current = state;
  // After 32 states without a stop the run is refused; the states written up to then stay in the
  // store.
  for (int step = 0; step < maxCoordinatorSteps; ++step) {
    base::Result<coordinator::StepOutcome> advanced = coordinator::Advance(ctx, request, current, now, execute);
    if (!advanced.ok()) {
      run.err = advanced.error();
      return run;
    }
    coordinator::StepOutcome& outcome = *advanced;
    switch (outcome.Kind) {
      case coordinator::StepOutcomeKind::RESULT: {
        if (Error err = store->WriteResult(outcome.Result)) {
          run.err = err;
          return run;
        }
        // The result is already written here, so a failed completion still leaves one that the
        // capture can read back. The move below has to wait until complete has used the result.
        run.err = complete(*ctx, outcome.Result);
        run.outcome.result = std::move(outcome.Result);
        return run;
      }
      case coordinator::StepOutcomeKind::STATE: {
        // current changes only after this write succeeds, so no further effect runs on a state the
        // store did not accept.
        if (Error err = store->WriteState(outcome.State)) {
          run.err = err;
          return run;
        }
        // The old phase is still needed once current has been replaced, so it is taken from the
        // value that std::exchange hands back.
        const std::string previousPhase = std::exchange(current, std::move(outcome.State)).Phase;
        if (restartPhase(current.Phase)) {
          run.outcome.restartRequired = true;
          return run;
        }
        if (recoveryPendingAfter(previousPhase, current)) {
          run.outcome.recoveryPending = true;
          return run;
        }
        break;
      }
      default:
        run.err = errCoordinatorRunRejected();
        return run;
    }
  }
  run.err = errCoordinatorRunRejected();
  return run;
}

coordinatorRun runCoordinator(const base::Context* ctx, const OperationRequestDocument& request,
                              const OperationStateDocument& state, operationStore* store, const base::Clock* now,
                              const coordinator::ExecuteEffect& execute, const completeEffect& complete) {
  coordinatorRun run;
  Error loopErr;
  try {
    run = runCoordinatorSteps(ctx, request, state, store, now, execute, complete);
    loopErr = run.err;
  } catch (...) {
    // A fault anywhere in the loop (the runtime included) ends the run like an error.
    run = coordinatorRun{};
    // A result published before the fault is not lost with the outcome, since the capture reads it
    // from the store.
    loopErr = errCoordinatorPanicked();
  }
  if (!loopErr) return run;

  base::Result<OperationResultDocument> captured = captureCoordinatorFailureSafely(request, store, now);
  if (captured.ok()) run.outcome = coordinatorRunOutcome{std::move(*captured), false, false};
  // The loop's error stays even when the capture succeeds, so a caller can receive a result and an
  // error together.
  run.err = base::Join({loopErr, captured.ok() ? Error() : captured.error()});
  return run;
}

base::Result<OperationResultDocument> captureCoordinatorFailure(const OperationRequestDocument& request,
                                                                operationStore* store, const base::Clock* now) {
  if (store == nullptr || now == nullptr) return errCoordinatorRunRejected();
  // Looked up before the state, so a repeated capture returns the first result and changes
  // nothing.
  ASSIGN_OR_RETURN(operation::ExistingResult existing, store->ReadResult());
  if (existing.Exists) return std::move(existing.Result);
  ASSIGN_OR_RETURN(OperationStateDocument state, store->ReadState());

  if (!coordinator::terminalPhase(state.Phase)) {
    if (state.InstallAttempts == 1) return errCoordinatorRecoveryPending();
    coordinator::Event event;
    event.Kind = std::string(coordinator::EventCoordinatorFailed);
    // Keeps the event from predating the state: with UpdatedAt at 5000 and the clock at 4000, it
    // is stamped 5000.
    event.OccurredAt = std::max(now->NowMillis(), state.UpdatedAt);
    event.Failure =
        protocol::OperationFailure{std::string(protocol::FailureCodeInternalFailure), state.Phase, std::nullopt};
    coordinator::TransitionResult next = coordinator::Transition(state, event);
    if (next.Err) return next.Err;
    // The state goes to the store before the result. If the second write fails, a later capture
    // finds a terminal phase, skips the transition and only has to publish.
    RETURN_IF_ERROR(store->WriteState(next.State));
    state = std::move(next.State);
  }
  ASSIGN_OR_RETURN(OperationResultDocument result, coordinator::TerminalResult(request, state));
  RETURN_IF_ERROR(store->WriteResult(result));
  return result;
}

base::Result<OperationResultDocument> captureCoordinatorFailureSafely(const OperationRequestDocument& request,
                                                                      operationStore* store, const base::Clock* now) {
  try {
    return captureCoordinatorFailure(request, store, now);
  } catch (...) {
    return errCoordinatorFailureCapturePanicked();
  }
}

runtimeCreationFailure handleRuntimeCreationFailure(const OperationRequestDocument& request, operationStore* store,
                                                    const base::Clock* now, const Error& creationErr) {
  base::Result<OperationResultDocument> captured = captureCoordinatorFailureSafely(request, store, now);
  runtimeCreationFailure out;
  out.ownerAbsent = captured.ok() && base::Is(creationErr, errMacosNativeOwnerAbsent());
  out.err = base::Join({creationErr, captured.ok() ? Error() : captured.error()});
  return out;
}

std::string runtimeCreationFailureStage(const Error& /*creationErr*/) { return "runtime"; }

}  // namespace ravelon
