/*
 * Pins down the command line of the run command at three levels: the parser, its recovery socket
 * path rule, and the exit code of the whole command. An invocation is three positional arguments,
 * optionally followed by a flag or by an option with its value. The table in Grammar shows that
 * the argument count selects the error: fewer than three or more than five is an invalid
 * invocation, a bad fourth argument alone a readiness error, and a bad pair a continuation or
 * restart error. The last test passes comparable argument lists to runWith, where the distinct
 * parse errors all become one usage code.
 */
#include "ravelon/invocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravelon/exit_codes.h"
#include "ravelon/runner.h"

namespace ravelon {
namespace {

const std::string kUserData = "/Users/someone/Library/Application Support/Zantor";
const std::string kOperation = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Puts the three positional arguments in front, so a row's argument count is three plus the
// extras: withOperation({"--readiness-fd", "3", "x"}) makes the six-argument case.
std::vector<std::string> withOperation(std::vector<std::string> extra) {
  std::vector<std::string> args{kUserData, kOperation, kDigest};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A null pointer stands for success. The loop compares the pointer before using it, so it is not
// dereferenced on rows that expect success.
const base::Error* const kNoError = nullptr;

TEST(ParseRunInvocationTest, Grammar) {
  // Rows that expect an error can stop after err, because the members behind it have defaults and
  // are not read for such rows.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    const base::Error* err;  // expected error, or kNoError
    readinessTarget readiness = readinessNone;
    // Empty means that no resume option was given, which differs from a process ID of 0: that
    // value is refused.
    std::optional<int64_t> resumePID;
    std::string recoverySocket;
    bool settle = false;
  };
  // The prefix has 9 characters and the suffix 5, so 14 fewer fill characters bring the whole path
  // exactly to the limit.
  const std::string longSocket = "/var/run/" + std::string(maximumUnixSocketPathBytes - 14, 'a') + ".sock";
  ASSERT_EQ(longSocket.size(), maximumUnixSocketPathBytes);
  // The two numeric options follow different rules. The resume value is parsed as a signed
  // decimal, so "+17" gives 17 and "007" gives 7, and it must be above zero and fit 64 bits:
  // 9223372036854775807 passes and one more fails. The descriptor is matched as text, so "03" and
  // "+3" are refused although they also denote 3.
  const Case cases[] = {
      {"normal run", withOperation({}), kNoError},
      {"settle", withOperation({"--settle-finalized-operation"}), kNoError, readinessNone, {}, "", true},
      {"readiness stdout", withOperation({"--readiness-stdout"}), kNoError, readinessWindowsStandardOutput},
      {"readiness fd 3", withOperation({"--readiness-fd", "3"}), kNoError, readinessUnixDescriptor},
      {"recovery socket", withOperation({"--recovery-helper-socket", "/var/run/x.sock"}), kNoError, readinessNone, {},
       "/var/run/x.sock"},
      {"resume", withOperation({"--resume-after-restart", "4242"}), kNoError, readinessNone, 4242},
      {"resume with plus sign", withOperation({"--resume-after-restart", "+17"}), kNoError, readinessNone, 17},
      {"resume with leading zero", withOperation({"--resume-after-restart", "007"}), kNoError, readinessNone, 7},
      {"resume at int64 max", withOperation({"--resume-after-restart", "9223372036854775807"}), kNoError,
       readinessNone, INT64_MAX},

      {"no arguments", {}, &errCoordinatorInvocationInvalid()},
      {"two arguments", {kUserData, kOperation}, &errCoordinatorInvocationInvalid()},
      {"six arguments", withOperation({"--readiness-fd", "3", "x"}), &errCoordinatorInvocationInvalid()},
      {"unknown fourth", withOperation({"--verbose"}), &errCoordinatorReadinessInvocationInvalid()},
      {"readiness fd without value", withOperation({"--readiness-fd"}), &errCoordinatorReadinessInvocationInvalid()},
      {"settle in other case", withOperation({"--SETTLE-finalized-operation"}),
       &errCoordinatorReadinessInvocationInvalid()},
      {"readiness fd 4", withOperation({"--readiness-fd", "4"}), &errCoordinatorContinuationInvocationInvalid()},
      {"readiness fd 03", withOperation({"--readiness-fd", "03"}), &errCoordinatorContinuationInvocationInvalid()},
      {"readiness fd +3", withOperation({"--readiness-fd", "+3"}), &errCoordinatorContinuationInvocationInvalid()},
      {"unknown option with value", withOperation({"--readiness", "3"}),
       &errCoordinatorContinuationInvocationInvalid()},
      {"settle with a value", withOperation({"--settle-finalized-operation", "x"}),
       &errCoordinatorContinuationInvocationInvalid()},
      {"bad recovery socket", withOperation({"--recovery-helper-socket", "/tmp/x.sock"}),
       &errCoordinatorContinuationInvocationInvalid()},
      {"resume 0", withOperation({"--resume-after-restart", "0"}), &errCoordinatorRestartProcessInvalid()},
      {"resume negative", withOperation({"--resume-after-restart", "-5"}), &errCoordinatorRestartProcessInvalid()},
      {"resume not a number", withOperation({"--resume-after-restart", "abc"}),
       &errCoordinatorRestartProcessInvalid()},
      {"resume empty", withOperation({"--resume-after-restart", ""}), &errCoordinatorRestartProcessInvalid()},
      {"resume sign only", withOperation({"--resume-after-restart", "+"}), &errCoordinatorRestartProcessInvalid()},
      {"resume two signs", withOperation({"--resume-after-restart", "+-5"}), &errCoordinatorRestartProcessInvalid()},
      {"resume over 64 bits", withOperation({"--resume-after-restart", "9223372036854775808"}),
       &errCoordinatorRestartProcessInvalid()},
      {"resume hexadecimal", withOperation({"--resume-after-restart", "0x10"}),
       &errCoordinatorRestartProcessInvalid()},
      {"resume with space", withOperation({"--resume-after-restart", " 5"}), &errCoordinatorRestartProcessInvalid()},
  };
  for (const Case& c : cases) {
    // The rows share the same assertion lines, so the row's name is what tells failures apart.
    SCOPED_TRACE(c.name);
    base::Result<runInvocation> got = parseRunInvocation(c.args);
    if (c.err != kNoError) {
      // A failed ASSERT leaves the whole test, not just this row, so error() is not read from a
      // successful result.
      ASSERT_FALSE(got.ok());
      // The identity of the error is checked here; its wording is pinned separately in ErrorTexts.
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->userDataPath, kUserData);
    EXPECT_EQ(got->reference.OperationID, kOperation);
    EXPECT_EQ(got->reference.RequestDigest, kDigest);
    // These checks run on every accepted row, so an option that also disturbed another field would
    // be caught. The --readiness-stdout row, for example, must still yield no process ID, an empty
    // socket path and no settling.
    EXPECT_EQ(got->readiness, c.readiness);
    EXPECT_EQ(got->resumePID, c.resumePID);
    EXPECT_EQ(got->recoveryHelperSocketPath, c.recoverySocket);
    EXPECT_EQ(got->settleFinalizedOperation, c.settle);
  }
}

// The parser checks how many positional arguments there are, not what they hold: an empty path, an
// operation ID that is no UUID and a short digest all come through unchanged.
TEST(ParseRunInvocationTest, OperationArgumentsAreTakenAsGiven) {
  base::Result<runInvocation> got = parseRunInvocation({"", "NOT-A-UUID", "xyz"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->userDataPath, "");
  EXPECT_EQ(got->reference.OperationID, "NOT-A-UUID");
  EXPECT_EQ(got->reference.RequestDigest, "xyz");
}

// The comparison covers the full text, so any rewording of these messages has to be made here as
// well.
TEST(ParseRunInvocationTest, ErrorTexts) {
  EXPECT_EQ(errCoordinatorInvocationInvalid().Message(), "coordinator invocation is invalid");
  EXPECT_EQ(errCoordinatorReadinessInvocationInvalid().Message(), "coordinator readiness invocation is invalid");
  EXPECT_EQ(errCoordinatorContinuationInvocationInvalid().Message(), "coordinator continuation invocation is invalid");
  EXPECT_EQ(errCoordinatorRestartProcessInvalid().Message(), "coordinator restart process is invalid");
}

// A valid path is a single name directly below /var/run/ that ends in .sock and stays within the
// length limit; even the bare name .sock passes. The text itself is judged, not the place it leads
// to, so /var/run/./x.sock and //var/run/x.sock are refused.
TEST(RecoveryHelperSocketPathTest, Rule) {
  const std::string atLimit = "/var/run/" + std::string(maximumUnixSocketPathBytes - 14, 'a') + ".sock";
  // One fill character more than atLimit, so this path is exactly one byte too long.
  const std::string overLimit = "/var/run/" + std::string(maximumUnixSocketPathBytes - 13, 'a') + ".sock";
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/var/run/x.sock", true},
      {"/var/run/.sock", true},
      {"/var/run/com.zantor.document.updater.helper.v2.sock", true},
      {atLimit, true},
      {overLimit, false},
      {"", false},
      {"var/run/x.sock", false},
      {"/var/run/sub/x.sock", false},
      {"/var/run/../run/x.sock", false},
      {"/var/run/./x.sock", false},
      {"/var/run//x.sock", false},
      {"//var/run/x.sock", false},
      {"/var/run/x.sock/", false},
      {"/var/run/x.socket", false},
      {"/var/run/sock", false},
      {"/var/run/", false},
      {"/var/run", false},
      {"/run/x.sock", false},
      {"/var/runx/x.sock", false},
      {"/tmp/x.sock", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validRecoveryHelperSocketInvocationPath(c.path), c.ok);
  }
}

// The run command refuses every invalid or unsupported invocation with the usage code before it
// opens anything (the user-data path below does not exist).
TEST(RunWithTest, UsageExitCodes) {
  const base::Clock* now = &base::DefaultClock();
  // The command is stricter than the parser: --readiness-stdout parses without error in Grammar,
  // yet running with it yields the usage code.
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, usageExitCode},
      {{kUserData, kOperation}, usageExitCode},
      {withOperation({"--readiness-fd", "3", "x"}), usageExitCode},
      {withOperation({"--readiness-fd", "4"}), usageExitCode},
      {withOperation({"--resume-after-restart", "0"}), usageExitCode},
      {withOperation({"--resume-after-restart", "pid"}), usageExitCode},
      {withOperation({"--recovery-helper-socket", "/var/run/sub/x.sock"}), usageExitCode},
      {withOperation({"--recovery-helper-socket", "/var/run/x.socket"}), usageExitCode},
      {withOperation({"--readiness-stdout"}), usageExitCode},
      {withOperation({"--unknown"}), usageExitCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(runWith(base::Context::Background(), c.args, now), c.code);
  }
  // The arguments are valid here, so the null clock alone must cause the refusal.
  EXPECT_EQ(runWith(base::Context::Background(), withOperation({}), nullptr), usageExitCode);
}

}  // namespace
}  // namespace ravelon
