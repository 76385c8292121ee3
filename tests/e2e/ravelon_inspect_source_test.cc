// `ravelon inspect-source` as the application runs it: as an unprivileged user, with hints about
// real processes, reading the source application from standard output.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "process_runner.h"
#include "testchild/testchild.h"

namespace {

// Checks the inspection output byte for byte against values that the test works out itself from
// procfs. Sleeping child processes are started, their start times are read, and the results go
// through hint() and request() into a JSON document. That document is passed as a base64url
// argument to the coordinator, which inspectAs() runs under an unused uid. Processes must be
// observed while they still exist, because a reaped one has no procfs entry.
const std::string kRavelon = RAVELON_BINARY;

// Reads through the stream buffer to the end, because procfs files report a size of zero. A file
// that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Start time of a process after boot, in clock ticks, read from procfs by the test itself.
uint64_t startTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold spaces or parentheses, so parsing starts after
  // the last ')'. Skipping two characters lands on field 3, the process state.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Reads fields 3 to 22, each overwriting the last, which leaves field 22, the start time.
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

uint64_t bootTime() {
  std::istringstream lines(readFile("/proc/stat"));
  std::string key;
  uint64_t value = 0;
  while (lines >> key) {
    if (key == "btime") {
      lines >> value;
      return value;
    }
    // Drops the rest of the line, with key as scratch space, so that the next read gets the first
    // word of the following line.
    std::getline(lines, key);
  }
  return 0;
}

struct Observed {
  std::string identity;
  double creationMillis = 0;
};

// With 100 ticks per second, 12345 ticks give 123 seconds and 450000 microseconds, so the identity
// is "linux:123:450000". Added to a boot time of 1700000000, they give a creation time of
// 1700000123450 milliseconds.
Observed observe(pid_t pid) {
  const uint64_t hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  const uint64_t ticks = startTicks(pid);
  const uint64_t seconds = ticks / hz;
  const uint64_t micros = (ticks % hz) * 1000000 / hz;
  char micro_text[8];
  // The padding matters for small fractions: 5 ticks at 100 per second are 50000 microseconds and
  // must read "050000". The value stays below 1000000, so six digits and the terminator fit the
  // buffer.
  std::snprintf(micro_text, sizeof micro_text, "%06llu", static_cast<unsigned long long>(micros));
  Observed o;
  o.identity = "linux:" + std::to_string(seconds) + ":" + micro_text;
  o.creationMillis = static_cast<double>((bootTime() + seconds) * 1000000 + micros) / 1000.0;
  return o;
}

// Seventeen significant digits bring a double back unchanged. The default of six would turn
// 1700000123450 into 1.7e+12 and the creation time would no longer match.
std::string number(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  return out.str();
}

// The two null members have to be written out: a request without "sandboxed" is refused, as
// RefusalsAndFailures shows.
std::string hint(pid_t pid, double created, const std::string& type = "Browser") {
  return R"({"pid":)" + std::to_string(pid) + R"(,"type":")" + type + R"(","creationTime":)" + number(created) +
         R"(,"sandboxed":null,"integrityLevel":null})";
}

// Takes finished JSON objects, such as hint() returns, and inserts them without escaping. No
// related processes give an empty array.
std::string request(const std::string& main, const std::vector<std::string>& related) {
  std::string list;
  for (const std::string& r : related) list += (list.empty() ? "" : ",") + r;
  return R"({"schemaVersion":1,"mainProcess":)" + main + R"(,"relatedProcesses":[)" + list + "]}";
}

e2e::ProcessOutcome inspectAs(uid_t uid, const std::vector<std::string>& args) {
  // setpriv replaces itself with the coordinator, so the outcome carries the coordinator's own
  // exit code. The "--" keeps setpriv from reading the coordinator's arguments as its own options.
  std::vector<std::string> all = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--clear-groups", "--", kRavelon, "inspect-source"};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::RunProcess("/usr/bin/setpriv", all);
}

class InspectSourceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the coordinator as another user; needs root";
    user_ = e2e::UnusedUser();
    // Uid 0 would make every run a superuser run, which the coordinator refuses.
    ASSERT_NE(user_, 0u);
  }
  uid_t user_ = 0;
};

TEST_F(InspectSourceE2ETest, PrintsTheSourceApplication) {
  const testchild::Options asUser{.uid = user_, .gid = user_};
  auto main = testchild::SpawnSleeper(asUser);
  auto helper = testchild::SpawnSleeper(asUser);
  auto renamed = testchild::SpawnSleeper(asUser);
  auto exited = testchild::SpawnSleeper(asUser);
  ASSERT_TRUE(main.ok() && helper.ok() && renamed.ok() && exited.ok());
  const Observed m = observe(main->pid());
  const Observed h = observe(helper->pid());
  const Observed r = observe(renamed->pid());
  // Has to come before the process is killed and reaped, after which its start time can no longer
  // be read.
  const Observed x = observe(exited->pid());
  const pid_t gone = exited->pid();
  exited->KillAndReap();

  // The helper's hint is exact, the second process is gone, and the third hint is one millisecond
  // off.
  const std::string doc = request(hint(main->pid(), m.creationMillis),
                                  {hint(helper->pid(), h.creationMillis, "GPU"), hint(gone, x.creationMillis, "Utility"),
                                   hint(renamed->pid(), r.creationMillis + 1, "Tab")});
  e2e::ProcessOutcome out = inspectAs(user_, {"v1", base::EncodeBase64URL(doc)});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  // Only the helper is listed. A related process that cannot be confirmed is left out and the exit
  // code stays 0.
  EXPECT_EQ(out.out, R"({"principal":{"kind":"posix","uid":)" + std::to_string(user_) +
                         R"(},"mainProcess":{"pid":)" + std::to_string(main->pid()) + R"(,"startIdentity":")" +
                         m.identity + R"("},"relatedProcesses":[{"pid":)" + std::to_string(helper->pid()) +
                         R"(,"startIdentity":")" + h.identity + "\"}]}\n");
  // One line for each process left out, in the order of the request.
  EXPECT_EQ(out.err, "capture updater source application: stage=related.capture pid=" + std::to_string(gone) +
                         " reason=notFound\n"
                         "capture updater source application: stage=related.creationTime pid=" +
                         std::to_string(renamed->pid()) + " reason=creationTimeMismatch\n");
}

TEST_F(InspectSourceE2ETest, RefusalsAndFailures) {
  auto main = testchild::SpawnSleeper({.uid = user_, .gid = user_});
  ASSERT_TRUE(main.ok());
  const Observed m = observe(main->pid());
  const std::string valid = request(hint(main->pid(), m.creationMillis), {});
  // Trailing white space until the encoding needs padding, then the padding.
  std::string json = valid;
  while (base::EncodeBase64URL(json).size() % 4 == 0) json += " ";
  // Unpadded base64 needs padding only when the input length is not a multiple of three. For
  // example, 150 bytes encode to 200 characters, and one added space makes 202, which takes two
  // "=".
  std::string padded = base::EncodeBase64URL(json);
  while (padded.size() % 4 != 0) padded += "=";
  const std::string noSandboxed = R"({"schemaVersion":1,"mainProcess":{"pid":)" + std::to_string(main->pid()) +
                                  R"(,"type":"Browser","creationTime":5,"integrityLevel":null},"relatedProcesses":[]})";
  // All of these are refused silently with 64. That sets them apart from a well-formed request
  // whose main process cannot be captured, which ends with 70 and a line on standard error.
  const struct {
    const char* name;
    std::vector<std::string> args;
  } refused[] = {
      {"padded", {"v1", padded}},
      {"standard alphabet", {"v1", "+/+/" + base::EncodeBase64URL(valid).substr(4)}},
      {"other version", {"v2", base::EncodeBase64URL(valid)}},
      {"sandboxed missing", {"v1", base::EncodeBase64URL(noSandboxed)}},
      {"related is main", {"v1", base::EncodeBase64URL(request(hint(main->pid(), 5), {hint(main->pid(), 5)}))}},
      {"integrity system",
       {"v1", base::EncodeBase64URL(R"({"schemaVersion":1,"mainProcess":{"pid":5,"type":"GPU","creationTime":5,"sandboxed":null,"integrityLevel":"system"},"relatedProcesses":[]})")}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    e2e::ProcessOutcome out = inspectAs(user_, c.args);
    EXPECT_EQ(out.exitCode, 64);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
  }

  // A main process that cannot exist (beyond any pid the kernel hands out).
  e2e::ProcessOutcome out = inspectAs(user_, {"v1", base::EncodeBase64URL(request(hint(2147483647, 5), {}))});
  EXPECT_EQ(out.exitCode, 70);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "capture updater source application: stage=main.capture pid=2147483647 reason=notFound\n");

  // The coordinator never acts for the superuser.
  out = e2e::RunProcess(kRavelon, {"inspect-source", "v1", base::EncodeBase64URL(valid)});
  EXPECT_EQ(out.exitCode, 70);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "capture updater source application: stage=principal pid=0 reason=captureFailed\n");
}

}  // namespace
