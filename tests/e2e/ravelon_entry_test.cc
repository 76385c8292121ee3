// The coordinator's entry as the application and packaging see it: exit codes, the build
// description line, and that invalid invocations touch nothing.
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process_runner.h"
#include "tempdir/tempdir.h"

namespace {

// Runs the coordinator binary as a child process and checks its exit code, standard output and
// standard error exactly. One test parses the build description and compares its keys and values.
// The other two drive tables of argument lists, most of them built on a fresh user-data path plus
// the constants below. Expected codes tell apart a refused command line (64), a missing recovery
// authority (65) and a run that finds no operation (70).
const std::string kRavelon = RAVELON_BINARY;
// This id and the digest below are well formed but name no operation. That is why the bare
// argument list in ExitCodes gets as far as 70 instead of being refused with 64.
const std::string kOperation = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Maps the kernel's machine name to the spelling used in the build description: "x86_64" becomes
// "amd64" and "aarch64" becomes "arm64". Any other name gives an empty string.
std::string machineArchitecture() {
  struct utsname u {};
  EXPECT_EQ(::uname(&u), 0);
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return "";
}

TEST(RavelonEntryTest, DescribeBuild) {
  e2e::ProcessOutcome r = e2e::RunProcess(kRavelon, {"--describe-build"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Must stay ahead of the line feed check. For empty output find() returns npos and size() - 1
  // wraps around to the same value, so that check alone would pass.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line ending in a line feed: " << r.out;

  // The ordered variant keeps the keys as they were printed. The plain json type sorts them, which
  // would break both the key order comparison and the byte comparison at the end.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "schemaVersion",         "component",          "protocolVersion",          "platform",
      "architecture",          "applicationVersion", "product",                  "edition",
      "executableName",        "applicationBundleName", "applicationIdentifier", "providerBundleName",
      "providerBundleIdentifier", "developerTeamIdentifier", "helperSocketPath",  "helperDaemonLabel",
      "applicationLaunchVersion",
  };
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["component"], "ravelon");
  EXPECT_EQ(doc["protocolVersion"], 1);
  EXPECT_EQ(doc["platform"], "macos");
  EXPECT_EQ(doc["architecture"], machineArchitecture());
  EXPECT_EQ(doc["applicationLaunchVersion"], 1);
  for (const char* key : {"applicationVersion", "product", "edition", "executableName", "applicationBundleName",
                          "applicationIdentifier", "providerBundleName", "providerBundleIdentifier",
                          "developerTeamIdentifier", "helperSocketPath", "helperDaemonLabel"}) {
    SCOPED_TRACE(key);
    // Stops here for a missing or non-string value, since get<std::string>() would throw on it.
    ASSERT_TRUE(doc[key].is_string());
    EXPECT_FALSE(doc[key].get<std::string>().empty());
  }
  // Compact: re-encoding without white space gives the same bytes (the settings of this build
  // hold no characters that need escapes).
  EXPECT_EQ(doc.dump() + "\n", r.out);
}

TEST(RavelonEntryTest, ExitCodes) {
  tempdir::TempDir userData;
  // Puts the three positional arguments first, so each table row shows just the options under
  // test.
  auto op = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{userData.path(), kOperation, kDigest};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string tooLong = "/var/run/" + std::string(95, 'a') + ".sock";  // 104 bytes
  // The socket rows mark the edges of the accepted path form: "/var/run/x.socket" is refused with
  // 64, while "/var/run/.sock" passes the argument check and fails later with 65.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--describe-build", "x"}, 64, ""},
      {{}, 64, ""},
      {{userData.path(), kOperation}, 64, ""},
      {op({"--readiness-fd", "3", "x"}), 64, ""},
      {op({"--readiness-fd", "4"}), 64, ""},
      {op({"--resume-after-restart", "0"}), 64, ""},
      {op({"--resume-after-restart", "later"}), 64, ""},
      {op({"--readiness-stdout"}), 64, ""},
      {op({"--bogus"}), 64, ""},
      {op({"--recovery-helper-socket", "/var/run/sub/x.sock"}), 64, ""},
      {op({"--recovery-helper-socket", "/var/run/../run/x.sock"}), 64, ""},
      {op({"--recovery-helper-socket", "/var/run//x.sock"}), 64, ""},
      {op({"--recovery-helper-socket", "/var/run/x.socket"}), 64, ""},
      {op({"--recovery-helper-socket", tooLong}), 64, ""},
      {{"inspect-source"}, 64, ""},
      {{"inspect-source", "--describe-build"}, 64, ""},
      {{"inspect-operation", userData.path(), kOperation}, 64, ""},
      {op({}), 70, ""},  // no such operation
      {op({"--recovery-helper-socket", "/var/run/.sock"}), 65, ""},  // no recovery authority
  };
  for (const auto& c : cases) {
    // The rows have no names, so the argument list itself identifies a failing case.
    SCOPED_TRACE(testing::PrintToString(c.args));
    e2e::ProcessOutcome r = e2e::RunProcess(kRavelon, c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The directory is shared by all rows and must stay empty throughout, so a file left by one
    // row also fails the rows after it. The first failure is the one to look at.
    EXPECT_TRUE(std::filesystem::is_empty(userData.path())) << "the invocation created files under the user-data path";
  }
}

// The readiness pipe gets no byte unless a run took the operation: here the parent reads end of
// file, for a refused invocation as well as for a run that stopped before its runtime existed.
TEST(RavelonEntryTest, ReadinessPipeSeesEndOfFileWithoutByte) {
  tempdir::TempDir userData;
  // Descriptor 4 is refused while the arguments are read. Descriptor 3 is accepted, and the run
  // then stops because the directory holds no operation.
  const struct {
    std::vector<std::string> extra;
    int code;
  } cases[] = {
      {{"--readiness-fd", "4"}, 64},
      {{"--readiness-fd", "3"}, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    std::vector<std::string> args{userData.path(), kOperation, kDigest};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    e2e::ProcessOutcome r = e2e::RunProcess(kRavelon, args, /*withDescriptor3=*/true);
    EXPECT_EQ(r.exitCode, c.code);
    ASSERT_TRUE(r.descriptor3Reader.valid());
    // A pipe reports end of file once every write end is closed, so an empty string means that the
    // coordinator exited without writing a byte.
    EXPECT_EQ(e2e::ReadToEnd(r.descriptor3Reader.get()), "");
  }
}

}  // namespace
