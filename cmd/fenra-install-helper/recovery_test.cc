/*
 * Checks which action recovery chooses and that a recovery ends even when its coordinator
 * misbehaves. The decision test is a table: each row prepares a fresh operation directory, writes
 * a state or a result into it and compares the answer of DecideRecovery. The fixture tests put a
 * real store and daemon around a fake coordinator, run Recovery on its own threads and judge it by
 * the captured log, the stored record and the process's descriptors. WaitIdle stands between the
 * background work and the assertions, so the outcome is read only once no recovery runs.
 */
#include "recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

#include "base/crypto.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"

namespace installhelper {
namespace {

using namespace std::chrono_literals;

// The id and request digest are copied from op, so the document counts as op's own result. A
// committed status carries a version and a process, any other status a failure.
protocol::OperationResultDocument resultOf(const operationfixture::PreparedOperation& op, std::string_view status) {
  protocol::OperationResultDocument r;
  r.SchemaVersion = 1;
  r.OperationID = op.operationId;
  r.RequestDigest = op.requestDigest;
  r.CompletedAt = 1700000005000;
  r.Status = std::string(status);
  if (status == protocol::ResultStatusCommitted) {
    r.InstalledVersion = "1.2.8";
    r.TargetProcess = protocol::ProcessSnapshot{77, "linux:1:000001"};
  } else {
    r.Failure = protocol::OperationFailure{"HEALTH_CHECK_FAILED", "HEALTH_CHECK", std::nullopt};
  }
  return r;
}

TEST(DecideRecoveryTest, TheInvocationFollowsTheOperationDirectory) {
  operationfixture::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const operationfixture::PreparedOperation&)> setup;
    RecoveryAction want;
  };
  // Rewrites the initial state with another phase and changes nothing else, so the phase alone
  // decides the row. Only the view is captured, so the text passed in must outlive the table.
  auto phase = [](std::string_view p) {
    return [p](const operationfixture::PreparedOperation& op) {
      protocol::OperationStateDocument s = op.initialState;
      s.Phase = std::string(p);
      op.PutState(s);
    };
  };
  // Writes the result without touching the state, so these rows show that a readable result of
  // this operation settles the action.
  auto result = [](std::string_view status) {
    return [status](const operationfixture::PreparedOperation& op) {
      operationfixture::WriteFile(op.Path("result.json"),
                                  protocol::EncodeOperationResultDocument(resultOf(op, status)));
    };
  };
  // An unreadable state and an unusable result are treated differently: a lone brace in state.json
  // still leads to a resume, while a result with the wrong digest leads to a repair.
  const std::vector<Case> cases = {
      {"still installing", phase(protocol::PhaseInstall), RecoveryAction::kRecover},
      {"in the health check", phase(protocol::PhaseHealthCheck), RecoveryAction::kRecover},
      {"reconciling a rollback", phase(protocol::PhaseReconcileRollback), RecoveryAction::kRecover},
      {"launching the target", phase(protocol::PhaseLaunch), RecoveryAction::kSettle},
      {"launching the last known good", phase(protocol::PhaseLaunchLKG), RecoveryAction::kSettle},
      {"terminal without a result", phase(protocol::PhaseRolledBack), RecoveryAction::kSettle},
      {"waiting for a restart", phase(protocol::PhaseRestartRequired), RecoveryAction::kRepair},
      {"state unreadable", [](const auto& op) { operationfixture::WriteFile(op.Path("state.json"), "{"); },
       RecoveryAction::kRecover},
      {"committed result", result(protocol::ResultStatusCommitted), RecoveryAction::kFinalizeCommitted},
      {"rolled back result", result(protocol::ResultStatusRetryReady), RecoveryAction::kFinalizeOther},
      {"result of another operation",
       [](const auto& op) {
         // Well formed and with the right operation id: only the digest, 64 times the letter c,
         // marks it as foreign.
         auto r = resultOf(op, protocol::ResultStatusCommitted);
         r.RequestDigest = std::string(64, 'c');
         operationfixture::WriteFile(op.Path("result.json"), protocol::EncodeOperationResultDocument(r));
       },
       RecoveryAction::kRepair},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows get user1, user2 and so on, so a document written for one cannot decide the next.
    auto op = operationfixture::PrepareOperation(dir.Join("user" + std::to_string(++n)));
    c.setup(op);
    EXPECT_EQ(DecideRecovery(op.userDataPath, op.operationId, op.requestDigest), c.want);
  }
}

// The first uid from 64100 to 64999 without a passwd entry, or 0 when each of them has one.
uid_t unusedUser() {
  for (uid_t uid = 64100; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

// A daemon with one kept transaction that may have changed the application, whose coordinator
// never connects.
class RecoveryBoundsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starts coordinators as another user; needs root";
    // The coordinator's user has to pass through this directory to reach its user data below it,
    // which takes search permission for others.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto store = TransactionStore::Open(dir_.Join("state"));
    ASSERT_TRUE(store.ok());
    op_ = operationfixture::PrepareOperation(dir_.Join("user"));
    operationfixture::WriteFile(op_.userDataPath + "/fake-coordinator-hang", "");
    uid_t user = unusedUser();
    for (const std::string& p : {op_.userDataPath, op_.userDataPath + "/fake-coordinator-hang"}) {
      ASSERT_EQ(::chown(p.c_str(), user, user), 0);
    }
    TransactionRecord rec;
    rec.OperationID = op_.operationId;
    rec.RequestDigest = op_.requestDigest;
    rec.UID = user;
    rec.UserDataPath = op_.userDataPath;
    // The digest of the same file that is kept below, so the check before a start passes unless a
    // test changes the kept copy.
    rec.CoordinatorSHA256 = base::Sha256Hex(operationfixture::ReadFile(FAKE_COORDINATOR));
    // Open together with a finished install makes MutationPossible true. Without both,
    // ScheduleKept would find nothing to recover here.
    rec.State = std::string(TransactionOpen);
    rec.Install.Progress = std::string(StepFinished);
    base::UniqueFd coordinator(::open(FAKE_COORDINATOR, O_RDONLY | O_CLOEXEC));
    // base::Error is true when it holds a failure, so ASSERT_FALSE demands success. The sources
    // are kept before the record is saved, and the store is then moved into the daemon, so tests
    // reach it through daemon_->store().
    ASSERT_FALSE((*store)->KeepSources(op_.operationId, op_.requestBytes, coordinator.get()));
    ASSERT_FALSE((*store)->Save(rec));

    DaemonConfig config;
    config.SocketPath = dir_.Join("helper.sock");
    config.ApplicationsDir = dir_.Join("apps");
    config.BundleName = "Zantor Document.app";
    config.Log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line + "\n";
    };
    auto daemon = Daemon::Start(config, std::move(*store), NewBundleEngine({}), OpenChecker(nullptr, {}));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
    daemon_ = std::move(*daemon);
  }

  // Returns a copy made under the lock, so a test can search it while other threads still add
  // lines.
  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  operationfixture::TempDir dir_;
  operationfixture::PreparedOperation op_;
  std::unique_ptr<Daemon> daemon_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(RecoveryBoundsTest, EveryWaitEndsAtItsBound) {
  // The operation's lock stays held by someone else throughout.
  base::UniqueFd lock(::open(op_.Path("operation.lock").c_str(), O_RDONLY | O_CLOEXEC));
  // An flock belongs to the open file description, so a separate open of this file conflicts with
  // it even within the same process. LOCK_NB makes the test fail here rather than hang.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  RecoveryConfig config;
  config.SocketDirectory = dir_.path();
  config.SocketPrefix = "test";
  // One launch uses up the allowance, so after the killed coordinator the daemon has to finish by
  // itself. The three waits of 200 ms are far below the 60 s given to WaitIdle.
  config.MaxLaunches = 1;
  config.LockWait = 200ms;
  config.ConnectTimeout = 200ms;
  config.RunTimeout = 200ms;
  Recovery recovery(*daemon_, config);
  // Counted after Recovery is constructed, so descriptors it holds for its whole life belong to
  // the resting number. Listing the directory needs a descriptor too, but equally in both counts.
  const size_t resting = operationfixture::ListDir("/proc/self/fd").size();
  recovery.ScheduleKept();
  // Without the bounds the lock wait, the wait for the connection and the wait for the
  // coordinator's end would each last for ever.
  ASSERT_TRUE(recovery.WaitIdle(60s)) << log();
  // A recovery that started a coordinator and waited for it leaves the daemon's descriptors as
  // they were at rest.
  EXPECT_EQ(operationfixture::ListDir("/proc/self/fd").size(), resting);
  EXPECT_NE(log().find("started coordinator"), std::string::npos) << log();
  // Signal 9 is SIGKILL: the coordinator was killed at a bound and did not end by itself.
  EXPECT_NE(log().find("ended with signal 9"), std::string::npos) << log();
  // Then the daemon ends the transaction itself (nothing of it is installed here).
  EXPECT_NE(log().find("still open after 1 recovery coordinators; nothing of it is installed, finalized with cleanup"),
            std::string::npos)
      << log();
  // Two checks, because Load succeeds with an empty optional when there is no record.
  auto rec = daemon_->store().Load(op_.operationId);
  ASSERT_TRUE(rec.ok() && *rec);
  EXPECT_EQ((*rec)->RecoveryLaunches, 1);
  EXPECT_EQ((*rec)->State, TransactionFinalized);
}

}  // namespace
}  // namespace installhelper

namespace installhelper {
namespace {

// A daemon lives through many recoveries: each one's thread is joined once it ended, not kept
// (with its stack) until the daemon stops.
TEST_F(RecoveryBoundsTest, EndedRecoveriesLeaveNoThreadBehind) {
  RecoveryConfig config;
  config.SocketDirectory = dir_.path();
  config.SocketPrefix = "test";
  Recovery recovery(*daemon_, config);
  for (int i = 0; i < 3; ++i) {
    // No such transaction: the recovery ends at once.
    recovery.Schedule("no-such-operation-" + std::to_string(i));
    ASSERT_TRUE(recovery.WaitIdle(60s)) << log();
  }
  // Each round is idle before the next Schedule, which joins it, so only the last thread may
  // remain. Keeping them all would give 3.
  EXPECT_LE(recovery.Threads(), 1u);
}

TEST_F(RecoveryBoundsTest, AnAlteredCoordinatorIsNeverStarted) {
  // The replacement is a valid script that would exit with 0, so only the digest mismatch can keep
  // it from being started.
  operationfixture::WriteFile(daemon_->store().CoordinatorPath(op_.operationId), "#!/bin/sh\nexit 0\n", 0755);
  RecoveryConfig config;
  config.SocketDirectory = dir_.path();
  config.SocketPrefix = "test";
  config.MaxLaunches = 1;
  config.LockWait = 200ms;
  Recovery recovery(*daemon_, config);
  recovery.ScheduleKept();
  ASSERT_TRUE(recovery.WaitIdle(60s)) << log();
  EXPECT_NE(log().find("coordinator is missing or altered"), std::string::npos) << log();
  EXPECT_EQ(log().find("started coordinator"), std::string::npos) << log();
}

}  // namespace
}  // namespace installhelper
