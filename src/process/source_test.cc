/*
 * Checks how a running application is turned into a snapshot of its main and related processes.
 * Hint lists go through the validator and the public entry, the capture runs with injected
 * functions that fail in chosen ways by pid, start identities are compared with reported creation
 * times, and real children are captured at the end. The rule behind the captures is that a bad
 * related process is dropped with a diagnostic, while a bad principal or main process ends the
 * capture with an error that carries one.
 */
#include "process/source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "native/fenra_native.h"
#include "testchild/testchild.h"

namespace process {
namespace {

// The default time has a half millisecond, so plain cases also cover fractional times.
SourceProcessHint hint(int64_t pid, double created = 1700000000000.5) {
  return SourceProcessHint{pid, "Browser", created, std::nullopt, std::nullopt};
}

TEST(SourceHintsTest, Validity) {
  struct Case {
    const char* name;
    SourceProcessHint main;
    std::vector<SourceProcessHint> related;
    bool valid;
  };
  // Starts from a hint with pid 200 and applies one change, so a case names just what it alters.
  // Cases with several related hints must also set the pid, since a repeated one is refused.
  auto with = [](auto change) {
    SourceProcessHint h = hint(200);
    change(h);
    return h;
  };
  std::vector<SourceProcessHint> many;
  // The pids run from 1000 to 1128, distinct from each other and from main pid 1, so the count
  // alone decides: 129 is refused and the first 128 are accepted.
  for (int i = 0; i < 129; ++i) many.push_back(hint(1000 + i));
  const std::vector<SourceProcessHint> limit(many.begin(), many.begin() + 128);
  const double inf = std::numeric_limits<double>::infinity();
  // The creation cases fix the range: finite, above 0 and at most 2^53-1. 9007199254740991.0
  // passes, the next integer fails, and 1.5 passes because whole milliseconds are not required.
  // Pids run from 1 to 2147483647, and no pid may occur twice, whether within the related list or
  // between it and the main hint.
  const std::vector<Case> cases = {
      {"plain", hint(1), {hint(2)}, true},
      {"every type", hint(1),
       {with([](auto& h) { h.PID = 2, h.Type = "GPU"; }), with([](auto& h) { h.PID = 3, h.Type = "Tab"; }),
        with([](auto& h) { h.PID = 4, h.Type = "Zygote"; }), with([](auto& h) { h.PID = 5, h.Type = "Utility"; }),
        with([](auto& h) { h.PID = 6, h.Type = "Unknown"; }), with([](auto& h) { h.PID = 7, h.Type = "Pepper Plugin"; }),
        with([](auto& h) { h.PID = 8, h.Type = "Sandbox helper"; }),
        with([](auto& h) { h.PID = 9, h.Type = "Pepper Plugin Broker"; })},
       true},
      {"lower-case type", hint(1), {with([](auto& h) { h.Type = "browser"; })}, false},
      {"unknown type", with([](auto& h) { h.Type = "Renderer"; }), {}, false},
      {"creation 0", hint(1, 0), {}, false},
      {"creation negative", hint(1), {hint(2, -5)}, false},
      {"creation infinite", hint(1, inf), {}, false},
      {"creation NaN", hint(1, std::nan("")), {}, false},
      {"creation 2^53", hint(1, 9007199254740992.0), {}, false},
      {"creation 2^53-1", hint(1, 9007199254740991.0), {}, true},
      {"creation 1.5", hint(1, 1.5), {}, true},
      {"integrity system", with([](auto& h) { h.IntegrityLevel = "system"; }), {}, false},
      {"integrity low, sandboxed", with([](auto& h) { h.IntegrityLevel = "low", h.Sandboxed = true; }), {}, true},
      {"integrity untrusted", with([](auto& h) { h.IntegrityLevel = "untrusted"; }), {}, true},
      {"129 related", hint(1), many, false},
      {"128 related", hint(1), limit, true},
      {"related equals main", hint(1), {hint(2), hint(1)}, false},
      {"related repeated", hint(1), {hint(2), hint(2)}, false},
      {"pid 0", hint(0), {}, false},
      {"pid too large", hint(1), {hint(2147483648)}, false},
      {"pid at the limit", hint(2147483647), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validSourceProcessHints(c.main, c.related), c.valid);
    // Refused hints are also passed to the public entry, which must refuse them too. Accepted ones
    // are not, since their made-up pids need not belong to a running process.
    if (!c.valid) {
      auto got = CaptureSourceApplicationFromHints(c.main, c.related);
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), errInvalidSourceApplication()));
    }
  }
}

// Searches the error chain, so a wrapped capture error is found too, and gives null when there is
// none. The pointer leads into the error's own node, so it may be used only while some Error still
// holds that node.
const SourceCaptureDiagnostic* diagnosticOf(const base::Error& err) {
  const auto* e = base::As<sourceCaptureError>(err);
  return e ? &e->diagnostic() : nullptr;
}

TEST(SourceCaptureTest, InjectedCaptures) {
  const protocol::SourcePrincipal user{"posix", 501u, ""};
  const base::Error boom = base::NewError("boom");
  sourcePrincipalCapture principal = [&] { return base::Result<protocol::SourcePrincipal>(user); };
  // pid 1..: 10 main, 11 fine, 12 gone, 13 creation mismatch, 14 verifier fails, 15 wrong pid,
  // 16 detailed failure.
  sourceProcessCapture capture = [&](int64_t pid) -> base::Result<ProcessSnapshot> {
    switch (pid) {
      // Wrapped under another text, so it is not ErrNotFound itself; the reason notFound expected
      // below needs a search of the error chain.
      case 12: return base::WithCause("updater process not found: pid 12", ErrNotFound());
      case 15: return ProcessSnapshot{99, "linux:1:000000"};
      // A detailed failure brings its own stage, reason and system code. Stage open comes out as
      // related.open or main.open, depending on the role of the process, while GetProcessTimes for
      // pid 17 keeps its name.
      case 16: return base::Error(std::make_shared<snapshotCaptureError>("open", "accessDenied", 5u, boom));
      case 17: return base::Error(std::make_shared<snapshotCaptureError>("GetProcessTimes", "captureFailed", 6u, boom));
      default: return ProcessSnapshot{pid, "linux:" + std::to_string(pid) + ":000000"};
    }
  };
  sourceRelatedProcessVerifier verifier = [&](const ProcessSnapshot& s) -> base::Result<bool> {
    // False and an error are kept apart: 13 must give creationTimeMismatch and 14 captureFailed,
    // both at stage related.creationTime.
    if (s.PID == 13) return false;
    if (s.PID == 14) return boom;
    return true;
  };

  // The good pids 11 and 18 stand among failing ones, with 18 last, so the test also shows that a
  // failure does not stop the loop.
  auto got = captureSourceApplication(10, {16, 11, 12, 13, 14, 15, 17, 18}, principal, capture, verifier);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Application.Principal, user);
  EXPECT_EQ(got->Application.MainProcess, (ProcessSnapshot{10, "linux:10:000000"}));
  ASSERT_TRUE(got->Application.RelatedProcesses.has_value());
  EXPECT_EQ(*got->Application.RelatedProcesses,
            (std::vector<ProcessSnapshot>{{11, "linux:11:000000"}, {18, "linux:18:000000"}}));
  // Eight pids go in, two are kept, and the other six leave one diagnostic each, in input order.
  // The last number is the system code, 0 where the failure gave none.
  const std::vector<SourceCaptureDiagnostic> want = {
      {"related.open", 16, "accessDenied", 5},
      {"related.capture", 12, "notFound", 0},
      {"related.creationTime", 13, "creationTimeMismatch", 0},
      {"related.creationTime", 14, "captureFailed", 0},
      {"related.capture", 15, "captureFailed", 0},
      {"GetProcessTimes", 17, "captureFailed", 6},
  };
  EXPECT_EQ(got->Diagnostics, want);

  // Without related processes the list is empty, not absent; without a verifier all pass.
  got = captureSourceApplication(10, {}, principal, capture, nullptr);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->Application.RelatedProcesses.has_value());
  EXPECT_TRUE(got->Application.RelatedProcesses->empty());
  // The verifier above rejects pid 13, so keeping it here shows that a null verifier skips that
  // check.
  got = captureSourceApplication(10, {13}, principal, capture, nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Application.RelatedProcesses->size(), 1u);

  // Failures that end the capture.
  struct Case {
    const char* name;
    int64_t main;
    sourcePrincipalCapture principal;
    SourceCaptureDiagnostic want;
    std::string text;
  };
  // Related pid 11 is good in each case, so the failure comes from the principal or the main
  // process. The principal has no pid: its diagnostic holds 0 and the text leaves pid= out. The
  // code 5 of the detailed failure is in the diagnostic but not in the text.
  const std::vector<Case> failures = {
      {"principal", 10, [&]() -> base::Result<protocol::SourcePrincipal> { return errInvalidCurrentUser(); },
       {"principal", 0, "captureFailed", 0}, "source capture failed: stage=principal reason=captureFailed"},
      {"main gone", 12, principal, {"main.capture", 12, "notFound", 0},
       "source capture failed: stage=main.capture pid=12 reason=notFound"},
      {"main is another pid", 15, principal, {"main.capture", 15, "captureFailed", 0},
       "source capture failed: stage=main.capture pid=15 reason=captureFailed"},
      {"main detailed", 16, principal, {"main.open", 16, "accessDenied", 5},
       "source capture failed: stage=main.open pid=16 reason=accessDenied"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    got = captureSourceApplication(c.main, {11}, c.principal, capture, verifier);
    ASSERT_FALSE(got.ok());
    const SourceCaptureDiagnostic* d = diagnosticOf(got.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, c.want);
    EXPECT_EQ(got.error().Message(), c.text);
  }
  got = captureSourceApplication(12, {}, principal, capture, verifier);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound())) << "unwraps to its cause";
  // Pid 15 is answered with a snapshot of pid 99, which counts as an invalid snapshot even though
  // the capture function reported success.
  got = captureSourceApplication(15, {}, principal, capture, verifier);
  EXPECT_TRUE(base::Is(got.error(), errInvalidSnapshot()));

  // Refused before anything is captured.
  int calls = 0;
  sourcePrincipalCapture counting = [&] {
    ++calls;
    return base::Result<protocol::SourcePrincipal>(user);
  };
  for (const auto& pids : std::vector<std::vector<int64_t>>{{10}, {11, 11}, {0}, {2147483648}}) {
    EXPECT_TRUE(base::Is(captureSourceApplication(10, pids, counting, capture, verifier).error(),
                         errInvalidSourceApplication()));
  }
  EXPECT_TRUE(base::Is(captureSourceApplication(0, {}, counting, capture, verifier).error(), errInvalidSourceApplication()));
  EXPECT_TRUE(base::Is(captureSourceApplication(10, {}, nullptr, capture, verifier).error(), errInvalidSourceApplication()));
  EXPECT_TRUE(base::Is(captureSourceApplication(10, {}, counting, nullptr, verifier).error(), errInvalidSourceApplication()));
  // The counter stays at 0 because arguments are checked before the principal is captured, even
  // when the null argument is the process capture.
  EXPECT_EQ(calls, 0);
}

TEST(SourceCreationTimeTest, ExactMatchAndIdentityErrors) {
  struct Case {
    const char* name;
    std::string identity;
    uint64_t boot;
    double expected;
    bool ok;
    bool match;
  };
  // An identity holds seconds and microseconds, and the boot time is added to the seconds: 5 s
  // 250000 us after boot second 1700000000 is 1700000005250.0 ms. At this size neighbouring
  // doubles lie about 0.00024 ms apart, so a step of 0.001 ms still shows. The largest case makes
  // 9223372036854775807 us, the top of int64_t.
  const std::vector<Case> cases = {
      {"exact", "linux:1700000000:000123", 0, 1700000000000.123, true, true},
      {"one microsecond later", "linux:1700000000:000123", 0, 1700000000000.124, true, false},
      {"rounded", "linux:1700000000:000123", 0, 1700000000000.12, true, false},
      {"boot offset", "linux:5:250000", 1700000000, 1700000005250.0, true, true},
      {"boot offset missing", "linux:5:250000", 1700000000, 5250.0, true, false},
      {"largest", "linux:9223372036854:775807", 0, 9223372036854775.807, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = matchesSourceProcessCreationTime({1, c.identity}, c.expected,
                                                [&] { return base::Result<uint64_t>(c.boot); });
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.match);
  }

  struct Bad {
    std::string identity;
    uint64_t boot;
    std::string text;
  };
  // The overflow cases pass that top by one microsecond, by adding the boot seconds, and by a
  // seconds value that would wrap to 0 in 64 bits when 1 is added. Texts are compared whole, so
  // rewording a message breaks its case.
  const std::vector<Bad> bad = {
      {"darwin:1:000000", 0, "Darwin process start identity is invalid"},
      {"linux:1", 0, "Darwin process start identity is invalid"},
      {"linux:1:000000:1", 0, "Darwin process start identity is invalid"},
      {"linux:x:000000", 0, "parse Darwin process start seconds: parsing \"x\": invalid unsigned decimal"},
      {"linux:-1:000000", 0, "parse Darwin process start seconds: parsing \"-1\": invalid unsigned decimal"},
      {"linux:1:1000000", 0, "parse Darwin process start microseconds"},
      {"linux:1:", 0, "parse Darwin process start microseconds"},
      {"linux:9223372036854:775808", 0, "Darwin process creation time overflows"},
      {"linux:1:000000", 9223372036854, "Darwin process creation time overflows"},
      {"linux:18446744073709551615:000000", 1, "Darwin process creation time overflows"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.identity);
    auto got = matchesSourceProcessCreationTime({1, b.identity}, 1.0, [&] { return base::Result<uint64_t>(b.boot); });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), b.text);
  }
  const base::Error unreadable = base::NewError("unreadable");
  auto got = matchesSourceProcessCreationTime({1, "linux:1:000000"}, 1.0, [&] { return base::Result<uint64_t>(unreadable); });
  EXPECT_TRUE(base::Is(got.error(), unreadable));
}

// The creation time an application would report for a process: boot time plus start time.
double creationMillis(pid_t pid) {
  uint64_t boot = 0, s = 0, us = 0;
  EXPECT_EQ(FenraReadBootTime(&boot), 0);
  EXPECT_EQ(FenraReadProcessStartTime(pid, &s, &us), 0);
  // Sums in whole microseconds before dividing, so rounding happens just once: present-day sums
  // are near 1.7e15, below 2^53, and convert to double exactly. The matcher allows no tolerance,
  // so the value has to come out the same on both sides.
  return static_cast<double>((boot + s) * 1000000 + us) / 1000.0;
}

TEST(SourceCaptureTest, RealProcesses) {
  auto main = testchild::SpawnSleeper();
  auto helper = testchild::SpawnSleeper();
  auto mismatched = testchild::SpawnSleeper();
  auto exited = testchild::SpawnSleeper();
  ASSERT_TRUE(main.ok() && helper.ok() && mismatched.ok() && exited.ok());
  // Hints are built while all four children run, since a start time cannot be read once a process
  // is reaped. The added 10 ms makes one hint wrong on purpose.
  const std::vector<SourceProcessHint> related = {
      hint(exited->pid(), creationMillis(exited->pid())),
      hint(helper->pid(), creationMillis(helper->pid())),
      hint(mismatched->pid(), creationMillis(mismatched->pid()) + 10),
  };
  const pid_t gone_pid = exited->pid();
  exited->KillAndReap();

  const protocol::SourcePrincipal user{"posix", 501u, ""};
  auto principal = [&] { return base::Result<protocol::SourcePrincipal>(user); };
  auto capture = [](int64_t pid) { return Capture(pid); };
  std::vector<int64_t> pids;
  for (const auto& h : related) pids.push_back(h.PID);

  auto got = captureSourceApplication(main->pid(), pids, principal, capture, sourceHintVerifier(related));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Application.MainProcess, *Capture(main->pid()));
  EXPECT_EQ(*got->Application.RelatedProcesses, std::vector<ProcessSnapshot>{*Capture(helper->pid())});
  const std::vector<SourceCaptureDiagnostic> want = {
      {"related.capture", gone_pid, "notFound", 0},
      {"related.creationTime", mismatched->pid(), "creationTimeMismatch", 0},
  };
  EXPECT_EQ(got->Diagnostics, want);

  // The main process gone ends the capture.
  const pid_t main_pid = main->pid();
  main->KillAndReap();
  got = captureSourceApplication(main_pid, pids, principal, capture, sourceHintVerifier(related));
  ASSERT_FALSE(got.ok());
  const SourceCaptureDiagnostic* d = diagnosticOf(got.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d, (SourceCaptureDiagnostic{"main.capture", main_pid, "notFound", 0}));

  // The public entry takes the principal from the effective user, which must not be root.
  got = CaptureSourceApplicationFromHints(hint(helper->pid()), {});
  if (::geteuid() == 0) {
    ASSERT_FALSE(got.ok());
    d = diagnosticOf(got.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, (SourceCaptureDiagnostic{"principal", 0, "captureFailed", 0}));
  } else {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Application.Principal.UID, ::geteuid());
  }
}

}  // namespace
}  // namespace process
