/*
 * Derives the result document of a finished operation in two stages. The boundary check first
 * settles whether the state is terminal, belongs to the request and has plausible numbers; then a
 * branch for each status checks that the counters, processes and failure fit a way of reaching
 * that phase. Only then are the members particular to the status filled in, versions and the
 * recovery artifact from the request, processes and failure from the state. Nothing is kept
 * between calls apart from the shared error object.
 */
#include "coordinator/terminal.h"

#include "coordinator/transition.h"

namespace coordinator {

using protocol::OperationRequestDocument;
using protocol::OperationResultDocument;
using protocol::OperationStateDocument;

// The static is created on the first call and the same object is returned from then on, so callers
// can compare against it.
const base::Error& errTerminalResultRejected() {
  static const base::Error err = base::NewError("terminal result rejected");
  return err;
}

std::optional<std::string> TerminalStatus(std::string_view phase) {
  // Every terminal phase has the result status of the same name.
  if (!terminalPhase(phase)) return std::nullopt;
  return std::string(phase);
}

// The checks here hold for any status; whether the counters and records suit the particular one is
// left to TerminalResult.
std::optional<std::string> terminalResultBoundary(const OperationRequestDocument& request,
                                                  const OperationStateDocument& state) {
  std::optional<std::string> status = TerminalStatus(state.Phase);
  if (!status) return std::nullopt;
  if (request.Request.SchemaVersion != protocol::Version || state.SchemaVersion != protocol::Version) {
    return std::nullopt;
  }
  // The emptiness test matters because two missing identifiers would compare equal and bind
  // unrelated documents.
  if (state.OperationID.empty() || state.OperationID != request.Request.OperationID) return std::nullopt;
  if (state.RequestDigest.empty() || state.RequestDigest != request.RequestDigest) return std::nullopt;
  // A terminal state is always the product of at least one transition.
  if (state.Sequence < 1 || state.Sequence > maxSafeInteger) return std::nullopt;
  // Time 0 is allowed. The upper bound, 2^53 - 1, is the limit up to which a double holds every
  // integer exactly.
  if (state.UpdatedAt < 0 || state.UpdatedAt > maxSafeInteger) return std::nullopt;
  // Install 1 with rollback 1 passes; install 0 with rollback 1 does not, since there would be
  // nothing to roll back.
  if (state.InstallAttempts > 1 || state.RollbackAttempts > 1 || state.RollbackAttempts > state.InstallAttempts) {
    return std::nullopt;
  }
  return status;
}

// Checks nothing itself: the caller must have passed the boundary check and must still add the
// members that belong to the status.
OperationResultDocument newTerminalResult(const OperationStateDocument& state, std::string_view status) {
  OperationResultDocument result;
  result.SchemaVersion = protocol::Version;
  result.OperationID = state.OperationID;
  result.RequestDigest = state.RequestDigest;
  result.CompletedAt = state.UpdatedAt;  // the transition into the terminal phase, not the publishing
  result.Status = std::string(status);
  return result;
}

base::Result<OperationResultDocument> TerminalResult(const OperationRequestDocument& request,
                                                     const OperationStateDocument& state) {
  std::optional<std::string> status = terminalResultBoundary(request, state);
  if (!status) return errTerminalResultRejected();

  const int install = state.InstallAttempts;
  const int rollback = state.RollbackAttempts;
  const bool target = state.TargetProcess.has_value();
  const bool rollbackProcess = state.RollbackProcess.has_value();
  const bool failure = state.Failure.has_value();

  // Records are copied by value: the result shares nothing with the request or the state.
  OperationResultDocument result = newTerminalResult(state, *status);
  if (*status == protocol::ResultStatusCommitted) {
    if (!(install == 1 && rollback == 0 && target && !rollbackProcess && !failure)) {
      return errTerminalResultRejected();
    }
    result.InstalledVersion = request.Request.Target.Version;
    result.TargetProcess = state.TargetProcess;
  } else if (*status == protocol::ResultStatusRetryReady) {
    // Before the install is prepared, a failure of any code or phase will do. Afterwards only the
    // two narrower kinds below count: INSTALLER_START_FAILED in INSTALL is accepted,
    // HEALTH_CHECK_FAILED in INSTALL is not.
    const bool beforeInstall = install == 0 && failure;
    const bool preparedInstallDidNotStart = install == 1 && retryablePreparedInstallFailure(state.Failure);
    const bool reconciledUnchangedLKG = install == 1 && reconciledInstallFailure(state.Failure);
    if (!(rollback == 0 && !target && !rollbackProcess &&
          (beforeInstall || preparedInstallDidNotStart || reconciledUnchangedLKG))) {
      return errTerminalResultRejected();
    }
    result.Failure = state.Failure;
  } else if (*status == protocol::ResultStatusRolledBack) {
    // A target process may be recorded (the target failed its health check); it is not reported.
    if (!(install == 1 && rollback == 1 && rollbackProcess && failure)) return errTerminalResultRejected();
    result.RestoredVersion = request.Request.Rollback.Version;
    result.RollbackProcess = state.RollbackProcess;
    result.Failure = state.Failure;
  } else if (*status == protocol::ResultStatusRepairRequired) {
    if (!(install == 1 && !rollbackProcess && failure)) return errTerminalResultRejected();
    // May be dereferenced only after the check above has established that a failure is present.
    const protocol::OperationFailure& f = *state.Failure;
    // A recorded target process means the new version had already been launched.
    const bool postRestartFailure = rollback == 0 && target;
    const bool coordinatorFailure = rollback == 0 && f.Code == protocol::FailureCodeInternalFailure;
    // Code and phase must match as a pair: APPLICATION_LAUNCH_FAILED counts in LAUNCH but not in
    // LAUNCH_LKG.
    const bool abandonedLaunch =
        (f.Phase == protocol::PhaseLaunch && f.Code == protocol::FailureCodeApplicationLaunchFailed) ||
        (f.Phase == protocol::PhaseLaunchLKG && f.Code == protocol::FailureCodeRollbackLaunchFailed);
    if (!(postRestartFailure || rollback == 1 || coordinatorFailure || abandonedLaunch)) {
      return errTerminalResultRejected();
    }
    // The whole rollback artifact is handed on, not just its version as in ROLLED_BACK.
    result.RecoveryArtifact = request.Request.Rollback;
    result.Failure = state.Failure;
  } else if (*status == protocol::ResultStatusTerminalFailure) {
    if (!(install == 0 && rollback == 0 && !target && !rollbackProcess && failure)) {
      return errTerminalResultRejected();
    }
    result.Failure = state.Failure;
  } else if (*status == protocol::ResultStatusAuthorizationCancelled) {
    // A cancelled authorization is not a failure, so a recorded one contradicts this status.
    if (!(install == 0 && rollback == 0 && !target && !rollbackProcess && !failure)) {
      return errTerminalResultRejected();
    }
    // A constant, because the state's own phase is by now the terminal one.
    result.AuthorizationPhase = std::string(protocol::PhaseInstall);
  } else {
    // Reached if a phase counts as terminal but has no branch above; refusing it prevents a result
    // without its particular members.
    return errTerminalResultRejected();
  }
  return result;
}

}  // namespace coordinator
