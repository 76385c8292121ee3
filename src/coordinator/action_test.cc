/*
 * Checks the choice of the next action against a table of states, each with the action it should
 * yield or a mark that it must be refused. One test walks the table, and while doing so collects
 * the actions that were returned. It then compares that collection with the full list of actions,
 * so the table must reach each of them at least once. A second test fixes the text of the
 * rejection error.
 */
#include "coordinator/action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator/test_matchers.h"
#include "coordinator/test_support.h"

namespace coordinator {
namespace {

using namespace protocol;  // NOLINT(google-build-using-namespace): the vocabularies
using testing::S;

// One row of the table: a state and the outcome expected of NextAction for it.
struct ActionCase {
  std::string name;
  OperationStateDocument state;
  // A view is enough because the rows use string constants and literals, which outlive the table.
  // No action is an empty string, so the empty value is free to mean a refusal.
  std::string_view want;  // empty: refused
};

// Accepted rows are mostly followed by near misses that change one thing, which shows that each
// condition of a phase counts. Launching the target with install 1 is accepted, for example, while
// the same state with target process 7 is refused.
std::vector<ActionCase> actionRows() {
  // The largest accepted sequence and update time. As a 64-bit integer it leaves room for max + 1,
  // so the rows just past the limit do not overflow.
  const int64_t max = maxSafeInteger;
  // Where one phase has two actions, the counters tell the rows apart: the install phase gives
  // PREPARE_INSTALL at install 0 and INSTALL at install 1, and the rollback phase gives
  // RECORD_ROLLBACK_ATTEMPT at rollback 0 and ROLLBACK at rollback 1. The boundary rows near the
  // end mostly use a phase that would otherwise be accepted, so that the number alone causes the
  // refusal: sequence max passes and max + 1 does not. A new phase or condition needs an accepted
  // row here as well as its refusals.
  return {
      {"PREPARE_TO_QUIT", S(PhasePrepareToQuit), ActionPrepareQuit},
      {"PREPARE_TO_QUIT with a failure", S(PhasePrepareToQuit).failed(FailureCodeInternalFailure, PhasePrepareToQuit),
       ""},
      {"PREPARE_TO_QUIT after prepare", S(PhasePrepareToQuit).install(1), ""},
      {"WAIT_FOR_PROCESS_EXIT", S(PhaseWaitForProcessExit), ActionWaitForProcesses},
      {"WAIT_FOR_PROCESS_EXIT with a target", S(PhaseWaitForProcessExit).target(7), ""},
      {"INSTALL before prepare", S(PhaseInstall), ActionPrepareInstall},
      {"INSTALL after prepare", S(PhaseInstall).install(1), ActionInstall},
      {"INSTALL before prepare with a failure", S(PhaseInstall).failed(FailureCodeHelperFailure, PhaseInstall), ""},
      {"INSTALL after prepare with a failure",
       S(PhaseInstall).install(1).failed(FailureCodeHelperFailure, PhaseInstall), ""},
      {"INSTALL after a rollback", S(PhaseInstall).install(1).rollback(1), ""},
      {"RECONCILE_INSTALL", S(PhaseReconcileInstall).install(1).failed(FailureCodeInstallerFailed, PhaseInstall),
       ActionReconcileInstall},
      {"RECONCILE_INSTALL with a failure that needs no reconciling",
       S(PhaseReconcileInstall).install(1).failed(FailureCodeInstallerStartFailed, PhaseInstall), ""},
      {"RECONCILE_INSTALL with a target",
       S(PhaseReconcileInstall).install(1).target(7).failed(FailureCodeInstallerFailed, PhaseInstall), ""},
      {"VERIFY_INSTALLED_VERSION", S(PhaseVerifyInstalledVersion).install(1), ActionVerifyInstalledVersion},
      {"VERIFY_INSTALLED_VERSION with a target after a restart", S(PhaseVerifyInstalledVersion).install(1).target(7),
       ActionVerifyInstalledVersion},
      {"VERIFY_INSTALLED_VERSION with a failure",
       S(PhaseVerifyInstalledVersion).install(1).failed(FailureCodeInstallerFailed, PhaseInstall), ""},
      {"VERIFY_INSTALLED_VERSION before prepare", S(PhaseVerifyInstalledVersion), ""},
      {"LAUNCH", S(PhaseLaunch).install(1), ActionLaunchTarget},
      {"LAUNCH with a target", S(PhaseLaunch).install(1).target(7), ""},
      {"HEALTH_CHECK", S(PhaseHealthCheck).install(1).target(7), ActionWaitForHealth},
      {"HEALTH_CHECK without a target", S(PhaseHealthCheck).install(1), ""},
      {"COMMIT", S(PhaseCommit).install(1).target(7), ActionCommit},
      {"COMMIT with a failure",
       S(PhaseCommit).install(1).target(7).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck), ""},
      {"ROLLBACK before the attempt", S(PhaseRollback).install(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       ActionRecordRollbackAttempt},
      {"ROLLBACK after the attempt",
       S(PhaseRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck), ActionRollback},
      {"ROLLBACK without a failure", S(PhaseRollback).install(1), ""},
      {"ROLLBACK with a rollback process",
       S(PhaseRollback).install(1).rollbackProcess(8).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck), ""},
      {"RECONCILE_ROLLBACK",
       S(PhaseReconcileRollback).install(1).rollback(1).failed(FailureCodeHelperUnavailable, PhaseRollback),
       ActionReconcileRollback},
      {"RECONCILE_ROLLBACK before the attempt",
       S(PhaseReconcileRollback).install(1).failed(FailureCodeHelperUnavailable, PhaseRollback), ""},
      {"VERIFY_ROLLBACK",
       S(PhaseVerifyRollback).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       ActionVerifyRollback},
      {"VERIFY_ROLLBACK without a failure", S(PhaseVerifyRollback).install(1).rollback(1), ""},
      {"LAUNCH_LKG before the install with a failure",
       S(PhaseLaunchLKG).failed(FailureCodeProcessExitTimeout, PhaseWaitForProcessExit), ActionLaunchLKG},
      {"LAUNCH_LKG before the install without a failure", S(PhaseLaunchLKG), ActionLaunchLKG},
      {"LAUNCH_LKG before the install with a target", S(PhaseLaunchLKG).target(7), ""},
      {"LAUNCH_LKG after an install that did not start",
       S(PhaseLaunchLKG).install(1).failed(FailureCodeInstallerStartFailed, PhaseInstall), ActionLaunchLKG},
      {"LAUNCH_LKG after reconciling an unchanged install",
       S(PhaseLaunchLKG).install(1).failed(FailureCodeHelperUnavailable, PhaseInstall), ActionLaunchLKG},
      {"LAUNCH_LKG after prepare with another failure",
       S(PhaseLaunchLKG).install(1).failed(FailureCodeHealthCheckFailed, PhaseInstall), ""},
      {"LAUNCH_LKG after a rollback",
       S(PhaseLaunchLKG).install(1).rollback(1).target(7).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       ActionLaunchLKG},
      {"LAUNCH_LKG after a rollback without a failure", S(PhaseLaunchLKG).install(1).rollback(1), ""},
      {"RESTART_REQUIRED", S(PhaseRestartRequired).install(1), ActionResumeAfterRestart},
      {"RESTART_REQUIRED with a target", S(PhaseRestartRequired).install(1).target(7), ""},
      {"ROLLBACK_RESTART_REQUIRED",
       S(PhaseRollbackRestartRequired).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck),
       ActionResumeAfterRestart},
      {"ROLLBACK_RESTART_REQUIRED without a failure", S(PhaseRollbackRestartRequired).install(1).rollback(1), ""},
      // Terminal phases name the result whatever they hold; TerminalResult judges them.
      {"COMMITTED", S(PhaseCommitted).install(1).target(7), ActionPublishResult},
      {"RETRY_READY without a failure", S(PhaseRetryReady), ActionPublishResult},
      {"AUTHORIZATION_CANCELLED with processes",
       S(PhaseAuthorizationCancelled).target(7).rollbackProcess(8).failed(FailureCodeInternalFailure, PhaseInstall),
       ActionPublishResult},
      {"ROLLED_BACK", S(PhaseRolledBack).install(1).rollback(1), ActionPublishResult},
      {"REPAIR_REQUIRED", S(PhaseRepairRequired), ActionPublishResult},
      {"TERMINAL_FAILURE with sequence 0", S(PhaseTerminalFailure).sequence(0), ActionPublishResult},
      // Boundary.
      {"terminal phase with install counter 2", S(PhaseCommitted).install(2), ""},
      {"rollback above install", S(PhaseRetryReady).rollback(1), ""},
      {"schema version 0", S(PhasePrepareToQuit).schema(0), ""},
      {"negative sequence", S(PhasePrepareToQuit).sequence(-1), ""},
      {"sequence at 2^53 - 1", S(PhasePrepareToQuit).sequence(max), ActionPrepareQuit},
      {"sequence beyond 2^53 - 1", S(PhasePrepareToQuit).sequence(max + 1), ""},
      {"updatedAt beyond 2^53 - 1", S(PhasePrepareToQuit).updatedAt(max + 1), ""},
      {"negative updatedAt", S(PhasePrepareToQuit).updatedAt(-1), ""},
      {"unknown phase", S("COMMITTING"), ""},
      {"empty phase", S(""), ""},
  };
}

TEST(NextActionTest, ActionTable) {
  // Holds the actions that accepted rows returned, for the coverage check after the loop.
  std::vector<std::string> named;
  for (const ActionCase& c : actionRows()) {
    // Adds the row's name to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    base::Result<Action> got = NextAction(c.state);
    if (c.want.empty()) {
      // An assertion rather than an expectation: it ends the test at once, because reading the
      // error below makes sense only when there is one. The unexpected action is printed.
      ASSERT_FALSE(got.ok()) << *got;
      // Compares with the shared error and not just with any failure, so a rejection for another
      // reason would be noticed.
      EXPECT_TRUE(base::Is(got.error(), errActionRejected()));
    } else {
      // Stops before the value is read when the state was refused, and prints the error instead.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      // Takes what NextAction returned, so a refused row adds nothing to the coverage.
      named.push_back(*got);
    }
  }
  // Works in the direction the rows cannot: an action added to the list without an accepted row
  // fails here, although each existing row still passes. Its name is printed, and the loop goes on
  // to report any others.
  for (std::string_view action : allActions) {
    EXPECT_NE(std::find(named.begin(), named.end(), action), named.end()) << action;
  }
}

// Fixes the exact wording, so changing the message means changing this test as well.
TEST(NextActionTest, ErrorText) { EXPECT_EQ(errActionRejected().Message(), "coordinator action rejected"); }

}  // namespace
}  // namespace coordinator
