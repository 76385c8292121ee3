/*
 * Computes the next state of an install-and-rollback operation from its current state and one
 * event, without I/O. Transition first applies the boundary rules common to all phases, then
 * transitionPhase picks the branch for the event kind and checks its guards before editing a copy.
 * A combination that no branch accepts comes back as a rejection together with the unchanged
 * state. The attempt counters, recorded processes and recorded failure are the operation's memory:
 * a later phase reads them to choose between retry, repair and rolled back, so clearing or keeping
 * one affects branches further down.
 */
#include "coordinator/transition.h"

#include <algorithm>
#include <initializer_list>

namespace coordinator {

using protocol::OperationFailure;
using protocol::OperationStateDocument;

// Built on first use and shared afterwards, so it does not depend on the initialization order of
// other globals.
const base::Error& errTransitionRejected() {
  static const base::Error err = base::NewError("coordinator transition rejected");
  return err;
}

bool knownPhase(std::string_view phase) {
  return std::find(protocol::Phases.begin(), protocol::Phases.end(), phase) != protocol::Phases.end();
}

bool terminalPhase(std::string_view phase) {
  return std::find(protocol::TerminalPhases.begin(), protocol::TerminalPhases.end(), phase) !=
         protocol::TerminalPhases.end();
}

namespace {

bool oneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Tests the phase stored in the failure, which is where it happened, not the phase the state is in
// now. An empty failure gives false, so callers need no check of their own.
bool failureIn(const std::optional<OperationFailure>& failure, std::string_view phase,
               std::initializer_list<std::string_view> codes) {
  return failure.has_value() && failure->Phase == phase && oneOf(failure->Code, codes);
}

// Event shapes.
bool simpleEvent(const Event& event) { return !event.Failure && !event.Process; }
bool processEvent(const Event& event) { return event.Process.has_value() && !event.Failure; }
// The failure must name the state's current phase, so a late report from an earlier phase is
// rejected. An event with both a failure and a process fits none of the three shapes.
bool failureEvent(const OperationStateDocument& state, const Event& event) {
  return event.Failure.has_value() && !event.Process && event.Failure->Phase == state.Phase;
}

}  // namespace

// Failures after which a prepared install goes straight to launching the last known good version,
// without reconciliation. The same set lets that launch end in RetryReady although InstallAttempts
// is 1.
bool retryablePreparedInstallFailure(const std::optional<OperationFailure>& failure) {
  return failureIn(failure, protocol::PhaseInstall,
                   {protocol::FailureCodeHelperFailure, protocol::FailureCodeInstallerStartFailed,
                    protocol::FailureCodeArtifactVerificationFailed});
}

// These codes must match the install codes in unknownMutationFailure. Both lead to
// ReconcileInstall, whose events are accepted only while this predicate holds for the recorded
// failure.
bool reconciledInstallFailure(const std::optional<OperationFailure>& failure) {
  return failureIn(failure, protocol::PhaseInstall,
                   {protocol::FailureCodeInstallerFailed, protocol::FailureCodeHelperUnavailable,
                    protocol::FailureCodeHelperProtocolFailure});
}

// The phase is left out on purpose of the check: EventRollbackFailed can record a failure from any
// of four phases, and the code alone decides whether the rollback may run again.
bool retryableRollbackFailure(const std::optional<OperationFailure>& failure) {
  return failure.has_value() &&
         oneOf(failure->Code, {protocol::FailureCodeHelperUnavailable, protocol::FailureCodeHelperProtocolFailure,
                               protocol::FailureCodeRollbackInstallerFailed,
                               protocol::FailureCodeRollbackVersionMismatch,
                               protocol::FailureCodeRollbackLaunchFailed});
}

// Narrower than retryableRollbackFailure: repeating just the launch requires that the launch phase
// itself failed.
bool retryableLKGLaunchFailure(const std::optional<OperationFailure>& failure) {
  return failureIn(failure, protocol::PhaseLaunchLKG, {protocol::FailureCodeRollbackLaunchFailed});
}

// Accepts an unknown outcome only once the attempt is counted. Install needs counters 1 and 0,
// rollback needs 1 and 1; before that, the event is rejected.
bool unknownMutationFailure(const OperationStateDocument& state, const Event& event) {
  if (!failureEvent(state, event)) return false;
  const std::string& code = event.Failure->Code;
  if (state.Phase == protocol::PhaseInstall && state.InstallAttempts == 1 && state.RollbackAttempts == 0) {
    return oneOf(code, {protocol::FailureCodeInstallerFailed, protocol::FailureCodeHelperUnavailable,
                        protocol::FailureCodeHelperProtocolFailure});
  }
  if (state.Phase == protocol::PhaseRollback && state.InstallAttempts == 1 && state.RollbackAttempts == 1) {
    return oneOf(code, {protocol::FailureCodeRollbackInstallerFailed, protocol::FailureCodeHelperUnavailable,
                        protocol::FailureCodeHelperProtocolFailure});
  }
  return false;
}

OperationStateDocument cloneState(const OperationStateDocument& state) {
  // Every member is a value (optionals hold their records inline), so a copy shares nothing.
  return state;
}

// Sequence stops one short of maxSafeInteger so that Transition can still add 1. An event at
// exactly UpdatedAt is accepted, an earlier one is not. A rollback presupposes an install, so
// counters 0 and 1 are rejected, as is any count above 1.
bool validTransitionBoundary(const OperationStateDocument& state, const Event& event) {
  return state.SchemaVersion == protocol::Version && knownPhase(state.Phase) && !terminalPhase(state.Phase) &&
         state.Sequence >= 0 && state.Sequence <= maxSafeInteger - 1 && state.UpdatedAt >= 0 &&
         state.UpdatedAt <= event.OccurredAt && event.OccurredAt <= maxSafeInteger && state.InstallAttempts <= 1 &&
         state.RollbackAttempts <= 1 && state.RollbackAttempts <= state.InstallAttempts;
}

// Guards read `state` and edits go to `next`, so the order of edits within a branch cannot change
// a decision. Returns nullopt when nothing matches.
std::optional<OperationStateDocument> transitionPhase(const OperationStateDocument& state, const Event& event) {
  OperationStateDocument next = cloneState(state);
  const std::string_view phase = state.Phase;
  const std::string_view kind = event.Kind;
  const int install = state.InstallAttempts;
  const int rollback = state.RollbackAttempts;
  const bool target = state.TargetProcess.has_value();
  const bool rollbackProcess = state.RollbackProcess.has_value();
  const bool failure = state.Failure.has_value();
  const bool simple = simpleEvent(event);
  const bool process = processEvent(event);
  const bool failed = failureEvent(state, event);

  // Empties `next`, so it has to be the last step of a branch; a later edit would be lost. The
  // explicit move is needed because `next` is captured by reference and would otherwise be copied.
  auto moveTo = [&](std::string_view to) -> std::optional<OperationStateDocument> {
    next.Phase = std::string(to);
    return std::move(next);
  };
  auto recordFailure = [&] { next.Failure = event.Failure; };

  if (kind == EventQuitPrepared) {
    if (phase == protocol::PhasePrepareToQuit && simple) {
      next.Failure.reset();
      return moveTo(protocol::PhaseWaitForProcessExit);
    }
  } else if (kind == EventProcessesExited) {
    if (phase == protocol::PhaseWaitForProcessExit && install == 0 && simple) {
      next.TargetProcess.reset();
      next.RollbackProcess.reset();
      next.Failure.reset();
      return moveTo(protocol::PhaseInstall);
    }
  } else if (kind == EventInstallPrepared) {
    // Counts the attempt while staying in Install. The counter is never lowered here, so a second
    // EventInstallPrepared is rejected, and so is a cancelled authorization from then on.
    if (phase == protocol::PhaseInstall && install == 0 && simple) {
      next.InstallAttempts = 1;
      return moveTo(protocol::PhaseInstall);
    }
  } else if (kind == EventAuthorizationCancelled) {
    if (phase == protocol::PhaseInstall && install == 0 && simple) {
      // The empty failure is what later makes EventLKGLaunched end in AuthorizationCancelled
      // instead of RetryReady.
      next.Failure.reset();
      return moveTo(protocol::PhaseLaunchLKG);
    }
  } else if (kind == EventInstallSucceeded) {
    if (phase == protocol::PhaseInstall && install == 1 && simple) {
      next.Failure.reset();
      return moveTo(protocol::PhaseVerifyInstalledVersion);
    }
  } else if (kind == EventInstallRestartRequired) {
    if (phase == protocol::PhaseInstall && install == 1 && simple) {
      // While a restart is pending no target process may be recorded: EventTargetFailed is
      // accepted in RestartRequired only without one, and EventRestartResumed fills in the new
      // one.
      next.TargetProcess.reset();
      next.Failure.reset();
      return moveTo(protocol::PhaseRestartRequired);
    }
  } else if (kind == EventInstallFailed) {
    // Only a failure that reconciliation can act on is recorded: RECONCILE_INSTALL has no action
    // and accepts no event for any other failure, so the operation could never end.
    if (phase == protocol::PhaseInstall && install == 1 && failed && reconciledInstallFailure(event.Failure)) {
      next.RollbackProcess.reset();
      recordFailure();
      return moveTo(protocol::PhaseReconcileInstall);
    }
  } else if (kind == EventMutationOutcomeUnknown) {
    if (unknownMutationFailure(state, event)) {
      recordFailure();
      return moveTo(phase == protocol::PhaseInstall ? protocol::PhaseReconcileInstall
                                                    : protocol::PhaseReconcileRollback);
    }
  } else if (kind == EventPreMutationFailed) {
    const bool beforePrepare = phase == protocol::PhasePrepareToQuit || phase == protocol::PhaseWaitForProcessExit ||
                               (phase == protocol::PhaseInstall && install == 0);
    // With the attempt already counted, only the retryable codes pass. For example,
    // FailureCodeInstallerFailed at install 1 is rejected here and has to arrive as
    // EventInstallFailed or EventMutationOutcomeUnknown.
    const bool preparedNeverStarted =
        phase == protocol::PhaseInstall && install == 1 && retryablePreparedInstallFailure(event.Failure);
    if ((beforePrepare || preparedNeverStarted) && failed) {
      recordFailure();
      return moveTo(protocol::PhaseLaunchLKG);
    }
  } else if (kind == EventTerminalFailed) {
    // Not tied to one phase: any non-terminal phase qualifies as long as neither attempt has been
    // counted.
    if (install == 0 && rollback == 0 && failed) {
      recordFailure();
      return moveTo(protocol::PhaseTerminalFailure);
    }
  } else if (kind == EventCoordinatorFailed) {
    // `failed` comes first because it guarantees that the failure read next is present.
    if (failed && event.Failure->Code == protocol::FailureCodeInternalFailure && !rollbackProcess && install == 0 &&
        rollback == 0 && !target) {
      recordFailure();
      return moveTo(protocol::PhaseRetryReady);
    }
  } else if (kind == EventReconciledTargetInstalled || kind == EventReconciledLKGInstalled ||
             kind == EventReconciledInstallNeedsRollback) {
    if (phase == protocol::PhaseReconcileInstall && install == 1 && rollback == 0 &&
        reconciledInstallFailure(state.Failure) && simple) {
      if (kind == EventReconciledTargetInstalled) {
        next.Failure.reset();
        return moveTo(protocol::PhaseVerifyInstalledVersion);
      }
      // The failure is kept on this path and on the rollback path. EventLKGLaunched needs it to
      // reach RetryReady with install 1 and rollback 0, and EventRollbackStarted refuses to begin
      // without one.
      if (kind == EventReconciledLKGInstalled) return moveTo(protocol::PhaseLaunchLKG);
      next.RollbackProcess.reset();
      return moveTo(protocol::PhaseRollback);
    }
  } else if (kind == EventTargetVerified) {
    if (phase == protocol::PhaseVerifyInstalledVersion && install == 1 && simple) {
      // A target process is already recorded after EventRestartResumed, so launching is skipped;
      // after a plain install there is none and Launch comes next.
      return moveTo(target ? protocol::PhaseHealthCheck : protocol::PhaseLaunch);
    }
  } else if (kind == EventTargetLaunched) {
    if (phase == protocol::PhaseLaunch && install == 1 && process) {
      next.TargetProcess = event.Process;
      return moveTo(protocol::PhaseHealthCheck);
    }
  } else if (kind == EventTargetFailed) {
    // A health check needs a recorded target, whereas a pending restart must not have one.
    // Verification and launch can fail either way.
    const bool fits = phase == protocol::PhaseVerifyInstalledVersion || phase == protocol::PhaseLaunch ||
                      (phase == protocol::PhaseHealthCheck && target) ||
                      (phase == protocol::PhaseRestartRequired && !target);
    if (install == 1 && fits && failed) {
      next.RollbackProcess.reset();
      recordFailure();
      return moveTo(protocol::PhaseRollback);
    }
  } else if (kind == EventLaunchAbandoned) {
    if (failed && !rollbackProcess) {
      const std::string& code = event.Failure->Code;
      // This case requires install 1, so it always ends in RepairRequired. Only an abandoned last
      // known good launch can reach RetryReady, and only with both counters 0 and no target
      // recorded.
      const bool abandonedTarget = phase == protocol::PhaseLaunch && install == 1 && rollback == 0 &&
                                   code == protocol::FailureCodeApplicationLaunchFailed;
      const bool abandonedLKG =
          phase == protocol::PhaseLaunchLKG && code == protocol::FailureCodeRollbackLaunchFailed;
      if (abandonedTarget || abandonedLKG) {
        if (install == 0 && rollback == 0 && !target) {
          recordFailure();
          return moveTo(protocol::PhaseRetryReady);
        }
        if (install == 1) {
          recordFailure();
          return moveTo(protocol::PhaseRepairRequired);
        }
      }
    }
  } else if (kind == EventHealthAcknowledged) {
    if (phase == protocol::PhaseHealthCheck && target && simple) return moveTo(protocol::PhaseCommit);
  } else if (kind == EventCommitSucceeded) {
    if (phase == protocol::PhaseCommit && target && simple) {
      next.Failure.reset();
      return moveTo(protocol::PhaseCommitted);
    }
  } else if (kind == EventRollbackStarted) {
    // Counts the rollback and stays in the phase, as EventInstallPrepared does for the install.
    // The recorded failure is the reason for the rollback and must be present.
    if (phase == protocol::PhaseRollback && install == 1 && rollback == 0 && failure && simple) {
      next.RollbackAttempts = 1;
      return moveTo(protocol::PhaseRollback);
    }
  } else if (kind == EventRollbackSucceeded) {
    if (phase == protocol::PhaseRollback && rollback == 1 && failure && simple) {
      return moveTo(protocol::PhaseVerifyRollback);
    }
  } else if (kind == EventRollbackRestartRequired) {
    if (phase == protocol::PhaseRollback && install == 1 && rollback == 1 && failure && simple) {
      return moveTo(protocol::PhaseRollbackRestartRequired);
    }
  } else if (kind == EventRollbackFailed) {
    const bool fits = phase == protocol::PhaseRollback || phase == protocol::PhaseVerifyRollback ||
                      phase == protocol::PhaseLaunchLKG || phase == protocol::PhaseRollbackRestartRequired;
    if (rollback == 1 && fits && failed) {
      // Replaces the failure that caused the rollback. Its phase and code now decide which retry
      // the reconciliation events may choose.
      recordFailure();
      return moveTo(protocol::PhaseReconcileRollback);
    }
  } else if (kind == EventReconciledRollbackSucceeded || kind == EventReconciledRollbackNeedsRetry ||
             kind == EventReconciledLKGLaunchNeedsRetry || kind == EventReconciledRollbackFailed) {
    if (phase == protocol::PhaseReconcileRollback && install == 1 && rollback == 1 && failure && simple) {
      if (kind == EventReconciledRollbackSucceeded) return moveTo(protocol::PhaseVerifyRollback);
      if (kind == EventReconciledRollbackFailed) return moveTo(protocol::PhaseRepairRequired);
      // A retry leaves RollbackAttempts at 1, so EventRollbackStarted is not accepted again; the
      // phase continues with the success, restart or failure events. A failure that is not
      // retryable rejects the event, leaving the state in ReconcileRollback.
      if (kind == EventReconciledRollbackNeedsRetry && retryableRollbackFailure(state.Failure)) {
        return moveTo(protocol::PhaseRollback);
      }
      if (kind == EventReconciledLKGLaunchNeedsRetry && retryableLKGLaunchFailure(state.Failure)) {
        return moveTo(protocol::PhaseLaunchLKG);
      }
    }
  } else if (kind == EventRollbackVerified) {
    if (phase == protocol::PhaseVerifyRollback && rollback == 1 && failure && simple) {
      return moveTo(protocol::PhaseLaunchLKG);
    }
  } else if (kind == EventLKGLaunched) {
    if (phase == protocol::PhaseLaunchLKG && process) {
      // The first matching case wins. Without a rollback the relaunched last known good
      // application is not recorded: nothing about it is reported.
      if (install == 0 && rollback == 0 && !target && !rollbackProcess) {
        // No install was attempted: a failure recorded earlier leads to RetryReady, and its
        // absence means the authorization was cancelled.
        return moveTo(failure ? protocol::PhaseRetryReady : protocol::PhaseAuthorizationCancelled);
      }
      if (install == 1 && rollback == 0 && !target && !rollbackProcess &&
          (retryablePreparedInstallFailure(state.Failure) || reconciledInstallFailure(state.Failure))) {
        return moveTo(protocol::PhaseRetryReady);
      }
      // The target process is not tested, since a target that ran before the rollback may still be
      // recorded. With counters 1 and 1 and a failure, the launched process is stored and the
      // operation ends as RolledBack.
      if (install == 1 && rollback == 1 && failure && !rollbackProcess) {
        next.RollbackProcess = event.Process;
        return moveTo(protocol::PhaseRolledBack);
      }
    }
  } else if (kind == EventRestartResumed) {
    if (phase == protocol::PhaseRestartRequired && install == 1 && process) {
      // Recording the process here is what makes the following EventTargetVerified go directly to
      // HealthCheck.
      next.TargetProcess = event.Process;
      next.Failure.reset();
      return moveTo(protocol::PhaseVerifyInstalledVersion);
    }
  } else if (kind == EventRollbackRestartResumed) {
    // The event already brings the running process, so verification and LaunchLKG are skipped. The
    // failure stays in the final state.
    if (phase == protocol::PhaseRollbackRestartRequired && install == 1 && rollback == 1 && failure && process) {
      next.RollbackProcess = event.Process;
      return moveTo(protocol::PhaseRolledBack);
    }
  }
  // Reached for an unknown kind and also for a known kind whose guards failed.
  return std::nullopt;
}

// On rejection the caller gets a copy of the input state with its Sequence and UpdatedAt
// untouched. On success Sequence grows by exactly 1, even when the phase stays the same:
// EventInstallPrepared on a state with Sequence 5 gives 6, still in Install.
TransitionResult Transition(const OperationStateDocument& state, const Event& event) {
  if (!validTransitionBoundary(state, event)) return {cloneState(state), errTransitionRejected()};
  std::optional<OperationStateDocument> next = transitionPhase(state, event);
  if (!next) return {cloneState(state), errTransitionRejected()};
  next->Sequence = state.Sequence + 1;
  next->UpdatedAt = event.OccurredAt;
  return {std::move(*next), base::Error()};
}

}  // namespace coordinator
