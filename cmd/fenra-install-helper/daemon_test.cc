/*
 * Runs a daemon inside the test process and drives it over its Unix socket, through the
 * coordinator's client or with raw bytes. The tests cover three time limits (an idle session, the
 * open exchange, one action), which operation may claim the application, and what malformed input
 * gets back. Limits under test are cut to 200 ms while the waits around them last up to 60 s, so a
 * daemon that hangs gives a failed test and not a stuck one. The last test needs no daemon and
 * counts the C library's heaps in a child process.
 */
#include "daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>

#include "base/crypto.h"
#include "base/sanitizer.h"
#include "base/socket.h"
#include "builddescription/build_settings.h"
#include "daemon_fixture.h"
#include "helperdaemon/fixture.h"
#include "operation/streamio.h"
#include "installhelperfixture/installhelperfixture.h"
#include "operationfixture/tempdir.h"

namespace installhelper {
namespace {

using namespace std::chrono_literals;

class DaemonTest : public InProcessDaemonTest {};

TEST_F(DaemonTest, AnIdleSessionIsEndedByTheActionReadDeadline) {
  auto op = operation();
  // Only the wait for an action frame is shortened; the open exchange below still has its usual
  // limits.
  start(op, 200ms);
  helperdaemon::OpenedClient opened = open(op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  EXPECT_TRUE(daemon_->Served(op.operationId));
  // Nothing more is sent: the daemon lets the session go once the read deadline passes.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (daemon_->Served(op.operationId) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // Asked again because the loop also stops after 60 s with the session still served; only this
  // check tells the two endings apart.
  EXPECT_FALSE(daemon_->Served(op.operationId));
}

TEST_F(DaemonTest, TheOpenExchangeEndsAtItsOverallBound) {
  auto op = operation();
  // Each read may wait an hour; the exchange as a whole may not.
  configure_ = [](DaemonConfig& c) {
    c.OpenReadTimeout = 1h;
    c.OpenTimeout = 200ms;
  };
  start(op);
  auto conn = base::DialUnix(base::WithTimeout(base::Context::Background(), 60s), daemon_->config().SocketPath);
  ASSERT_TRUE(conn.ok());
  // The client's own limit. If the daemon never hung up, Read would fail with a timeout, which is
  // neither of the errors accepted below.
  ASSERT_FALSE((*conn)->SetDeadline(std::chrono::steady_clock::now() + 60s));
  ASSERT_FALSE(streamio::WriteAll(conn->get(), "{"));  // an open frame begun, never finished
  char c;
  auto n = (*conn)->Read(&c, 1);
  ASSERT_FALSE(n.ok());
  // Both are ways of seeing the daemon hang up: an orderly end of the stream, or a reset, which
  // Linux reports when a Unix socket is closed with received bytes still unread.
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF()) || base::IsErrno(n.error(), ECONNRESET)) << n.error().Message();
}

// An engine whose prepare lasts until its context ends; the rest is never reached.
class StuckEngine final : public Engine {
 public:
  base::Result<bundleinstall::PrepareOutcome> Prepare(const base::Context& ctx, const bundleinstall::Layout&,
                                                      const std::vector<bundleinstall::Archive>&) override {
    // Set before the wait, so the test can tell that the action got as far as the engine and was
    // not refused earlier.
    entered = true;
    return ctx.Wait();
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
    return bundleinstall::SwapState::kUnknown;
  }
  base::Error Finalize(const bundleinstall::Layout&, std::string_view) override { return base::Error(); }
  // Atomic because the daemon sets it while serving the connection and the test's own thread reads
  // it.
  std::atomic<bool> entered{false};
};

TEST_F(DaemonTest, AnActionEndsAtItsBound) {
  auto op = operation();
  auto engine = std::make_unique<StuckEngine>();
  // Taken before the engine is moved into start, which leaves the unique_ptr empty. The daemon
  // owns the engine from then on, and daemon_ lives until the test ends.
  StuckEngine* stuck = engine.get();
  // The read limit stays at an hour, so of the daemon's two limits set here only the 200 ms bound
  // on prepare can end the action within the client's 60 s.
  start(op, 1h, nullptr, std::move(engine), 200ms);
  helperdaemon::OpenedClient opened = open(op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  auto prepared = opened.client->Prepare(base::WithTimeout(base::Context::Background(), 60s));
  // Running into the bound is an answer, not a broken connection: the call succeeds and the
  // outcome carries the failed status and its code.
  ASSERT_TRUE(prepared.ok());
  EXPECT_TRUE(stuck->entered);
  EXPECT_EQ(prepared->Status, "failed");
  EXPECT_EQ(prepared->FailureCode, "HELPER_FAILURE");
}

TEST_F(DaemonTest, TheTransactionStage) {
  auto op = operation();
  auto other = operation();
  start(op);
  // A second connection while the first serves the operation.
  helperdaemon::OpenedClient first = open(op);
  // This client stays open through the next two attempts, so both meet an operation that is still
  // being served.
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(stageOf(open(op)), "transaction");
  // Another operation while this one is served.
  EXPECT_EQ(stageOf(open(other)), "transaction");
  auto finalized = first.client->Finalize(base::WithTimeout(base::Context::Background(), 60s), "preserve");
  ASSERT_TRUE(finalized.ok());
  EXPECT_EQ(finalized->Status, "succeeded");
  ASSERT_FALSE(first.client->Close());
  // The daemon notices the close in its own time. Without this wait the next open of the same
  // operation could be refused just because the old connection was still served, and would prove
  // nothing about finalized transactions.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (daemon_->Served(op.operationId) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // Finalized: neither opened again nor holding the application.
  EXPECT_EQ(stageOf(open(op)), "transaction");
  helperdaemon::OpenedClient next = open(other);
  EXPECT_FALSE(next.err) << next.err.Message();
}

TEST_F(DaemonTest, MalformedConnectionsAreRefusedAndTheDaemonKeepsServing) {
  auto op = operation();
  start(op);
  auto request = helperdaemon::OpenRequestFor(op);
  ASSERT_TRUE(request.ok());
  // The line feed ends the frame. The request is kept because the rejection must repeat its nonce.
  const std::string openFrame = strictjson::Encode(*request) + "\n";
  struct Case {
    std::string name;
    std::string bytes;        // sent right after connecting, with no descriptors
    std::string wantStage;    // the rejection; empty when the daemon just hangs up
  };
  const std::vector<Case> cases = {
      {"an open frame without descriptor messages", openFrame, "transport"},
      {"a frame over the limit", std::string(helperwire::maxFrameBodyBytes + 10, 'x') + "\n", ""},
      {"an open frame that is not JSON", "{nonsense\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = base::DialUnix(base::WithTimeout(base::Context::Background(), 60s), daemon_->config().SocketPath);
    ASSERT_TRUE(conn.ok());
    // The result of the write below is dropped because the daemon may hang up on the oversized
    // frame before it has taken all of it; what counts is what can be read back.
    ASSERT_FALSE((*conn)->SetDeadline(std::chrono::steady_clock::now() + 60s));
    (void)streamio::WriteAll(conn->get(), c.bytes);
    std::string got;
    char buf[4096];
    // Reads until the daemon hangs up, which it must do in each case, so got holds the complete
    // answer by the time it is examined.
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof(buf));
      if (!n.ok()) {
        EXPECT_TRUE(base::Is(n.error(), base::ErrEOF()) || base::IsErrno(n.error(), ECONNRESET)) << n.error().Message();
        break;
      }
      got.append(buf, *n);
    }
    if (c.wantStage.empty()) {
      EXPECT_EQ(got, "");
    } else {
      helperwire::OpenResponse response;
      // Cuts off the line feed that ends the response frame before decoding.
      ASSERT_FALSE(strictjson::Decode(got.substr(0, got.size() - 1), &response, 64)) << got;
      ASSERT_TRUE(response.Failure.has_value());
      EXPECT_EQ(response.Failure->Stage, c.wantStage);
      // The nonce shows that the daemon had decoded the open frame and rejected this very request
      // for its missing descriptors.
      EXPECT_EQ(response.Nonce, request->Nonce);
    }
  }
  // A proper open after all the malformed ones shows that none of them cost the daemon its ability
  // to serve.
  helperdaemon::OpenedClient good = open(op);
  EXPECT_FALSE(good.err) << good.err.Message();
}

TEST_F(DaemonTest, AKeptTransactionThatMayHaveChangedTheApplicationHoldsIt) {
  auto op = operation();
  auto holder = operation();
  // The record belongs to another operation that no connection serves. Its progress is what
  // matters: a transaction that changed nothing would be finalized and give way, whereas one
  // recorded at the swapping step may already have replaced the application.
  start(op, 1h, [&](TransactionStore& store) {
    TransactionRecord rec;
    rec.OperationID = holder.operationId;
    rec.RequestDigest = holder.requestDigest;
    rec.State = std::string(TransactionOpen);
    rec.Install.Progress = std::string(StepSwapping);
    ASSERT_FALSE(store.Save(rec));
  });
  EXPECT_EQ(stageOf(open(op)), "transaction");
}

// Threads that allocate at the same time all draw from the one heap: a burst of connections
// leaves no arenas behind that keep what they freed.
TEST(ShareOneHeapTest, ConcurrentThreadsShareOneArena) {
  if (base::kSanitizerBuild) GTEST_SKIP() << "the sanitizer's allocator replaces the C library's heap";
  // The block runs in a child process, so the heap limit does not reach the other tests. It exits
  // with 0 only when malloc_info lists exactly one heap; the count also goes to stderr, where the
  // pattern expects it.
  EXPECT_EXIT(
      {
        ShareOneHeap();
        constexpr int kThreads = 8;
        std::latch allAllocated(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // Without the latch an early thread could finish and leave its arena to a later one, and
          // the count would stay low even without the limit.
          threads.emplace_back([&] {
            void* block = std::malloc(4096);
            allAllocated.arrive_and_wait();  // every thread holds a block at once
            std::free(block);
          });
        }
        for (std::thread& t : threads) t.join();
        char* xml = nullptr;
        size_t size = 0;
        FILE* out = ::open_memstream(&xml, &size);
        ::malloc_info(0, out);
        std::fclose(out);
        int heaps = 0;
        for (const char* at = xml; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
        std::fprintf(stderr, "heaps %d\n", heaps);
        std::_Exit(heaps == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "heaps 1\n");
}

}  // namespace
}  // namespace installhelper
