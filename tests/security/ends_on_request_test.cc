// The daemon ends on request within its bound whatever a connection or a recovery is doing, and a
// finalized session takes no further action.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "daemon.h"
#include "daemon_fixture.h"
#include "helperdaemon/fixture.h"
#include "installhelperfixture/installhelperfixture.h"
#include "operationfixture/operation.h"
#include "protocol/protocol.h"
#include "recovery.h"
#include "security_fixture.h"
#include "stop.h"

namespace installhelper {
namespace {

using namespace std::chrono_literals;
namespace settings = builddescription::settings;

// An engine whose prepare and finalize never return until released, whatever their context says:
// a call that does not end, wherever it may come from.
class BlockingEngine final : public Engine {
 public:
  base::Result<bundleinstall::PrepareOutcome> Prepare(const base::Context&, const bundleinstall::Layout&,
                                                      const std::vector<bundleinstall::Archive>&) override {
    // The outcome is built only after the release, so the caller stays inside this call until
    // then.
    block();
    return bundleinstall::PrepareOutcome{};
  }
  bundleinstall::StageOutcome Stage(const base::Context&, const bundleinstall::Layout&, bundleinstall::Role,
                                    const bundleinstall::Archive&, const bundleinstall::Expectation&) override {
    return {};
  }
  base::Result<bundleinstall::SwapOutcome> Swap(const bundleinstall::Layout&, bundleinstall::Role) override {
    return bundleinstall::SwapOutcome{};
  }
  base::Result<bundleinstall::SwapState> JudgeSwap(const bundleinstall::Layout&, bundleinstall::Role,
                                                   const bundleinstall::FileIdentity&) override {
    // Swap, Stage and this call return at once with fixed values; only Prepare and Finalize hold
    // their caller.
    return bundleinstall::SwapState::kUnknown;
  }
  base::Error Finalize(const bundleinstall::Layout&, std::string_view) override {
    block();
    return base::Error();
  }

  // False after 60 seconds without a blocked call. The flag is checked before waiting, so a call
  // that entered earlier is still noticed.
  bool AwaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return entered_; });
  }
  // The flag is never reset, so a Prepare or Finalize that comes after the release passes straight
  // through.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Waiting gives up the mutex, which lets AwaitEntered and Release take it while the engine call
  // is held here.
  void block() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    // AwaitEntered and blocked calls wait on the same condition variable, so both sides notify all
    // and each waiter checks its own flag.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// A daemon in this process whose engine blocks.
class StopBoundTest : public InProcessDaemonTest {
 protected:
  void start(const operationfixture::PreparedOperation& op, const std::function<void(TransactionStore&)>& seed) {
    auto engine = std::make_unique<BlockingEngine>();
    // The raw pointer is taken before ownership moves away with the engine; afterwards it is the
    // test's only way to reach it.
    engine_ = engine.get();
    InProcessDaemonTest::start(op, 1h, seed, std::move(engine));
  }

  // Stops as the daemon does on SIGTERM; true when the bound had to be applied (the engine is
  // released then, as the daemon's exit would end it).
  bool stopOverran(const std::function<void()>& stop) {
    bool overran = false;
    bool inTime = StopWithin(stop, StopBound, [&] {
      overran = true;
      engine_->Release();
    });
    // The two reports must agree: either the stop ended in time and the callback never ran, or it
    // did not and the callback ran.
    EXPECT_EQ(inTime, !overran);
    return overran;
  }

  BlockingEngine* engine_ = nullptr;
};

TEST_F(StopBoundTest, AConnectionBlockedInAnActionDoesNotHoldTheStop) {
  auto op = operation();
  start(op, nullptr);
  helperdaemon::OpenedClient opened =
      helperdaemon::OpenHelperClient(base::WithTimeout(base::Context::Background(), 60s), daemon_->config().SocketPath, op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  // Prepare returns only once the engine is released, so it needs its own thread while the test
  // goes on to the stop. Its result does not matter here.
  std::thread client([&] { (void)opened.client->Prepare(base::WithTimeout(base::Context::Background(), 120s)); });
  // Stopping before the engine is entered could meet a connection with nothing in progress, and
  // the bound would not be put to the test.
  ASSERT_TRUE(engine_->AwaitEntered());
  EXPECT_TRUE(stopOverran([&] { daemon_->Stop(); }));
  // The overrun released the engine, so the blocked call no longer keeps the client waiting.
  client.join();
}

TEST_F(StopBoundTest, ARecoveryBlockedInFinalizingDoesNotHoldTheStop) {
  auto op = operation();
  // The seeded record is an open transaction whose install step finished, for the same operation,
  // digest and user as the prepared request.
  start(op, [&](TransactionStore& store) {
    TransactionRecord rec;
    rec.OperationID = op.operationId;
    rec.RequestDigest = op.requestDigest;
    rec.UID = *op.request.SourceApplication.Principal.UID;
    rec.UserDataPath = op.userDataPath;
    rec.State = std::string(TransactionOpen);
    rec.Install.Progress = std::string(StepFinished);
    ASSERT_FALSE(store.Save(rec));
  });
  // The coordinator published its result but never finalized: the recovery finalizes it itself.
  protocol::OperationResultDocument result;
  result.SchemaVersion = 1;
  result.OperationID = op.operationId;
  result.RequestDigest = op.requestDigest;
  result.CompletedAt = 1700000005000;
  result.Status = std::string(protocol::ResultStatusCommitted);
  result.InstalledVersion = op.request.Target.Version;
  result.TargetProcess = protocol::ProcessSnapshot{77, "linux:1:000001"};
  // The result is on disk before the recovery is scheduled, so the recovery finds it when it looks
  // at the open transaction.
  operationfixture::WriteFile(op.Path("result.json"), protocol::EncodeOperationResultDocument(result));
  RecoveryConfig rc;
  rc.SocketDirectory = dir_.path();
  rc.SocketPrefix = "test";
  Recovery recovery(*daemon_, rc);
  recovery.ScheduleKept();
  // This test opens no client, so the call now held in the engine comes from the recovery.
  ASSERT_TRUE(engine_->AwaitEntered());
  EXPECT_TRUE(stopOverran([&] {
    // Both stops run inside one bounded call, so the bound covers their sum. The recovery, which
    // was built on the daemon, stops first.
    recovery.Stop();
    daemon_->Stop();
  }));
}

TEST_F(StopBoundTest, AnIdleDaemonStopsWithinTheBound) {
  auto op = operation();
  start(op, nullptr);
  // With nothing blocked the same stop ends by itself, so the overruns in the other two tests come
  // from the held engine call.
  EXPECT_FALSE(stopOverran([&] { daemon_->Stop(); }));
}

}  // namespace
}  // namespace installhelper

namespace security {
namespace {

using installhelperfixture::AnswerStatuses;

class AfterFinalizeTest : public DaemonInstance {};

// The install is sent last, in a session already finalized with preserve, and must be answered
// with an error while 1.1.0 stays installed.
TEST_F(AfterFinalizeTest, AnActionAfterFinalizeIsRefused) {
  Install("1.1.0");
  const Tree before = Snapshot(apps_);
  auto daemon = Start();
  auto op = Operation(user_, "1.2.0", "1.1.0");
  EXPECT_EQ(AnswerStatuses(Client(op, {"prepare", "finalize:preserve", "install"}, user_)),
            (std::vector<std::string>{"open ready", "prepare succeeded", "finalize:preserve succeeded",
                                      "install error"}));
  EXPECT_EQ(InstalledVersion(), "1.1.0");
  Tree after = Snapshot(apps_);
  // Prepare made the transaction's work directory; nothing else changed.
  for (auto it = after.begin(); it != after.end();) {
    // Finding the prefix at position 0 means the path starts with it, so the work directory goes
    // along with everything below it. The dot before the bundle name keeps the installed bundle's
    // own paths in the comparison. Erasing yields the next iterator, so the loop must not advance
    // again.
    it = it->first.rfind("/." + std::string(builddescription::settings::kApplicationBundleName) + ".", 0) == 0
             ? after.erase(it)
             : std::next(it);
  }
  EXPECT_TRUE(after == before);
  EXPECT_EQ(daemon->Stop(), 0);
}

}  // namespace
}  // namespace security
