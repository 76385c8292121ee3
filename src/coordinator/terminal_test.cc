/*
 * Checks the derivation of results, mainly through one table that pairs terminal states with the
 * document expected from them or with a refusal. The table test builds the members common to all
 * results by hand and lets each row add the rest, so the expectation does not lean on the code
 * under test. Further tests break the tie between request and state, repeat a derivation on equal
 * input and compare the phase-to-status mapping with the vocabulary lists.
 */
#include "coordinator/terminal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "coordinator/test_matchers.h"
#include "coordinator/test_support.h"

namespace coordinator {
namespace {

using namespace protocol;  // NOLINT(google-build-using-namespace): the vocabularies
using testing::S;

// One row of the table: a state and what should come of it with the valid request.
struct ResultCase {
  std::string name;
  OperationStateDocument state;
  // Fills in what the result carries beyond the common members; empty: refused.
  std::function<void(OperationResultDocument&, const OperationRequestDocument&, const OperationStateDocument&)> want;
};

// Most refused rows sit near an accepted one and differ in a single fact, so the refusal can be
// put down to that fact. To add a status, add both a row that is accepted and rows that each lack
// or exceed one condition.
std::vector<ResultCase> resultRows() {
  // Used by RETRY_READY and TERMINAL_FAILURE, which report why the operation stopped and nothing
  // about versions or processes.
  const auto failureOnly = [](OperationResultDocument& r, const OperationRequestDocument&,
                              const OperationStateDocument& s) { r.Failure = s.Failure; };
  // The version is expected from the request and the process from the state, which shows that each
  // is read from the right document.
  const auto committed = [](OperationResultDocument& r, const OperationRequestDocument& q,
                            const OperationStateDocument& s) {
    r.InstalledVersion = q.Request.Target.Version;
    r.TargetProcess = s.TargetProcess;
  };
  // The target process is left out even where the state has one, so the row with a failed target
  // recorded also checks that it is not reported.
  const auto rolledBack = [](OperationResultDocument& r, const OperationRequestDocument& q,
                             const OperationStateDocument& s) {
    r.RestoredVersion = q.Request.Rollback.Version;
    r.RollbackProcess = s.RollbackProcess;
    r.Failure = s.Failure;
  };
  // The full artifact is expected here, where a completed rollback reports only the version.
  const auto repair = [](OperationResultDocument& r, const OperationRequestDocument& q,
                         const OperationStateDocument& s) {
    r.RecoveryArtifact = q.Request.Rollback;
    r.Failure = s.Failure;
  };
  // Neither document is consulted: the phase is INSTALL for any cancelled authorization.
  const auto authorizationCancelled = [](OperationResultDocument& r, const OperationRequestDocument&,
                                         const OperationStateDocument&) { r.AuthorizationPhase = "INSTALL"; };
  // The rows after "Boundary" fail, or just pass, before the status matters. Sequence 2^53 - 1 is
  // accepted and one more is refused; the row with install counter 2 has a failure that would be
  // accepted with counter 1, so the counter alone decides.
  return {
      {"COMMITTED", S(PhaseCommitted).install(1).target(7), committed},
      {"COMMITTED with a failure",
       S(PhaseCommitted).install(1).target(7).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck), nullptr},
      {"COMMITTED without a target", S(PhaseCommitted).install(1), nullptr},
      {"COMMITTED after a rollback", S(PhaseCommitted).install(1).rollback(1).target(7), nullptr},
      {"RETRY_READY before the install",
       S(PhaseRetryReady).failed(FailureCodeProcessExitTimeout, PhaseWaitForProcessExit), failureOnly},
      {"RETRY_READY with disk-space detail",
       S(PhaseRetryReady).failed(FailureCodeInsufficientDiskSpace, PhaseInstall), failureOnly},
      {"RETRY_READY after an install that did not start",
       S(PhaseRetryReady).install(1).failed(FailureCodeInstallerStartFailed, PhaseInstall), failureOnly},
      {"RETRY_READY after reconciling an unchanged install",
       S(PhaseRetryReady).install(1).failed(FailureCodeInstallerFailed, PhaseInstall), failureOnly},
      {"RETRY_READY after prepare with a failed health check",
       S(PhaseRetryReady).install(1).failed(FailureCodeHealthCheckFailed, PhaseInstall), nullptr},
      {"RETRY_READY without a failure", S(PhaseRetryReady), nullptr},
      {"RETRY_READY with a target",
       S(PhaseRetryReady).target(7).failed(FailureCodeProcessExitTimeout, PhaseWaitForProcessExit), nullptr},
      {"ROLLED_BACK", S(PhaseRolledBack).install(1).rollback(1).rollbackProcess(9).failed(FailureCodeHealthCheckFailed,
                                                                                           PhaseHealthCheck),
       rolledBack},
      {"ROLLED_BACK with the failed target recorded",
       S(PhaseRolledBack).install(1).rollback(1).target(7).rollbackProcess(9).failed(FailureCodeHealthCheckFailed,
                                                                                      PhaseHealthCheck),
       rolledBack},
      {"ROLLED_BACK without a rollback process",
       S(PhaseRolledBack).install(1).rollback(1).failed(FailureCodeHealthCheckFailed, PhaseHealthCheck), nullptr},
      {"ROLLED_BACK without a failure", S(PhaseRolledBack).install(1).rollback(1).rollbackProcess(9), nullptr},
      {"REPAIR_REQUIRED after a rollback",
       S(PhaseRepairRequired).install(1).rollback(1).failed(FailureCodeArtifactVerificationFailed, PhaseRollback),
       repair},
      {"REPAIR_REQUIRED after a restart",
       S(PhaseRepairRequired).install(1).target(7).failed(FailureCodeInstalledVersionMismatch,
                                                          PhaseVerifyInstalledVersion),
       repair},
      {"REPAIR_REQUIRED after a coordinator failure",
       S(PhaseRepairRequired).install(1).failed(FailureCodeInternalFailure, PhaseInstall), repair},
      {"REPAIR_REQUIRED after an abandoned target launch",
       S(PhaseRepairRequired).install(1).failed(FailureCodeApplicationLaunchFailed, PhaseLaunch), repair},
      {"REPAIR_REQUIRED after an abandoned last known good launch",
       S(PhaseRepairRequired).install(1).failed(FailureCodeRollbackLaunchFailed, PhaseLaunchLKG), repair},
      {"REPAIR_REQUIRED with a launch failure of another phase",
       S(PhaseRepairRequired).install(1).failed(FailureCodeApplicationLaunchFailed, PhaseLaunchLKG), nullptr},
      {"REPAIR_REQUIRED before the install",
       S(PhaseRepairRequired).failed(FailureCodeInternalFailure, PhaseInstall), nullptr},
      {"REPAIR_REQUIRED with a rollback process",
       S(PhaseRepairRequired).install(1).rollback(1).rollbackProcess(9).failed(FailureCodeArtifactVerificationFailed,
                                                                               PhaseRollback),
       nullptr},
      {"REPAIR_REQUIRED without a failure", S(PhaseRepairRequired).install(1).rollback(1), nullptr},
      {"TERMINAL_FAILURE", S(PhaseTerminalFailure).failed(FailureCodeUnsupportedPlatform, PhasePrepareToQuit),
       failureOnly},
      {"TERMINAL_FAILURE without a failure", S(PhaseTerminalFailure), nullptr},
      {"TERMINAL_FAILURE after prepare",
       S(PhaseTerminalFailure).install(1).failed(FailureCodeUnsupportedPlatform, PhaseInstall), nullptr},
      {"AUTHORIZATION_CANCELLED", S(PhaseAuthorizationCancelled), authorizationCancelled},
      {"AUTHORIZATION_CANCELLED with a failure",
       S(PhaseAuthorizationCancelled).failed(FailureCodeAuthorizationRequired, PhaseInstall), nullptr},
      {"AUTHORIZATION_CANCELLED with a target", S(PhaseAuthorizationCancelled).target(7), nullptr},
      // Boundary.
      {"working phase", S(PhaseCommit).install(1).target(7), nullptr},
      {"unknown phase", S("DONE"), nullptr},
      {"sequence 0", S(PhaseCommitted).install(1).target(7).sequence(0), nullptr},
      {"sequence at 2^53 - 1", S(PhaseCommitted).install(1).target(7).sequence(maxSafeInteger), committed},
      {"sequence beyond 2^53 - 1", S(PhaseCommitted).install(1).target(7).sequence(maxSafeInteger + 1), nullptr},
      {"updatedAt beyond 2^53 - 1", S(PhaseCommitted).install(1).target(7).updatedAt(maxSafeInteger + 1), nullptr},
      {"schema version 2", S(PhaseCommitted).install(1).target(7).schema(2), nullptr},
      {"install counter 2", S(PhaseRetryReady).install(2).failed(FailureCodeInstallerFailed, PhaseInstall), nullptr},
      {"rollback above install", S(PhaseAuthorizationCancelled).rollback(1), nullptr},
  };
}

TEST(TerminalResultTest, StatusTable) {
  const OperationRequestDocument request = testing::validRequest();
  // Guards the table: with an invalid request, the rows that expect a refusal could pass for the
  // wrong reason.
  ASSERT_TRUE(IsValidOperationRequestDocument(request));
  for (const ResultCase& c : resultRows()) {
    SCOPED_TRACE(c.name);
    base::Result<OperationResultDocument> got = TerminalResult(request, c.state);
    // A row's nullptr becomes an empty std::function, which converts to false and stands for a
    // refusal.
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), errTerminalResultRejected()));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    OperationResultDocument want;
    want.SchemaVersion = 1;
    want.OperationID = c.state.OperationID;
    want.RequestDigest = c.state.RequestDigest;
    want.CompletedAt = c.state.UpdatedAt;
    // Relies on the rule that a terminal phase and its status share one name.
    want.Status = c.state.Phase;
    // Called last, on top of the common members, so a row mentions only what sets its status
    // apart.
    c.want(want, request, c.state);
    EXPECT_TRUE(testing::sameResult(*got, want));
    // Asked in addition to equality, so that a row whose own expectation breaks the result rules
    // cannot pass.
    EXPECT_TRUE(testing::passesResultRules(*got));
  }
}

// The result is bound to the request it is published for.
TEST(TerminalResultTest, RefusesAStateOfAnotherRequest) {
  // Complete for COMMITTED and matching the valid request, so whatever is refused below is due to
  // the change alone.
  const OperationStateDocument state = S(PhaseCommitted).install(1).target(7);
  struct Case {
    std::string name;
    std::function<void(OperationRequestDocument&, OperationStateDocument&)> change;
  };
  // The first three cases alter the request alone. The last two clear the same member on both
  // sides: the values are then equal, and only the test for emptiness can refuse them.
  const Case cases[] = {
      {"digest differs", [](auto& q, auto&) { q.RequestDigest[0] = '0'; }},
      {"operation differs", [](auto& q, auto&) { q.Request.OperationID[0] = '1'; }},
      {"request schema 2", [](auto& q, auto&) { q.Request.SchemaVersion = 2; }},
      {"empty digests", [](auto& q, auto& s) { q.RequestDigest.clear(), s.RequestDigest.clear(); }},
      {"empty operations", [](auto& q, auto& s) { q.Request.OperationID.clear(), s.OperationID.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one change does not carry over into the next.
    OperationRequestDocument q = testing::validRequest();
    OperationStateDocument s = state;
    c.change(q, s);
    base::Result<OperationResultDocument> got = TerminalResult(q, s);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errTerminalResultRejected()));
  }
}

// Same inputs, same bytes; completedAt is the time of the terminal transition.
TEST(TerminalResultTest, Deterministic) {
  const OperationRequestDocument request = testing::validRequest();
  // Disk space is the choice of failure because it carries an extra detail record, which must
  // survive the copy as well. Install 1 with rollback 1 is enough for REPAIR_REQUIRED whatever the
  // failure code.
  const OperationStateDocument state =
      S(PhaseRepairRequired).install(1).rollback(1).updatedAt(1712345678901).failed(FailureCodeInsufficientDiskSpace,
                                                                                    PhaseRollback);
  base::Result<OperationResultDocument> first = TerminalResult(request, state);
  base::Result<OperationResultDocument> second = TerminalResult(request, state);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(testing::sameResult(*first, *second));
  // The value set by updatedAt above, and not the time at which the test runs.
  EXPECT_EQ(first->CompletedAt, 1712345678901);
  // Asserted before the next line dereferences both; a missing detail then ends the test here.
  ASSERT_TRUE(first->Failure && first->Failure->DiskSpace);
  EXPECT_EQ(*first->Failure->DiskSpace, *state.Failure->DiskSpace);
  ASSERT_TRUE(first->RecoveryArtifact);
  // Compared as a whole, so a member lost from the artifact would show.
  EXPECT_EQ(*first->RecoveryArtifact, request.Request.Rollback);
}

TEST(TerminalResultTest, TerminalStatus) {
  for (std::string_view phase : Phases) {
    SCOPED_TRACE(phase);
    std::optional<std::string> status = TerminalStatus(phase);
    // Looked up in the list itself instead of through terminalPhase, which TerminalStatus uses, so
    // the two sides are found in different ways.
    const bool terminal = std::find(TerminalPhases.begin(), TerminalPhases.end(), phase) != TerminalPhases.end();
    ASSERT_EQ(status.has_value(), terminal);
    if (terminal) {
      EXPECT_EQ(*status, phase);
      // Equality with the phase is not enough: the name must also belong to the vocabulary of
      // result statuses.
      EXPECT_NE(std::find(ResultStatuses.begin(), ResultStatuses.end(), *status), ResultStatuses.end());
    }
  }
  // Matching is exact: lower case is not accepted, and neither is an empty phase.
  EXPECT_FALSE(TerminalStatus("committed"));
  EXPECT_FALSE(TerminalStatus(""));
}

// Pins the wording that the header quotes for this error.
TEST(TerminalResultTest, ErrorText) { EXPECT_EQ(errTerminalResultRejected().Message(), "terminal result rejected"); }

}  // namespace
}  // namespace coordinator
