#include "brenvik/service.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  for (long value : {-1L, 0L, 1L, 2L, 3L, 5L}) {
    record.status = value;
    EXPECT_EQ(service.status("x.plist"), value);
  }
  EXPECT_TRUE(service.registerService("x.plist"));
  record.registered = 0;
  EXPECT_FALSE(service.registerService("x.plist"));
  EXPECT_EQ(record.freed, 1);
  EXPECT_TRUE(service.openSettings());
  EXPECT_EQ(record.calls.back(), "openSettings");
  EXPECT_EQ(record.calls[record.calls.size() - 2], "register x.plist");
  native = nullptr;
}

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
         a.Bytes.back() = static_cast<char>(a.Bytes.back() ^ 1);
       },
       false},
      {"32 bytes then close",
       [](const std::string& nonce, helperdaemon::ProbeAnswer& a) {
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
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Kind, helperdaemon::ConnectionKind::Probe);
    EXPECT_EQ(seen[0].ProbeNonce.size(), 32u);
    (*daemon)->Stop();
  }
}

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
  EXPECT_TRUE((*daemon)->WaitFor([](const std::vector<helperdaemon::ConnectionRecord>& r) { return r[0].Ended; }));
}

}  // namespace
}  // namespace brenvik
