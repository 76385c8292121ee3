/*
 * Decides which single action an operation's state calls for. A state first passes a range check,
 * then its phase selects a row whose counters, processes and failure must fit as well. A state
 * that fails either step gets the same error. Nothing is changed or remembered, so equal states
 * give equal answers.
 */
#include "coordinator/action.h"

#include "coordinator/transition.h"

namespace coordinator {

using protocol::OperationStateDocument;

// Callers recognise the rejection by comparing with this one shared error, which is built on first
// use.
const base::Error& errActionRejected() {
  static const base::Error err = base::NewError("coordinator action rejected");
  return err;
}

// Runs before the table, so it also guards terminal phases, whose row ignores the counters:
// install 2, or rollback 1 with install 0, is rejected there too.
bool validActionBoundary(const OperationStateDocument& state) {
  return state.SchemaVersion == protocol::Version && state.Sequence >= 0 && state.Sequence <= maxSafeInteger &&
         state.UpdatedAt >= 0 && state.UpdatedAt <= maxSafeInteger && state.InstallAttempts <= 1 &&
         state.RollbackAttempts <= 1 && state.RollbackAttempts <= state.InstallAttempts;
}

bool emptyProcessesAndFailure(const OperationStateDocument& state) {
  return !state.TargetProcess && !state.RollbackProcess && !state.Failure;
}

namespace {

// The action table; an empty view when no row fits.
std::string_view actionFor(const OperationStateDocument& s) {
  // Once a phase matches, no other branch is tried; if its conditions do not hold, control drops
  // to the empty view at the end.
  const std::string_view phase = s.Phase;
  const int install = s.InstallAttempts;
  const int rollback = s.RollbackAttempts;
  const bool target = s.TargetProcess.has_value();
  const bool rollbackProcess = s.RollbackProcess.has_value();
  const bool failure = s.Failure.has_value();
  const bool empty = emptyProcessesAndFailure(s);

  if (phase == protocol::PhasePrepareToQuit) {
    if (install == 0 && rollback == 0 && empty) return ActionPrepareQuit;
  } else if (phase == protocol::PhaseWaitForProcessExit) {
    if (install == 0 && rollback == 0 && empty) return ActionWaitForProcesses;
  } else if (phase == protocol::PhaseInstall) {
    // The counter splits the phase in two: 0 means the attempt is still to be prepared, 1 that the
    // installer may run.
    if (rollback == 0 && empty) return install == 0 ? ActionPrepareInstall : ActionInstall;
  } else if (phase == protocol::PhaseReconcileInstall) {
    if (install == 1 && rollback == 0 && !target && !rollbackProcess && reconciledInstallFailure(s.Failure)) {
      return ActionReconcileInstall;
    }
  } else if (phase == protocol::PhaseVerifyInstalledVersion) {
    // A target process is present when the install completed across a restart.
    if (install == 1 && rollback == 0 && !rollbackProcess && !failure) return ActionVerifyInstalledVersion;
  } else if (phase == protocol::PhaseLaunch) {
    if (install == 1 && rollback == 0 && empty) return ActionLaunchTarget;
  } else if (phase == protocol::PhaseHealthCheck) {
    if (install == 1 && rollback == 0 && target && !rollbackProcess && !failure) return ActionWaitForHealth;
  } else if (phase == protocol::PhaseCommit) {
    if (install == 1 && rollback == 0 && target && !rollbackProcess && !failure) return ActionCommit;
  } else if (phase == protocol::PhaseRollback) {
    // A target process is allowed here, since a rollback can follow a launch.
    if (install == 1 && !rollbackProcess && failure) {
      // The attempt is counted first, and only a state with rollback 1 leads to the rollback
      // itself.
      return rollback == 0 ? ActionRecordRollbackAttempt : ActionRollback;
    }
  } else if (phase == protocol::PhaseReconcileRollback) {
    if (install == 1 && rollback == 1 && !rollbackProcess && failure) return ActionReconcileRollback;
  } else if (phase == protocol::PhaseVerifyRollback) {
    if (install == 1 && rollback == 1 && !rollbackProcess && failure) return ActionVerifyRollback;
  } else if (phase == protocol::PhaseLaunchLKG) {
    // Three histories lead here. Before any install a failure is optional; after an install
    // without rollback it must be one of two accepted kinds; after a rollback any failure will do,
    // and a target process may remain.
    const bool beforeInstall = install == 0 && rollback == 0 && !target && !rollbackProcess;
    const bool installUnchanged = install == 1 && rollback == 0 && !target && !rollbackProcess &&
                                  (retryablePreparedInstallFailure(s.Failure) || reconciledInstallFailure(s.Failure));
    const bool afterRollback = install == 1 && rollback == 1 && !rollbackProcess && failure;
    if (beforeInstall || installUnchanged || afterRollback) return ActionLaunchLKG;
  } else if (phase == protocol::PhaseRestartRequired) {
    if (install == 1 && rollback == 0 && empty) return ActionResumeAfterRestart;
  } else if (phase == protocol::PhaseRollbackRestartRequired) {
    if (install == 1 && rollback == 1 && !rollbackProcess && failure) return ActionResumeAfterRestart;
  } else if (terminalPhase(phase)) {
    // Counters, processes and failure are not examined for a finished operation.
    return ActionPublishResult;
  }
  // No action has an empty name, so NextAction can read this as a rejection.
  return {};
}

}  // namespace

base::Result<Action> NextAction(const OperationStateDocument& state) {
  if (!validActionBoundary(state)) return errActionRejected();
  std::string_view action = actionFor(state);
  if (action.empty()) return errActionRejected();
  return Action(action);
}

}  // namespace coordinator
