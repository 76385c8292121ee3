/*
 * Checks the coordinator's phase transitions by running Transition over tables of states and
 * events and comparing both the error and the state it returns. Accepted rows pair an input with
 * the expected next state, while refused rows expect errTransitionRejected and the input state
 * back unchanged. States come from the S chain and events from the simple, failure and process
 * helpers, so a row spells out little more than what it turns on. Further tests cover terminal
 * phases, the 2^53 - 1 limits, the independence of the returned state, the failure groups and the
 * error text. Each test builds its own data, so they can run in any order.
 */
#include "coordinator/transition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator/test_matchers.h"
#include "coordinator/test_support.h"

namespace coordinator {
namespace {

using namespace protocol;  // NOLINT(google-build-using-namespace): the vocabularies
using testing::failureEvent;
using testing::processEvent;
using testing::S;
using testing::simpleEvent;

// One accepted transition. The expected state is written out in full from a fresh S chain instead
// of being derived from the input, so a failure or process that a row forgets to clear shows up as
// a difference.
struct AcceptCase {
  // Printed through SCOPED_TRACE when a check fails. The whole table runs in one loop inside one
  // test, so without the name a failure would not tell which row broke.
  std::string name;
  // The input. Its Sequence is also the base for the expected one, which must be exactly 1 higher.
  OperationStateDocument state;
  // Its OccurredAt becomes the expected UpdatedAt, so it must not lie before the input state's own
  // UpdatedAt or the row would be refused.
  Event event;
  // The expected next state apart from Sequence and UpdatedAt, which the test derives.
  OperationStateDocument want;
};

// Every row of the transition table, each branch of a row once.
std::vector<AcceptCase> acceptedRows() {
  // Process 7 is a recorded target, 8 a recorded rollback process and 9 the one an event carries,
  // so the expected state shows where a process came from. TARGET_FAILED in HEALTH_CHECK starts
  // with 7 and 8 and must keep only 7, and RESTART_RESUMED must end with target 9. LKG_LAUNCHED
  // branches on the counters: before an install it goes to PhaseRetryReady with a failure and to
  // PhaseAuthorizationCancelled without one; with install 1 alone it goes to PhaseRetryReady; with
  // rollback 1 it goes to PhaseRolledBack, the only one of these that records process 9.
  return {
      {"QUIT_PREPARED clears a failure", S(PhasePrepareToQuit).failed(FailureCodeInternalFailure, PhasePrepareToQuit),
       simpleEvent(EventQuitPrepared), S(PhaseWaitForProcessExit)},
      {"PROCESSES_EXITED clears processes and failure",
       S(PhaseWaitForProcessExit).target(7).rollbackProcess(8).failed(FailureCodeHelperFailure, PhaseInstall),
       simpleEvent(EventProcessesExited), S(PhaseInstall)},
      {"INSTALL_PREPARED", S(PhaseInstall), simpleEvent(EventInstallPrepared), S(PhaseInstall).install(1)},
      {"AUTHORIZATION_CANCELLED", S(PhaseInstall).failed(FailureCodeHelperFailure, PhaseInstall),
       simpleEvent(EventAuthorizationCancelled), S(PhaseLaunchLKG)},
      {"INSTALL_SUCCEEDED", S(PhaseInstall).install(1), simpleEvent(EventInstallSucceeded),
       S(PhaseVerifyInstalledVersion).install(1)},
      {"INSTALL_RESTART_REQUIRED clears target and failure",
       S(PhaseInstall).install(1).target(7).failed(FailureCodeHelperFailure, PhaseInstall),
       simpleEvent(EventInstallRestartRequired), S(PhaseRestartRequired).install(1)},
      {"INSTALL_FAILED", S(PhaseInstall).install(1).rollbackProcess(8),
       failureEvent(EventInstallFailed, FailureCodeInstallerFailed, PhaseInstall),
       S(PhaseReconcileInstall).install(1).failed(FailureCodeInstallerFailed, PhaseInstall)},
      {"MUTATION_OUTCOME_UNKNOWN in INSTALL", S(PhaseInstall).install(1),
       failureEvent(EventMutationOutcomeUnknown, FailureCodeHelperUnavailable, PhaseInstall),
       S(PhaseReconcileInstall).install(1).failed(FailureCodeHelperUnavailable, PhaseInstall)},
      {"MUTATION_OUTCOME_UNKNOWN in ROLLBACK",
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       failureEvent(EventMutationOutcomeUnknown, FailureCodeRollbackInstallerFailed, PhaseRollback),
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeRollbackInstallerFailed, PhaseRollback)},
      {"PRE_MUTATION_FAILED in PREPARE_TO_QUIT", S(PhasePrepareToQuit),
       failureEvent(EventPreMutationFailed, FailureCodeProcessIdentityMismatch, PhasePrepareToQuit),
       S(PhaseLaunchLKG).failed(FailureCodeProcessIdentityMismatch, PhasePrepareToQuit)},
      {"PRE_MUTATION_FAILED in WAIT_FOR_PROCESS_EXIT", S(PhaseWaitForProcessExit),
       failureEvent(EventPreMutationFailed, FailureCodeProcessExitTimeout, PhaseWaitForProcessExit),
       S(PhaseLaunchLKG).failed(FailureCodeProcessExitTimeout, PhaseWaitForProcessExit)},
      {"PRE_MUTATION_FAILED in INSTALL before prepare with disk space", S(PhaseInstall),
       failureEvent(EventPreMutationFailed, FailureCodeInsufficientDiskSpace, PhaseInstall),
       S(PhaseLaunchLKG).failed(FailureCodeInsufficientDiskSpace, PhaseInstall)},
      {"PRE_MUTATION_FAILED in INSTALL after prepare", S(PhaseInstall).install(1),
       failureEvent(EventPreMutationFailed, FailureCodeInstallerStartFailed, PhaseInstall),
       S(PhaseLaunchLKG).install(1).failed(FailureCodeInstallerStartFailed, PhaseInstall)},
      {"TERMINAL_FAILED", S(PhaseWaitForProcessExit),
       failureEvent(EventTerminalFailed, FailureCodeUnsupportedInstallation, PhaseWaitForProcessExit),
       S(PhaseTerminalFailure).failed(FailureCodeUnsupportedInstallation, PhaseWaitForProcessExit)},
      {"COORDINATOR_FAILED", S(PhaseInstall),
       failureEvent(EventCoordinatorFailed, FailureCodeInternalFailure, PhaseInstall),
       S(PhaseRetryReady).failed(FailureCodeInternalFailure, PhaseInstall)},
      {"RECONCILED_TARGET_INSTALLED clears the failure",
       S(PhaseReconcileInstall).install(1).failed(FailureCodeInstallerFailed, PhaseInstall),
       simpleEvent(EventReconciledTargetInstalled), S(PhaseVerifyInstalledVersion).install(1)},
      {"RECONCILED_LKG_INSTALLED keeps the failure",
       S(PhaseReconcileInstall).install(1).failed(FailureCodeHelperProtocolFailure, PhaseInstall),
       simpleEvent(EventReconciledLKGInstalled),
       S(PhaseLaunchLKG).install(1).failed(FailureCodeHelperProtocolFailure, PhaseInstall)},
      {"RECONCILED_INSTALL_NEEDS_ROLLBACK",
       S(PhaseReconcileInstall).install(1).rollbackProcess(8).failed(FailureCodeInstallerFailed, PhaseInstall),
       simpleEvent(EventReconciledInstallNeedsRollback),
       S(PhaseRollback).install(1).failed(FailureCodeInstallerFailed, PhaseInstall)},
      {"TARGET_VERIFIED without a target", S(PhaseVerifyInstalledVersion).install(1),
       simpleEvent(EventTargetVerified), S(PhaseLaunch).install(1)},
      {"TARGET_VERIFIED with a target after a restart", S(PhaseVerifyInstalledVersion).install(1).target(7),
       simpleEvent(EventTargetVerified), S(PhaseHealthCheck).install(1).target(7)},
      {"TARGET_LAUNCHED", S(PhaseLaunch).install(1), processEvent(EventTargetLaunched, 9),
       S(PhaseHealthCheck).install(1).target(9)},
      {"TARGET_FAILED in VERIFY_INSTALLED_VERSION", S(PhaseVerifyInstalledVersion).install(1),
       failureEvent(EventTargetFailed, FailureCodeInstalledVersionMismatch, PhaseVerifyInstalledVersion),
       S(PhaseRollback).install(1).failed(FailureCodeInstalledVersionMismatch, PhaseVerifyInstalledVersion)},
      {"TARGET_FAILED in LAUNCH", S(PhaseLaunch).install(1),
       failureEvent(EventTargetFailed, FailureCodeApplicationLaunchFailed, PhaseLaunch),
       S(PhaseRollback).install(1).failed(FailureCodeApplicationLaunchFailed, PhaseLaunch)},
      {"TARGET_FAILED in HEALTH_CHECK keeps the target", S(PhaseHealthCheck).install(1).target(7).rollbackProcess(8),
       failureEvent(EventTargetFailed, FailureCodeHealthCheckFailed, PhaseHealthCheck),
       S(PhaseRollback).install(1).target(7).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck)},
      {"TARGET_FAILED in RESTART_REQUIRED", S(PhaseRestartRequired).install(1),
       failureEvent(EventTargetFailed, FailureCodeInstalledVersionMismatch, PhaseRestartRequired),
       S(PhaseRollback).install(1).failed(FailureCodeInstalledVersionMismatch, PhaseRestartRequired)},
      {"LAUNCH_ABANDONED in LAUNCH", S(PhaseLaunch).install(1),
       failureEvent(EventLaunchAbandoned, FailureCodeApplicationLaunchFailed, PhaseLaunch),
       S(PhaseRepairRequired).install(1).failed(FailureCodeApplicationLaunchFailed, PhaseLaunch)},
      {"LAUNCH_ABANDONED in LAUNCH_LKG before the install", S(PhaseLaunchLKG),
       failureEvent(EventLaunchAbandoned, FailureCodeRollbackLaunchFailed, PhaseLaunchLKG),
       S(PhaseRetryReady).failed(FailureCodeRollbackLaunchFailed, PhaseLaunchLKG)},
      {"LAUNCH_ABANDONED in LAUNCH_LKG after the install",
       S(PhaseLaunchLKG).install(1).failed(FailureCodeInstallerFailed, PhaseInstall),
       failureEvent(EventLaunchAbandoned, FailureCodeRollbackLaunchFailed, PhaseLaunchLKG),
       S(PhaseRepairRequired).install(1).failed(FailureCodeRollbackLaunchFailed, PhaseLaunchLKG)},
      {"HEALTH_ACKNOWLEDGED", S(PhaseHealthCheck).install(1).target(7), simpleEvent(EventHealthAcknowledged),
       S(PhaseCommit).install(1).target(7)},
      {"COMMIT_SUCCEEDED", S(PhaseCommit).install(1).target(7), simpleEvent(EventCommitSucceeded),
       S(PhaseCommitted).install(1).target(7)},
      {"ROLLBACK_STARTED", S(PhaseRollback).install(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       simpleEvent(EventRollbackStarted),
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck)},
      {"ROLLBACK_SUCCEEDED",
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       simpleEvent(EventRollbackSucceeded),
       S(PhaseVerifyRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck)},
      {"ROLLBACK_RESTART_REQUIRED",
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       simpleEvent(EventRollbackRestartRequired),
       S(PhaseRollbackRestartRequired).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck)},
      {"ROLLBACK_FAILED in ROLLBACK",
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       failureEvent(EventRollbackFailed, FailureCodeArtifactVerificationFailed, PhaseRollback),
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeArtifactVerificationFailed, PhaseRollback)},
      {"ROLLBACK_FAILED in VERIFY_ROLLBACK",
       S(PhaseVerifyRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       failureEvent(EventRollbackFailed, FailureCodeRollbackVersionMismatch, PhaseVerifyRollback),
       S(PhaseReconcileRollback)
           .install(1)
           .rollback(1)
           .failed(FailureCodeRollbackVersionMismatch, PhaseVerifyRollback)},
      {"ROLLBACK_FAILED in LAUNCH_LKG",
       S(PhaseLaunchLKG).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       failureEvent(EventRollbackFailed, FailureCodeRollbackLaunchFailed, PhaseLaunchLKG),
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeRollbackLaunchFailed, PhaseLaunchLKG)},
      {"ROLLBACK_FAILED in ROLLBACK_RESTART_REQUIRED",
       S(PhaseRollbackRestartRequired).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       failureEvent(EventRollbackFailed, FailureCodeRollbackVersionMismatch, PhaseRollbackRestartRequired),
       S(PhaseReconcileRollback)
           .install(1)
           .rollback(1)
           .failed(FailureCodeRollbackVersionMismatch, PhaseRollbackRestartRequired)},
      {"RECONCILED_ROLLBACK_SUCCEEDED",
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeArtifactVerificationFailed, PhaseRollback),
       simpleEvent(EventReconciledRollbackSucceeded),
       S(PhaseVerifyRollback).install(1).rollback(1).failed(FailureCodeArtifactVerificationFailed, PhaseRollback)},
      {"RECONCILED_ROLLBACK_NEEDS_RETRY",
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeHelperUnavailable, PhaseRollback),
       simpleEvent(EventReconciledRollbackNeedsRetry),
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHelperUnavailable, PhaseRollback)},
      {"RECONCILED_LKG_LAUNCH_NEEDS_RETRY",
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeRollbackLaunchFailed, PhaseLaunchLKG),
       simpleEvent(EventReconciledLKGLaunchNeedsRetry),
       S(PhaseLaunchLKG).install(1).rollback(1).failed(FailureCodeRollbackLaunchFailed, PhaseLaunchLKG)},
      {"RECONCILED_ROLLBACK_FAILED",
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeArtifactVerificationFailed, PhaseRollback),
       simpleEvent(EventReconciledRollbackFailed),
       S(PhaseRepairRequired).install(1).rollback(1).failed(FailureCodeArtifactVerificationFailed, PhaseRollback)},
      {"ROLLBACK_VERIFIED",
       S(PhaseVerifyRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       simpleEvent(EventRollbackVerified),
       S(PhaseLaunchLKG).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck)},
      {"LKG_LAUNCHED before the install with a failure: not recorded",
       S(PhaseLaunchLKG).failed(FailureCodeProcessExitTimeout, PhaseWaitForProcessExit),
       processEvent(EventLKGLaunched, 9), S(PhaseRetryReady).failed(FailureCodeProcessExitTimeout, PhaseWaitForProcessExit)},
      {"LKG_LAUNCHED before the install without a failure: not recorded", S(PhaseLaunchLKG),
       processEvent(EventLKGLaunched, 9), S(PhaseAuthorizationCancelled)},
      {"LKG_LAUNCHED after an install that did not start",
       S(PhaseLaunchLKG).install(1).failed(FailureCodeArtifactVerificationFailed, PhaseInstall),
       processEvent(EventLKGLaunched, 9),
       S(PhaseRetryReady).install(1).failed(FailureCodeArtifactVerificationFailed, PhaseInstall)},
      {"LKG_LAUNCHED after reconciling an unchanged install",
       S(PhaseLaunchLKG).install(1).failed(FailureCodeInstallerFailed, PhaseInstall),
       processEvent(EventLKGLaunched, 9), S(PhaseRetryReady).install(1).failed(FailureCodeInstallerFailed, PhaseInstall)},
      {"LKG_LAUNCHED after a rollback records the process",
       S(PhaseLaunchLKG).install(1).rollback(1).target(7).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       processEvent(EventLKGLaunched, 9),
       S(PhaseRolledBack).install(1).rollback(1).target(7).rollbackProcess(9).failed(FailureCodeHealthCheckFailed,
                                                                                      PhaseHealthCheck)},
      {"RESTART_RESUMED", S(PhaseRestartRequired).install(1).failed(FailureCodeHelperFailure, PhaseInstall),
       processEvent(EventRestartResumed, 9), S(PhaseVerifyInstalledVersion).install(1).target(9)},
      {"ROLLBACK_RESTART_RESUMED",
       S(PhaseRollbackRestartRequired).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       processEvent(EventRollbackRestartResumed, 9),
       S(PhaseRolledBack).install(1).rollback(1).rollbackProcess(9).failed(FailureCodeHealthCheckFailed,
                                                                             PhaseHealthCheck)},
  };
}

// Runs the accepted rows, then uses the kinds it met to prove that the table leaves no event kind
// out.
TEST(TransitionTest, AcceptsEveryRowOfTheTable) {
  // Collects the kind of each row that ran. Several rows may share a kind, such as the four for
  // ROLLBACK_FAILED; duplicates do no harm because the list is only searched.
  std::vector<std::string> kindsSeen;
  for (const AcceptCase& c : acceptedRows()) {
    // Attaches the row name to any failure reported until the end of this pass of the loop.
    SCOPED_TRACE(c.name);
    TransitionResult got = Transition(c.state, c.event);
    // A refusal ends the whole test here, because the state would then be the unchanged input and
    // comparing it would only add noise. Later rows and the coverage check do not run in that
    // case.
    ASSERT_FALSE(got.Err) << got.Err.Message();
    // The row is const, so the two derived members are filled in on a copy.
    OperationStateDocument want = c.want;
    // Deriving these here keeps the rule the same for all rows: one accepted event uses up one
    // sequence number, even when the phase stays put, as with INSTALL_PREPARED and
    // ROLLBACK_STARTED.
    want.Sequence = c.state.Sequence + 1;
    want.UpdatedAt = c.event.OccurredAt;
    // A mismatch does not stop the loop, so one run reports all rows whose state is wrong.
    EXPECT_TRUE(testing::sameState(got.State, want));
    // Reached even when the state comparison above failed, so the check after the loop speaks
    // about missing rows and not about wrong ones.
    kindsSeen.push_back(c.event.Kind);
  }
  // The table covers every event kind.
  for (std::string_view kind : allEventKinds) {
    // A new event kind has to be added to allEventKinds and given at least one accepted row, or
    // this check either misses it or fails. The kind is streamed out because no trace names it
    // here.
    EXPECT_NE(std::find(kindsSeen.begin(), kindsSeen.end(), kind), kindsSeen.end()) << kind;
  }
}

// One refused event. It has no expected state, since the answer must be the input state itself.
struct RefuseCase {
  // Says what makes the event unacceptable, and is traced like the name of an accepted row.
  std::string name;
  // Both the input and the expected result.
  OperationStateDocument state;
  // Often an event that an accepted row takes as well, so that the refusal comes from the state.
  // In the rows on shapes and failure codes it is mostly the event that is off.
  Event event;
};

// Refused inputs, grouped by the check they are aimed at. Transition gives the same error for
// every refusal, so a row with two things wrong would still pass if one of the checks were lost. A
// new row should therefore stay one step away from an accepted one: INSTALL_PREPARED is accepted
// in PhaseInstall before prepare, and the first row here changes nothing but the install counter,
// to 1.
std::vector<RefuseCase> refusedRows() {
  // 9007199254740991. As a sequence it is refused because the next one would be 2^53; as an event
  // time it is still allowed, so the time row uses max + 1, which int64_t holds without overflow.
  const int64_t max = maxSafeInteger;
  // The kind with a trailing space and the phases with an extra underscore or in lower case show
  // that names are matched exactly. Counters may be 0 or 1, and rollback may not exceed install,
  // so rollback 1 without an install is refused even for an event that ignores both. The negative
  // updatedAt row pairs -5 with event time 0, which moves forward, so that time order cannot be
  // the cause of the refusal. A failure must name the phase the state is in, hence the
  // INSTALL_FAILED row whose failure names PhaseLaunch.
  return {
      // Counters.
      {"INSTALL_PREPARED a second time", S(PhaseInstall).install(1), simpleEvent(EventInstallPrepared)},
      {"PROCESSES_EXITED after prepare", S(PhaseWaitForProcessExit).install(1), simpleEvent(EventProcessesExited)},
      {"INSTALL_SUCCEEDED before prepare", S(PhaseInstall), simpleEvent(EventInstallSucceeded)},
      {"COORDINATOR_FAILED after prepare", S(PhaseInstall).install(1),
       failureEvent(EventCoordinatorFailed, FailureCodeInternalFailure, PhaseInstall)},
      {"COORDINATOR_FAILED with a target", S(PhaseLaunchLKG).target(7),
       failureEvent(EventCoordinatorFailed, FailureCodeInternalFailure, PhaseLaunchLKG)},
      {"TERMINAL_FAILED after prepare", S(PhaseInstall).install(1),
       failureEvent(EventTerminalFailed, FailureCodeInstallerFailed, PhaseInstall)},
      {"ROLLBACK_STARTED a second time",
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       simpleEvent(EventRollbackStarted)},
      {"ROLLBACK_FAILED without a rollback attempt",
       S(PhaseLaunchLKG).install(1).failed(FailureCodeInstallerFailed, PhaseInstall),
       failureEvent(EventRollbackFailed, FailureCodeRollbackLaunchFailed, PhaseLaunchLKG)},
      {"TARGET_FAILED before prepare", S(PhaseVerifyInstalledVersion),
       failureEvent(EventTargetFailed, FailureCodeInstalledVersionMismatch, PhaseVerifyInstalledVersion)},
      {"MUTATION_OUTCOME_UNKNOWN in ROLLBACK before the attempt",
       S(PhaseRollback).install(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       failureEvent(EventMutationOutcomeUnknown, FailureCodeHelperUnavailable, PhaseRollback)},
      {"LAUNCH_ABANDONED in LAUNCH after a rollback", S(PhaseLaunch).install(1).rollback(1),
       failureEvent(EventLaunchAbandoned, FailureCodeApplicationLaunchFailed, PhaseLaunch)},
      {"LAUNCH_ABANDONED before the install with a target", S(PhaseLaunchLKG).target(7),
       failureEvent(EventLaunchAbandoned, FailureCodeRollbackLaunchFailed, PhaseLaunchLKG)},
      {"LAUNCH_ABANDONED with a rollback process",
       S(PhaseLaunchLKG).install(1).rollback(1).rollbackProcess(8).failed(FailureCodeHealthCheckFailed,
                                                                           PhaseHealthCheck),
       failureEvent(EventLaunchAbandoned, FailureCodeRollbackLaunchFailed, PhaseLaunchLKG)},
      {"LKG_LAUNCHED with a rollback process after a rollback",
       S(PhaseLaunchLKG).install(1).rollback(1).rollbackProcess(8).failed(FailureCodeHealthCheckFailed,
                                                                           PhaseHealthCheck),
       processEvent(EventLKGLaunched, 9)},
      // Shapes.
      {"simple event with a failure", S(PhasePrepareToQuit),
       failureEvent(EventQuitPrepared, FailureCodeInternalFailure, PhasePrepareToQuit)},
      {"simple event with a process", S(PhaseInstall), processEvent(EventInstallPrepared, 9)},
      {"process event without a process", S(PhaseLaunch).install(1), simpleEvent(EventTargetLaunched)},
      {"process event with a failure too", S(PhaseLaunch).install(1),
       Event{std::string(EventTargetLaunched), testing::kUpdatedAt, testing::failure(FailureCodeApplicationLaunchFailed,
                                                                                      PhaseLaunch),
             testing::process(9)}},
      {"failure event without a failure", S(PhaseInstall).install(1), simpleEvent(EventInstallFailed)},
      {"failure event with a process too", S(PhaseInstall).install(1),
       Event{std::string(EventInstallFailed), testing::kUpdatedAt,
             testing::failure(FailureCodeInstallerFailed, PhaseInstall), testing::process(9)}},
      {"failure of another phase", S(PhaseInstall).install(1),
       failureEvent(EventInstallFailed, FailureCodeInstallerFailed, PhaseLaunch)},
      // Failure codes.
      {"MUTATION_OUTCOME_UNKNOWN with a code that is not a mutation outcome", S(PhaseInstall).install(1),
       failureEvent(EventMutationOutcomeUnknown, FailureCodeInstallerStartFailed, PhaseInstall)},
      // Reconciliation acts only on the install failures it can judge; any other one would leave
      // the operation in RECONCILE_INSTALL with nothing left to do.
      {"INSTALL_FAILED with a failure reconciliation cannot act on", S(PhaseInstall).install(1),
       failureEvent(EventInstallFailed, FailureCodeHealthCheckFailed, PhaseInstall)},
      {"PRE_MUTATION_FAILED after prepare with a changed installation", S(PhaseInstall).install(1),
       failureEvent(EventPreMutationFailed, FailureCodeInstallerFailed, PhaseInstall)},
      {"COORDINATOR_FAILED with another code", S(PhaseInstall),
       failureEvent(EventCoordinatorFailed, FailureCodeHelperFailure, PhaseInstall)},
      {"LAUNCH_ABANDONED in LAUNCH with another code", S(PhaseLaunch).install(1),
       failureEvent(EventLaunchAbandoned, FailureCodeHealthCheckFailed, PhaseLaunch)},
      {"RECONCILED_TARGET_INSTALLED without an install failure",
       S(PhaseReconcileInstall).install(1).failed(FailureCodeInstallerStartFailed, PhaseInstall),
       simpleEvent(EventReconciledTargetInstalled)},
      {"RECONCILED_ROLLBACK_NEEDS_RETRY after a verification failure",
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeArtifactVerificationFailed, PhaseRollback),
       simpleEvent(EventReconciledRollbackNeedsRetry)},
      {"RECONCILED_LKG_LAUNCH_NEEDS_RETRY after a rollback failure",
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeRollbackLaunchFailed, PhaseRollback),
       simpleEvent(EventReconciledLKGLaunchNeedsRetry)},
      {"LKG_LAUNCHED after a prepared install failed its health check",
       S(PhaseLaunchLKG).install(1).failed(FailureCodeHealthCheckFailed, PhaseInstall),
       processEvent(EventLKGLaunched, 9)},
      // Phases and recorded members.
      {"HEALTH_ACKNOWLEDGED in LAUNCH", S(PhaseLaunch).install(1).target(7), simpleEvent(EventHealthAcknowledged)},
      {"HEALTH_ACKNOWLEDGED without a target", S(PhaseHealthCheck).install(1), simpleEvent(EventHealthAcknowledged)},
      {"TARGET_FAILED in HEALTH_CHECK without a target", S(PhaseHealthCheck).install(1),
       failureEvent(EventTargetFailed, FailureCodeHealthCheckFailed, PhaseHealthCheck)},
      {"TARGET_FAILED in RESTART_REQUIRED with a target", S(PhaseRestartRequired).install(1).target(7),
       failureEvent(EventTargetFailed, FailureCodeInstalledVersionMismatch, PhaseRestartRequired)},
      {"ROLLBACK_SUCCEEDED without a failure", S(PhaseRollback).install(1).rollback(1),
       simpleEvent(EventRollbackSucceeded)},
      {"COMMIT_SUCCEEDED without a target", S(PhaseCommit).install(1), simpleEvent(EventCommitSucceeded)},
      {"unknown event kind", S(PhasePrepareToQuit), simpleEvent("QUIT_PREPARED ")},
      {"empty event kind", S(PhasePrepareToQuit), simpleEvent("")},
      // Boundary.
      {"unknown phase", S("PREPARE_TO_QUIT_"), simpleEvent(EventQuitPrepared)},
      {"phase in lower case", S("prepare_to_quit"), simpleEvent(EventQuitPrepared)},
      {"schema version 2", S(PhasePrepareToQuit).schema(2), simpleEvent(EventQuitPrepared)},
      {"install counter 2", S(PhaseInstall).install(2), simpleEvent(EventInstallSucceeded)},
      {"rollback counter 2",
       S(PhaseRollback).install(1).rollback(2).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       simpleEvent(EventRollbackSucceeded)},
      {"rollback above install", S(PhasePrepareToQuit).rollback(1), simpleEvent(EventQuitPrepared)},
      {"negative sequence", S(PhasePrepareToQuit).sequence(-1), simpleEvent(EventQuitPrepared)},
      {"sequence at 2^53 - 1", S(PhasePrepareToQuit).sequence(max), simpleEvent(EventQuitPrepared)},
      {"time going backwards", S(PhasePrepareToQuit), simpleEvent(EventQuitPrepared, testing::kUpdatedAt - 1)},
      {"negative updatedAt", S(PhasePrepareToQuit).updatedAt(-5), simpleEvent(EventQuitPrepared, 0)},
      {"event time beyond 2^53 - 1", S(PhasePrepareToQuit), simpleEvent(EventQuitPrepared, max + 1)},
  };
}

// Checks both halves of a refusal, the error and the untouched state, for each row.
TEST(TransitionTest, RefusesWhatNoRowAccepts) {
  for (const RefuseCase& c : refusedRows()) {
    SCOPED_TRACE(c.name);
    // The state is returned on refusal as well, so a caller can store or pass on got.State without
    // first looking at the error and still hold the old state.
    TransitionResult got = Transition(c.state, c.event);
    // Compares by error identity and not by message, so the wording is pinned in one place only,
    // by ErrorText. As an expectation that does not abort, it lets the remaining rows run.
    EXPECT_TRUE(base::Is(got.Err, errTransitionRejected()));
    // Catches a row that edits its copy of the state and then refuses: such a half-applied change
    // must not reach the caller.
    EXPECT_TRUE(testing::sameState(got.State, c.state));
  }
}

// Terminal phases refuse every event kind, whatever its shape.
TEST(TransitionTest, TerminalPhasesRefuseEverything) {
  // Pairs each terminal phase with each event kind. With the 6 phases and 32 kinds that
  // transition.h counts, this makes 192 calls, so a row that forgets to check its phase is found
  // whichever event it belongs to.
  for (std::string_view phase : TerminalPhases) {
    for (std::string_view kind : allEventKinds) {
      // Both loop values are string_views, which cannot be joined with +, so they are turned into
      // strings first.
      SCOPED_TRACE(std::string(phase) + " " + std::string(kind));
      // Carries both attempts, a target and a failure, so that rows which need any of these cannot
      // be refused merely for lack of them. The rollback process is left out because its presence
      // is itself a reason for refusal in rows such as LAUNCH_ABANDONED.
      OperationStateDocument state = S(phase).install(1).rollback(1).target(7).failed(FailureCodeInternalFailure,
                                                                                        phase);
      // Starts without a payload, which is already right for simple kinds; the two checks below
      // add what the other shapes need.
      Event event = simpleEvent(kind);
      // Without a process the event would be refused for its shape, and the terminal phase would
      // not be what is tested.
      if (testing::shapeOf(kind) == testing::Shape::Process) event.Process = testing::process(9);
      if (testing::shapeOf(kind) == testing::Shape::Failure) {
        // The failure names the state's own phase, since one that names another phase is refused
        // for that reason alone.
        event.Failure = testing::failure(FailureCodeInternalFailure, phase);
      }
      TransitionResult got = Transition(state, event);
      // The error and the state are checked separately, so a failure shows whether the event was
      // accepted or the state was altered while refusing.
      EXPECT_TRUE(base::Is(got.Err, errTransitionRejected()));
      EXPECT_TRUE(testing::sameState(got.State, state));
    }
  }
}

// The accepted side of the limits. The first values beyond them are in refusedRows: sequence max,
// event time max + 1 and event time kUpdatedAt - 1.
TEST(TransitionTest, SequenceAndTimeLimits) {
  // The same bound serves both members, but differently: the stored sequence must leave room for
  // one more, while a time may equal the bound.
  const int64_t max = maxSafeInteger;
  // The last safe increment is accepted.
  TransitionResult got = Transition(S(PhasePrepareToQuit).sequence(max - 1), simpleEvent(EventQuitPrepared));
  // Stops before the value is read, since after a refusal Sequence would still be max - 1.
  ASSERT_FALSE(got.Err);
  // 9007199254740990 + 1 gives 9007199254740991. The state reached this way accepts no further
  // event, because the next sequence would pass the bound.
  EXPECT_EQ(got.State.Sequence, max);
  // The time may stand still, and may reach 2^53 - 1.
  got = Transition(S(PhasePrepareToQuit), simpleEvent(EventQuitPrepared, testing::kUpdatedAt));
  // An equal time must be accepted because two steps can end within the same millisecond; a strict
  // comparison would refuse the second one.
  ASSERT_FALSE(got.Err);
  // Input and event carry the same time here, so this shows only that the value is kept.
  EXPECT_EQ(got.State.UpdatedAt, testing::kUpdatedAt);
  // A large jump forward is no reason for refusal; only the upper bound and the order of the two
  // times count.
  got = Transition(S(PhasePrepareToQuit), simpleEvent(EventQuitPrepared, max));
  ASSERT_FALSE(got.Err);
  // From this state on, only an event with this same time could be accepted, since an earlier one
  // goes backwards and a later one is out of range.
  EXPECT_EQ(got.State.UpdatedAt, max);
}

// The next state shares nothing with the input or the event: changing it leaves both intact.
TEST(TransitionTest, RecordsCopiesOfTheEvent) {
  // The state has a failure of its own, which ROLLBACK_FAILED replaces with the event's. That lets
  // the test watch both sources: the event whose failure is copied and the state whose failure is
  // dropped.
  OperationStateDocument state = S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed,
                                                                                 PhaseHealthCheck);
  // Insufficient disk space is chosen because its failure carries the nested DiskSpace record, the
  // deepest part of the copy and the easiest to share by mistake.
  Event event = failureEvent(EventRollbackFailed, FailureCodeInsufficientDiskSpace, PhaseRollback);
  // Both snapshots are taken before the call, so they would also reveal a change made by
  // Transition itself and not only one made through its result.
  const Event eventBefore = event;
  const OperationStateDocument stateBefore = state;
  TransitionResult got = Transition(state, event);
  ASSERT_FALSE(got.Err);
  // Guards the dereferences below and shows that the nested detail was carried over.
  ASSERT_TRUE(got.State.Failure && got.State.Failure->DiskSpace);
  // Has to come before the edits: it proves that the copy is complete, while the later checks
  // prove that it is separate.
  EXPECT_EQ(*got.State.Failure, *event.Failure);
  // Writes through the returned state at two depths, the nested record and then the failure
  // itself. A copy that is fresh at the outer level but shares the inner one would pass with the
  // second write alone.
  got.State.Failure->DiskSpace->AvailableBytes = 1;
  got.State.Failure->Code = "CHANGED";
  // Had the result shared its failure with the event, the event would now show the changed code or
  // byte count.
  EXPECT_EQ(event.Failure, eventBefore.Failure);
  // The whole input is compared, so its original health check failure must still be there too.
  EXPECT_EQ(state, stateBefore);
}

// Checks the four failure groups directly. Transition relies on them: ROLLBACK_NEEDS_RETRY after
// reconciling, for example, is accepted for FailureCodeHelperUnavailable but refused for
// FailureCodeArtifactVerificationFailed.
TEST(TransitionTest, FailurePredicates) {
  // A failure's code and phase, followed by the expected answer of each group in the order the
  // loop asks them.
  struct Case {
    std::string_view code;
    std::string_view phase;
    // The groups are not exclusive, so each needs its own flag: FailureCodeHelperUnavailable in
    // PhaseInstall belongs to both the reconciled and the retryable rollback group.
    bool retryablePrepared, reconciled, retryableRollback, retryableLKG;
  };
  // Some codes appear with two phases to show which groups look at the phase.
  // FailureCodeInstallerStartFailed counts as a retryable prepared install in PhaseInstall but not
  // in PhaseLaunch. FailureCodeRollbackLaunchFailed is a retryable rollback in both of its phases,
  // but a retryable LKG launch only in PhaseLaunchLKG. The last row belongs to no group at all.
  const Case cases[] = {
      {FailureCodeHelperFailure, PhaseInstall, true, false, false, false},
      {FailureCodeInstallerStartFailed, PhaseInstall, true, false, false, false},
      {FailureCodeArtifactVerificationFailed, PhaseInstall, true, false, false, false},
      {FailureCodeInstallerStartFailed, PhaseLaunch, false, false, false, false},
      {FailureCodeInstallerFailed, PhaseInstall, false, true, false, false},
      {FailureCodeHelperUnavailable, PhaseInstall, false, true, true, false},
      {FailureCodeHelperProtocolFailure, PhaseInstall, false, true, true, false},
      {FailureCodeHelperUnavailable, PhaseRollback, false, false, true, false},
      {FailureCodeRollbackInstallerFailed, PhaseRollback, false, false, true, false},
      {FailureCodeRollbackVersionMismatch, PhaseVerifyRollback, false, false, true, false},
      {FailureCodeRollbackLaunchFailed, PhaseLaunchLKG, false, false, true, true},
      {FailureCodeRollbackLaunchFailed, PhaseRollback, false, false, true, false},
      {FailureCodeHealthCheckFailed, PhaseHealthCheck, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The rows have no name, so code and phase together identify the one that failed.
    SCOPED_TRACE(std::string(c.code) + "/" + std::string(c.phase));
    // Held as an optional because that is what the groups take, the same type as a state's or an
    // event's Failure.
    const std::optional<OperationFailure> f = testing::failure(c.code, c.phase);
    // All four groups are asked for each row, so a code added to the wrong group is noticed as
    // well as one that is missing.
    EXPECT_EQ(retryablePreparedInstallFailure(f), c.retryablePrepared);
    EXPECT_EQ(reconciledInstallFailure(f), c.reconciled);
    EXPECT_EQ(retryableRollbackFailure(f), c.retryableRollback);
    EXPECT_EQ(retryableLKGLaunchFailure(f), c.retryableLKG);
  }
  // No failure at all, as in a state that has not gone wrong.
  const std::optional<OperationFailure> none;
  // An empty optional belongs to no group, so callers may pass a Failure without testing it first.
  // The answers are joined with ||, so a single true is enough to fail the check.
  EXPECT_FALSE(retryablePreparedInstallFailure(none) || reconciledInstallFailure(none) ||
               retryableRollbackFailure(none) || retryableLKGLaunchFailure(none));
}

// Pins the exact text, which the other tests leave open because they compare the error with
// base::Is.
TEST(TransitionTest, ErrorText) { EXPECT_EQ(errTransitionRejected().Message(), "coordinator transition rejected"); }

}  // namespace
}  // namespace coordinator
