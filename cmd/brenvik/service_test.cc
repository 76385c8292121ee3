/*
 * Tests the native service client from two sides. Status, registration and settings run over fake
 * native functions that read and write one record, reached through a global pointer that the test
 * sets first. The probe runs against a daemon with prepared answers and, for the slow answer,
 * against a hand-written socket server whose sending is paced by the probe's own waits.
 */
#include "brenvik/service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fd.h"
#include "brenvik/command.h"
#include "helperdaemon/daemon.h"
#include "probeanswers/probeanswers.h"
#include "testio/testio.h"
#include "tempdir/tempdir.h"

namespace brenvik {
namespace {

// The native functions answer from one record per test (function pointers cannot capture).
struct nativeRecord {
  long status = 0;
  int registered = 1;
  std::vector<std::string> calls;
  int freed = 0;
};
// Set this before anything calls through fakeCalls, and clear it before the record goes out of
// scope. The probe tests leave it null because probing uses none of the native functions.
nativeRecord* native = nullptr;

const appservice::nativeCalls fakeCalls{
    .status =
        [](const char* name) {
          native->calls.push_back(std::string("status ") + name);
          return native->status;
        },
    .registerService =
        [](const char* name, FenraServiceError* error) {
          native->calls.push_back(std::string("register ") + name);
          // The error is filled only on refusal. Its strings come from strdup because errorFree
          // below hands them to free.
          if (native->registered != 1) {
            error->domain = ::strdup("org.example");
            error->code = 9;
            error->message = ::strdup("refused");
          }
          return native->registered;
        },
    .unregisterService = nullptr,
    .openSettings =
        [] {
          native->calls.push_back("openSettings");
          return 1;
        },
    .errorFree =
        [](FenraServiceError* error) {
          // Counted so that a test can tell whether the error of a refused registration was given
          // back.
          ++native->freed;
          std::free(error->domain);
          std::free(error->message);
          error->domain = error->message = nullptr;
        },
};

TEST(NativeServiceTest, StatusRegisterOpenSettings) {
  nativeRecord record;
  native = &record;
  nativeService service("/nonexistent/helper.sock", fakeCalls);
  // The 5 is no known status and still comes back unchanged: the client does not filter, and
  // statusText is where such a value is turned away.
  for (long value : {-1L, 0L, 1L, 2L, 3L, 5L}) {
    record.status = value;
    EXPECT_EQ(service.status("x.plist"), value);
  }
  EXPECT_TRUE(service.registerService("x.plist"));
  record.registered = 0;
  EXPECT_FALSE(service.registerService("x.plist"));
  // The total over both registrations: only the refused one had an error to release.
  EXPECT_EQ(record.freed, 1);
  EXPECT_TRUE(service.openSettings());
  EXPECT_EQ(record.calls.back(), "openSettings");
  EXPECT_EQ(record.calls[record.calls.size() - 2], "register x.plist");
  native = nullptr;
}

// Runs the command over the real client, so an unknown number travels from the native function
// through status to the exit code. For 7 and -2 that is 70 with no line, while 2 gives a normal
// result.
TEST(NativeServiceTest, UnknownStatusFromTheNativeLayerIsInternal) {
  const struct {
    long value;
    int code;
    std::string out;
  } cases[] = {
      {7, 70, ""},
      {-2, 70, ""},
      {2, 0, "{\"command\":\"status\",\"status\":\"requiresApproval\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    nativeRecord record;
    record.status = c.value;
    native = &record;
    nativeService service("/nonexistent/helper.sock", fakeCalls);
    testio::RecordingWriter out;
    EXPECT_EQ(runWith({"status", "x.plist"}, &service, &out), c.code);
    EXPECT_EQ(out.text, c.out);
    EXPECT_EQ(record.calls, std::vector<std::string>{"status x.plist"});
    native = nullptr;
  }
}

TEST(StatusTextTest, FiveValues) {
  EXPECT_EQ(statusText(0), "notRegistered");
  EXPECT_EQ(statusText(1), "enabled");
  EXPECT_EQ(statusText(2), "requiresApproval");
  EXPECT_EQ(statusText(3), "notFound");
  EXPECT_EQ(statusText(-1), "unavailable");
  for (serviceStatus other : {4, -2, 100}) EXPECT_FALSE(statusText(other).has_value());
}

// A correct answer is 33 bytes: 0x02 and then the 32-byte nonce that was sent. The first row
// leaves the daemon's answer as it is; each other row spoils one aspect of it.
TEST(ProbeTest, AgainstTheTestDaemon) {
  const struct {
    const char* name;
    probeanswers::answerFunc answer;
    bool ok;
  } cases[] = {
      {"echo", [](const std::string&, helperdaemon::ProbeAnswer&) {}, true},
      {"first byte 0x01", [](const std::string& nonce, helperdaemon::ProbeAnswer& a) { a.Bytes = "\x01" + nonce; },
       false},
      {"another nonce",
       [](const std::string& nonce, helperdaemon::ProbeAnswer& a) {
         a.Bytes = "\x02" + nonce;
         // Flipping one bit of the last byte keeps the length and the first byte right, so only a
         // comparison of the whole nonce notices it.
         a.Bytes.back() = static_cast<char>(a.Bytes.back() ^ 1);
       },
       false},
      {"32 bytes then close",
       [](const std::string& nonce, helperdaemon::ProbeAnswer& a) {
         // One byte short of the full 33, and then the connection closes: a matching beginning
         // must not be enough.
         a.Bytes = ("\x02" + nonce).substr(0, 32);
         a.How.CloseAfter = true;
       },
       false},
      {"closed without an answer", [](const std::string&, helperdaemon::ProbeAnswer& a) { a.How.Close = true; }, false},
  };
  tempdir::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string socket = dir.Join("helper.sock");
    auto daemon = helperdaemon::Daemon::Start(socket, std::make_shared<probeanswers::ProbeAnswers>(c.answer));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
    nativeService service(socket, fakeCalls);
    EXPECT_EQ(service.probe("x.plist"), c.ok);
    const std::vector<helperdaemon::ConnectionRecord> seen = (*daemon)->Connections();
    // Exactly one connection, also after a bad answer: the probe does not try again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Kind, helperdaemon::ConnectionKind::Probe);
    EXPECT_EQ(seen[0].ProbeNonce.size(), 32u);
    (*daemon)->Stop();
  }
}

// The path lies in a new directory and nothing binds it, so the probe fails while dialing.
TEST(ProbeTest, NothingListening) {
  tempdir::TempDir dir;
  nativeService service(dir.Join("helper.sock"), fakeCalls);
  EXPECT_FALSE(service.probe("x.plist"));
}

TEST(ProbeTest, SilentHelperIsLeftAtTheDeadline) {
  tempdir::TempDir dir;
  auto daemon = helperdaemon::Daemon::Start(
      dir.Join("helper.sock"),
      std::make_shared<probeanswers::ProbeAnswers>([](const std::string&, helperdaemon::ProbeAnswer& a) { a.How.Silent = true; }));
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  // The helper never answers and keeps the connection: only the probe's own bound ends the wait.
  nativeService service((*daemon)->path(), fakeCalls, std::chrono::milliseconds(200));
  EXPECT_FALSE(service.probe("x.plist"));
  // The probe was written whole before the wait, so it was the read that the bound ended.
  const std::vector<helperdaemon::ConnectionRecord> seen = (*daemon)->Connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ProbeNonce.size(), 32u);
  // The daemon sees the connection end, which shows that the probe also closes its side after a
  // timeout.
  EXPECT_TRUE((*daemon)->WaitFor([](const std::vector<helperdaemon::ConnectionRecord>& r) { return r[0].Ended; }));
}

TEST(ProbeTest, ATrickledAnswerIsGivenUpAtTheOneDeadline) {
  // The helper sends a correct answer one byte at a time, each only once the probe has begun to
  // wait for it and a pause later. Every pause is far shorter than the probe's bound, the whole
  // answer far longer: only a bound over the whole exchange, not one for each read, gives it up.
  constexpr auto kBound = std::chrono::milliseconds(1000);
  // 33 bytes with at least 100 ms before each take 3.3 seconds or more, against a bound of 1
  // second, so about ten bytes can arrive at most.
  constexpr auto kPause = std::chrono::milliseconds(100);
  tempdir::TempDir dir;
  const std::string path = dir.Join("helper.sock");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening before the probe starts means that its connection cannot come too early, even if the
  // helper thread has not run yet.
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  // Guards waiting and done, which the wait hook, the helper thread and the test body share.
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // the probe began a wait since the last byte was sent
  bool done = false;
  base::SetWaitHook([&] {
    std::lock_guard<std::mutex> lock(mu);
    waiting = true;
    cv.notify_all();
  });
  // Waits (bounded) until the probe waits again; false when it is done instead.
  auto awaitWait = [&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting || done; });
    // Being done wins over a wait noted earlier, so no further byte is sent once the probe has
    // returned.
    if (done || !waiting) return false;
    // Using up the flag makes the next byte depend on a new wait.
    waiting = false;
    return true;
  };

  // Not guarded by the mutex: the helper thread alone changes it, and the test reads it only after
  // the join.
  size_t sent = 0;
  std::thread helper([&] {
    struct pollfd p {listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string request;
    char buf[64];
    // The request may arrive in pieces, so it is collected until all 33 bytes are there.
    while (conn && request.size() < 33) {
      struct pollfd r {conn.get(), POLLIN, 0};
      if (::poll(&r, 1, 20000) != 1) return;
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    if (request.size() != 33) return;
    // The answer is the request's own bytes sent back. The index moves on only after a successful
    // send, so it is also the count of bytes sent.
    for (; sent < request.size(); ++sent) {
      if (!awaitWait()) return;
      std::this_thread::sleep_for(kPause);  // the trickle itself
      // The probe may have closed by now; without MSG_NOSIGNAL the send could raise SIGPIPE and
      // end the test process.
      if (::send(conn.get(), &request[sent], 1, MSG_NOSIGNAL) != 1) return;
    }
  });

  nativeService service(path, fakeCalls, kBound);
  const bool answered = service.probe("x.plist");
  {
    std::lock_guard<std::mutex> lock(mu);
    // Wakes a helper that still waits for the next read; otherwise the join below could take up to
    // 20 seconds.
    done = true;
    cv.notify_all();
  }
  helper.join();
  // The hook refers to locals of this test, so it must be gone before they are.
  base::SetWaitHook(nullptr);
  EXPECT_FALSE(answered);
  // The probe waited through several bytes of the answer before it gave up, and not all had come.
  EXPECT_GE(sent, 2u);
  EXPECT_LT(sent, 33u);
}

}  // namespace
}  // namespace brenvik
