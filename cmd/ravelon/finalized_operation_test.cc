/*
 * Runs settleFinalizedOperation against operations prepared on disk and checks the state and
 * result files it leaves. A test puts a state in place, settles with a fixed clock and parses what
 * was written; where nothing may change, it compares a description of the whole directory before
 * and after. The cases cover abandoned launches, a terminal state without a published result, a
 * repeated settling, a refused phase and a lock that is already held.
 */
#include "ravelon/finalized_operation.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "operation/store.h"
#include "operationfixture/lock_holder.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"

namespace ravelon {
namespace {

// Holds time at one millisecond value. The nanoseconds are that value times 1000000, which must
// fit in 64 bits: the 2000000000000 used below gives 2 x 10^18, under the limit of about 9.2 x
// 10^18.
class fixedClock final : public base::Clock {
 public:
  explicit fixedClock(int64_t millis) : millis_(millis) {}
  int64_t NowMillis() const override { return millis_; }
  int64_t NowNanos() const override { return millis_ * 1000000; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return {}; }

 private:
  int64_t millis_;
};

using operationfixture::DescribeTree;
using operationfixture::Exists;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::ReadFile;
using operationfixture::TempDir;

protocol::OperationFailure failure(std::string_view code, std::string_view phase) {
  return {std::string(code), std::string(phase), std::nullopt};
}

// A persisted state at `phase` after a few transitions.
protocol::OperationStateDocument stateAt(const PreparedOperation& op, std::string_view phase, uint8_t install,
                                         uint8_t rollback) {
  protocol::OperationStateDocument s = op.initialState;
  // Sequence and update time are moved on from the initial state, so that one further transition
  // can be told apart: sequence 6 must become 7.
  s.Sequence = 6;
  s.Phase = std::string(phase);
  s.InstallAttempts = install;
  s.RollbackAttempts = rollback;
  s.UpdatedAt = op.initialState.UpdatedAt + 5000;
  return s;
}

TEST(SettleFinalizedOperationTest, AbandonsTheLaunchAndPublishesTheTerminalResult) {
  struct Case {
    const char* name;
    // A function and not a value, because the state is built from the operation, which each case
    // prepares in its own directory.
    std::function<protocol::OperationStateDocument(const PreparedOperation&)> state;
    int64_t clockOffset;  // relative to the state's updatedAt
    std::string wantStatus;
    std::optional<protocol::OperationFailure> wantFailure;
    bool wantRecoveryArtifact;
  };
  // The two cases with an install attempt end as repair required and name the rollback artifact;
  // the one without ends as retry ready and names none. In the last two, the failure already in
  // the state is replaced by the failed launch.
  const std::vector<Case> cases = {
      {"target launch", [](const PreparedOperation& op) { return stateAt(op, protocol::PhaseLaunch, 1, 0); }, 250,
       std::string(protocol::ResultStatusRepairRequired),
       failure(protocol::FailureCodeApplicationLaunchFailed, protocol::PhaseLaunch), true},
      {"last known good launch after a rollback",
       [](const PreparedOperation& op) {
         auto s = stateAt(op, protocol::PhaseLaunchLKG, 1, 1);
         s.TargetProcess = protocol::ProcessSnapshot{4242, "linux:77:000001"};
         s.Failure = failure(protocol::FailureCodeHealthCheckFailed, protocol::PhaseHealthCheck);
         return s;
       },
       -1000 /* a clock behind the state */, std::string(protocol::ResultStatusRepairRequired),
       failure(protocol::FailureCodeRollbackLaunchFailed, protocol::PhaseLaunchLKG), true},
      {"last known good launch before any install",
       [](const PreparedOperation& op) {
         auto s = stateAt(op, protocol::PhaseLaunchLKG, 0, 0);
         s.Failure = failure(protocol::FailureCodeProcessExitTimeout, protocol::PhaseWaitForProcessExit);
         return s;
       },
       0, std::string(protocol::ResultStatusRetryReady),
       failure(protocol::FailureCodeRollbackLaunchFailed, protocol::PhaseLaunchLKG), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    const protocol::OperationStateDocument before = c.state(op);
    op.PutState(before);
    const int64_t clock = before.UpdatedAt + c.clockOffset;
    ASSERT_FALSE(settleFinalizedOperation(op.userDataPath, op.operationId, op.requestDigest, fixedClock(clock)));

    auto state = protocol::ParseOperationStateDocument(ReadFile(op.Path("state.json")));
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->Sequence, before.Sequence + 1);
    // The terminal phase and the result status share the same text, so one expected value serves
    // for both.
    EXPECT_EQ(state->Phase, c.wantStatus);
    EXPECT_EQ(state->Failure, c.wantFailure);
    // With the clock 1000 behind, the state keeps its earlier updatedAt; with the clock 250 ahead,
    // the clock's value is taken.
    EXPECT_EQ(state->UpdatedAt, std::max(clock, before.UpdatedAt));

    auto result = protocol::ParseOperationResultDocument(ReadFile(op.Path("result.json")));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->Status, c.wantStatus);
    EXPECT_EQ(result->Failure, c.wantFailure);
    EXPECT_EQ(result->CompletedAt, state->UpdatedAt);
    if (c.wantRecoveryArtifact) {
      ASSERT_TRUE(result->RecoveryArtifact.has_value());
      EXPECT_EQ(*result->RecoveryArtifact, op.request.Rollback);
    } else {
      EXPECT_FALSE(result->RecoveryArtifact.has_value());
    }

    // Settling again finds the result and changes nothing.
    const std::string settled = DescribeTree(dir.path());
    // The clock is one millisecond later than before, so a time written again would show up in the
    // comparison.
    EXPECT_FALSE(settleFinalizedOperation(op.userDataPath, op.operationId, op.requestDigest, fixedClock(clock + 1)));
    EXPECT_EQ(DescribeTree(dir.path()), settled);
  }
}

TEST(SettleFinalizedOperationTest, PublishesTheResultOfAnUnpublishedTerminalState) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  auto terminal = stateAt(op, protocol::PhaseTerminalFailure, 0, 0);
  terminal.Failure = failure(protocol::FailureCodeUnsupportedInstallation, protocol::PhasePrepareToQuit);
  op.PutState(terminal);
  const std::string state_before = ReadFile(op.Path("state.json"));
  // The clock stands at 1 and must not matter: a terminal state is not moved on, so state.json
  // stays the same byte for byte and the result takes its completion time from the state.
  ASSERT_FALSE(settleFinalizedOperation(op.userDataPath, op.operationId, op.requestDigest, fixedClock(1)));
  EXPECT_EQ(ReadFile(op.Path("state.json")), state_before);
  auto result = protocol::ParseOperationResultDocument(ReadFile(op.Path("result.json")));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Status, protocol::ResultStatusTerminalFailure);
  EXPECT_EQ(result->CompletedAt, terminal.UpdatedAt);
}

TEST(SettleFinalizedOperationTest, RefusalsChangeNothing) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  const fixedClock now(2000000000000);

  op.PutState(stateAt(op, protocol::PhaseHealthCheck, 1, 0));
  std::string before = DescribeTree(dir.path());
  EXPECT_TRUE(base::Is(settleFinalizedOperation(op.userDataPath, op.operationId, op.requestDigest, now),
                       errCoordinatorRunRejected()));
  EXPECT_EQ(DescribeTree(dir.path()), before);

  // A launch phase could be settled, so the held lock alone accounts for the refusal that follows.
  op.PutState(stateAt(op, protocol::PhaseLaunch, 1, 0));
  before = DescribeTree(dir.path());
  {
    // The lock is held only within this block, so the tree is compared after the holder is gone.
    operationfixture::LockHolder holder(op.Path("operation.lock"));
    base::Error err = settleFinalizedOperation(op.userDataPath, op.operationId, op.requestDigest, now);
    EXPECT_TRUE(base::Is(err, operation::ErrOperationLocked())) << err.Message();
  }
  EXPECT_EQ(DescribeTree(dir.path()), before);
  EXPECT_FALSE(Exists(op.Path("result.json")));
  EXPECT_EQ(errCoordinatorRunRejected().Message(), "coordinator run rejected");
}

}  // namespace
}  // namespace ravelon
