/*
 * Checks the launch rules from the inside out: first the two input validators, then
 * launchApplication against a fake launcher, then the role and deadline handling of the
 * controller's launch effect. The fake is steered by fakeCode and fakePid and records what it
 * receives in calls. These are globals, so a test sets them before each launch that depends on
 * them. Functions that offer no way to pass the fake are tested here only with input that is
 * refused before a launcher is called.
 */
#include "workspace/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "workspace/controller.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;

// Valid baseline values. The failing cases mostly change one of them at a time, so a wrong result
// points to a single rule.
const std::string kApp = "/Applications/Document.app";
const std::string kEndpoint = "/tmp/fenra-health-0123/health.sock";
const operation::Reference kReference{"5b0c3f8e-1d2a-4c6b-9e7f-0a1b2c3d4e5f",
                                      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};

TEST(WorkspaceLaunchInput, ApplicationRules) {
  struct Case {
    std::string name;
    std::string path;
    base::Duration timeout;
    bool valid;
  };
  // Both ends of the timeout range are tested on each side of the limit. The zero-character path
  // gives its length, 22, because building a string from the bare literal would stop at the zero
  // and leave "/Applications/Doc", which is a valid path.
  const std::vector<Case> cases = {
      {"valid", kApp, 30s, true},
      {"1 ms", kApp, 1ms, true},
      {"24 hours", kApp, 24h, true},
      {"just under 1 ms", kApp, 999'999ns, false},
      {"over 24 hours", kApp, 24h + 1ns, false},
      {"zero", kApp, 0ns, false},
      {"empty path", "", 30s, false},
      {"relative path", "Applications/Document.app", 30s, false},
      {"unclean path", "/Applications/../Applications/Document.app", 30s, false},
      {"trailing separator", kApp + "/", 30s, false},
      {"zero character", std::string("/Applications/Doc\0.app", 22), 30s, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(validApplicationLaunchInput(tc.path, tc.timeout), tc.valid);
  }
}

TEST(WorkspaceLaunchInput, UpdaterRules) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::string operation;
    std::string digest;
    bool valid;
  };
  // The endpoint limit is tested at 512 and 513 bytes. Dropping the first character of the digest
  // leaves 63 digits, all still valid hex, so only the length is wrong.
  const std::vector<Case> cases = {
      {"valid", kEndpoint, kReference.OperationID, kReference.RequestDigest, true},
      {"512-byte endpoint", std::string(512, 'e'), kReference.OperationID, kReference.RequestDigest, true},
      {"513-byte endpoint", std::string(513, 'e'), kReference.OperationID, kReference.RequestDigest, false},
      {"empty endpoint", "", kReference.OperationID, kReference.RequestDigest, false},
      {"endpoint with a zero", std::string("/tmp/a\0b", 8), kReference.OperationID, kReference.RequestDigest, false},
      {"upper-case operation", kEndpoint, "5B0C3F8E-1D2A-4C6B-9E7F-0A1B2C3D4E5F", kReference.RequestDigest, false},
      {"short digest", kEndpoint, kReference.OperationID, kReference.RequestDigest.substr(1), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(validUpdaterLaunchInput(kApp, tc.endpoint, tc.operation, tc.digest, 30s), tc.valid);
  }
  // The updater rules include the application rules, so a bad path fails even when the three
  // updater values are good.
  EXPECT_FALSE(validUpdaterLaunchInput("relative.app", kEndpoint, kReference.OperationID, kReference.RequestDigest, 30s));
}

// What the fake native launcher was called with.
struct nativeCall {
  std::string path;
  std::optional<std::string> endpoint;
  std::optional<std::string> operation;
  std::optional<std::string> digest;
  int64_t timeout_ms = 0;
};
// Shared by the tests below. The fake has to be a plain function to fit nativeLaunchFunction, so
// it cannot capture local state and uses these globals instead.
std::vector<nativeCall> calls;
int fakeCode = 0;
int fakePid = 0;

int fakeNative(const char* path, const char* endpoint, const char* operation, const char* digest, int64_t timeout_ms,
               int* pid) {
  // Copies the text, because the pointers belong to launchApplication and are gone once it
  // returns, and keeps null apart from an empty string.
  const auto text = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  calls.push_back({path, text(endpoint), text(operation), text(digest), timeout_ms});
  // The pid is written only on success, so a non-zero code leaves the caller's initial value in
  // place.
  if (fakeCode == 0) *pid = fakePid;
  return fakeCode;
}

TEST(WorkspaceLaunchApplication, ConvertsArgumentsAndRoundsTheTimeoutUp) {
  struct Case {
    std::string name;
    base::Duration timeout;
    int64_t want_ms;
  };
  // One nanosecond over a millisecond already costs a whole further one: 1'000'001 + 999'999 is
  // 2'000'000, which divides to 2. Exact values such as 30 s must come through unchanged.
  const std::vector<Case> cases = {
      {"1 ms + 1 ns", 1ms + 1ns, 2},
      {"1 ms", 1ms, 1},
      {"30 s", 30s, 30000},
      {"1.5 ms", 1500us, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    calls.clear();
    fakeCode = 0;
    fakePid = 812;
    auto pid = launchApplication(kApp, kEndpoint, kReference, tc.timeout, fakeNative);
    ASSERT_TRUE(pid.ok()) << pid.error().Message();
    EXPECT_EQ(*pid, 812);
    // Stops the test here if the launcher was not called, since the lines below index the first
    // record.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout_ms, tc.want_ms);
    EXPECT_EQ(calls[0].path, kApp);
    EXPECT_EQ(calls[0].endpoint, kEndpoint);
    EXPECT_EQ(calls[0].operation, kReference.OperationID);
    EXPECT_EQ(calls[0].digest, kReference.RequestDigest);
  }

  // The fake still returns code 0 and pid 812 from the loop above; only the recorded calls need
  // clearing.
  calls.clear();
  auto lkg = launchApplication(kApp, std::nullopt, std::nullopt, 30s, fakeNative);
  ASSERT_TRUE(lkg.ok());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].endpoint || calls[0].operation || calls[0].digest) << "no updater texts without an endpoint";
}

TEST(WorkspaceLaunchApplication, EveryFailureIsTheOneRejection) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> endpoint;
    std::optional<operation::Reference> reference;
    base::Duration timeout;
    int code;
    int pid;
    // Whether the launcher should be called at all. Invalid input must be refused before it, not
    // merely reported as an error afterwards.
    bool reaches_native;
  };
  // The cases with invalid input set code 0 and pid 5, so the fake would report success if a check
  // were skipped and the test would then fail. Code 0 with pid 0 covers the opposite: the call
  // itself succeeds but names no process.
  const std::vector<Case> cases = {
      {"native code 6", kApp, std::nullopt, std::nullopt, 30s, 6, 0, true},
      {"native code 4", kApp, kEndpoint, kReference, 30s, 4, 0, true},
      {"code 0 without a pid", kApp, std::nullopt, std::nullopt, 30s, 0, 0, true},
      {"relative path", "Document.app", std::nullopt, std::nullopt, 30s, 0, 5, false},
      {"timeout below 1 ms", kApp, std::nullopt, std::nullopt, 999'999ns, 0, 5, false},
      {"endpoint without reference", kApp, kEndpoint, std::nullopt, 30s, 0, 5, false},
      {"reference without endpoint", kApp, std::nullopt, kReference, 30s, 0, 5, false},
      {"invalid digest", kApp, kEndpoint, operation::Reference{kReference.OperationID, "xyz"}, 30s, 0, 5, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    calls.clear();
    fakeCode = tc.code;
    fakePid = tc.pid;
    // Only a view of the case's own string, which outlives the call.
    std::optional<std::string_view> endpoint;
    if (tc.endpoint) endpoint = *tc.endpoint;
    auto pid = launchApplication(tc.path, endpoint, tc.reference, tc.timeout, fakeNative);
    ASSERT_FALSE(pid.ok());
    EXPECT_TRUE(base::Is(pid.error(), errLaunchRejected()));
    EXPECT_EQ(calls.size(), tc.reaches_native ? 1u : 0u);
  }
  // This entry point takes no launcher argument and would use the native one, so the empty
  // endpoint matters: it is refused before that point.
  auto updater = LaunchUpdaterApplication(kApp, "", kReference.OperationID, kReference.RequestDigest, 30s);
  ASSERT_FALSE(updater.ok());
  EXPECT_TRUE(base::Is(updater.error(), errLaunchRejected()));
}

TEST(WorkspaceLaunchEffect, RefusesWithoutTimeOrWithAMismatchedRole) {
  // Each use makes a new context whose 30 seconds start when it is created.
  const auto bounded = [] { return base::WithTimeout(base::Context::Background(), 30s); };
  struct Case {
    std::string name;
    base::Context ctx;
    std::string role;
    std::string endpoint;
  };
  // The first two cases fail on time and the last two on the role, which is why the latter need a
  // context with time left. The effect would call the native launcher for a fitting role, so every
  // case here has to be refused earlier.
  const std::vector<Case> cases = {
      {"no deadline", base::Context::Background(), "lkg", ""},
      {"deadline passed", base::WithTimeout(base::Context::Background(), -1ms), "lkg", ""},
      {"lkg with an endpoint", bounded(), "lkg", kEndpoint},
      {"unknown role", bounded(), "helper", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pid = defaultMacosWorkspaceLaunch(tc.ctx, tc.role, kApp, tc.endpoint, kReference);
    ASSERT_FALSE(pid.ok());
    EXPECT_TRUE(base::Is(pid.error(), errMacosWorkspaceLaunchAmbiguous()));
  }
  auto timeout = macosWorkspaceLaunchTimeout(base::WithTimeout(base::Context::Background(), -1ms));
  ASSERT_FALSE(timeout.ok());
  // The loop matched the ambiguous launch error for a passed deadline; this checks the other half
  // of the joined error.
  EXPECT_TRUE(base::Is(timeout.error(), base::ErrDeadlineExceeded()));
  auto left = macosWorkspaceLaunchTimeout(bounded());
  ASSERT_TRUE(left.ok());
  // Some time has passed since the context was made, so the remainder is checked as a range and
  // not as exactly 30 s.
  EXPECT_GT(*left, 1ms);
  EXPECT_LE(*left, 30s);
}

}  // namespace
}  // namespace workspace
