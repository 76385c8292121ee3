/*
 * Drives the wait step first through a script of prepared answers, then with real child processes.
 * The scripted tests check which processes are waited for and terminated, with which budgets, and
 * how each mix of answers turns into a result or an error. Separate tests cover parallel
 * termination, the deadline and end of the pass context, and cancellation of the run. The last
 * test lets real sleepers go through the full path, so it lasts at least as long as the grace
 * period.
 */
#include "ravelon/process_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "process/process.h"
#include "testchild/testchild.h"

namespace ravelon {
namespace {

using std::chrono::seconds;

// The text field is derived from the pid, so snap(10) carries "linux:10:000000"; these snapshots
// go only to scripted functions, never to real process calls.
protocol::ProcessSnapshot snap(int64_t pid) { return {pid, "linux:" + std::to_string(pid) + ":000000"}; }

// Keeps an absent related list distinct from an empty one, so that both forms can be tested.
protocol::OperationRequestDocument requestWith(protocol::ProcessSnapshot main,
                                               std::optional<std::vector<protocol::ProcessSnapshot>> related) {
  protocol::OperationRequestDocument doc;
  doc.Request.SourceApplication.Principal = {"posix", 501u, ""};
  doc.Request.SourceApplication.MainProcess = std::move(main);
  doc.Request.SourceApplication.RelatedProcesses = std::move(related);
  return doc;
}

protocol::OperationStateDocument stateIn(std::string_view phase) {
  protocol::OperationStateDocument state;
  state.Phase = std::string(phase);
  return state;
}

// Records the waits and terminations asked for and answers from a script.
struct Script {
  // The first entry answers the main wait and the second the grace wait; an empty error means the
  // processes exited in time.
  std::vector<base::Error> wait_answers;  // by call
  // Keyed by pid; a pid without an entry terminates successfully.
  std::map<int64_t, base::Error> terminate_answers;
  std::vector<std::pair<std::vector<int64_t>, base::Duration>> waits;
  // Guards the termination record and the answer map, which several task threads use at once. The
  // waits need no lock because they run on the calling thread.
  std::mutex mu;
  std::vector<std::pair<int64_t, base::Duration>> terminations;

  // The returned function keeps a pointer to this script, so the script must outlive it.
  waitForProcessExit wait() {
    return [this](const base::Context&, const std::vector<protocol::ProcessSnapshot>& s, base::Duration d) {
      std::vector<int64_t> pids;
      for (const auto& p : s) pids.push_back(p.PID);
      waits.emplace_back(pids, d);
      // The call is recorded first, so the size is its 1-based number. With two answers, the
      // second call sees size 2 and takes index 1; a third would see size 3 and succeed with an
      // empty error.
      return waits.size() <= wait_answers.size() ? wait_answers[waits.size() - 1] : base::Error();
    };
  }
  terminateProcess terminate() {
    return [this](const base::Context&, const protocol::ProcessSnapshot& s, base::Duration d) {
      std::lock_guard<std::mutex> lock(mu);
      terminations.emplace_back(s.PID, d);
      // Looking up a missing pid inserts an empty error, so even this read changes the map and has
      // to happen under the lock.
      return terminate_answers[s.PID];
    };
  }
};

// A failed ASSERT here leaves only this helper, not the calling test; it protects the dereferences
// that follow it.
void expectTimeoutFailure(const base::Result<coordinator::EffectResult>& got) {
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Kind, "PRE_MUTATION_FAILED");
  ASSERT_TRUE(got->Failure.has_value());
  EXPECT_EQ(got->Failure->Code, "PROCESS_EXIT_TIMEOUT");
  EXPECT_EQ(got->Failure->Phase, "WAIT_FOR_PROCESS_EXIT");
  EXPECT_FALSE(got->Failure->DiskSpace.has_value());
  EXPECT_FALSE(got->Process.has_value());
}

void expectExited(const base::Result<coordinator::EffectResult>& got) {
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Kind, "PROCESSES_EXITED");
  EXPECT_FALSE(got->Failure.has_value());
  EXPECT_FALSE(got->Process.has_value());
}

TEST(ProcessWaitTest, RejectsWrongPhaseAndMissingFunctions) {
  Script s;
  const auto req = requestWith(snap(10), std::vector<protocol::ProcessSnapshot>{});
  const base::Context bg = base::Context::Background();
  EXPECT_TRUE(base::Is(executeProcessWaitWith(bg, req, stateIn("INSTALL"), s.wait(), s.terminate()).error(),
                       errProcessWaitRejected()));
  // A nullptr converts to an empty std::function, which the check at the start refuses before it
  // can be called.
  EXPECT_TRUE(base::Is(executeProcessWaitWith(bg, req, stateIn("WAIT_FOR_PROCESS_EXIT"), nullptr, s.terminate()).error(),
                       errProcessWaitRejected()));
  EXPECT_TRUE(base::Is(executeProcessWaitWith(bg, req, stateIn("WAIT_FOR_PROCESS_EXIT"), s.wait(), nullptr).error(),
                       errProcessWaitRejected()));
  // The refusals must come before any process is waited for.
  EXPECT_TRUE(s.waits.empty());
}

TEST(ProcessWaitTest, WaitOutcomes) {
  const base::Error boom = base::NewError("boom");
  const base::Error other = base::NewError("other");
  const std::vector<protocol::ProcessSnapshot> three = {snap(11), snap(12), snap(13)};
  using Waits = std::vector<std::pair<std::vector<int64_t>, base::Duration>>;
  struct Case {
    const char* name;
    std::optional<std::vector<protocol::ProcessSnapshot>> related;
    std::vector<base::Error> wait_answers;
    std::map<int64_t, base::Error> terminate_answers;
    Waits want_waits;
    // A set, because the parallel tasks record their pids in no fixed order.
    std::set<int64_t> want_terminated;
    enum { kExited, kTimeout, kError } want;
    // Each of these must be found inside the returned error, which is how a joined error shows
    // that it lost none of its parts.
    std::vector<base::Error> want_errors;
  };
  const Waits mainOnly = {{{10}, seconds(120)}};
  // The related processes share one wait call and one 5 s budget, rather than getting 5 s each.
  const Waits mainAndGrace = {{{10}, seconds(120)}, {{11, 12, 13}, seconds(5)}};
  // The mixed case pins the precedence: 11 fails with boom and 12 times out, so the slots hold
  // {boom, timeout, empty} and the result is the timeout, although boom comes first. With {boom,
  // empty, other} no slot is a timeout, so both errors are joined.
  const std::vector<Case> cases = {
      {"no related processes", std::vector<protocol::ProcessSnapshot>{}, {}, {}, mainOnly, {}, Case::kExited, {}},
      {"related list absent", std::nullopt, {}, {}, mainOnly, {}, Case::kExited, {}},
      {"main outlives its budget", three, {process::ErrWaitTimeout()}, {}, mainOnly, {}, Case::kTimeout, {}},
      {"main wait fails", three, {boom}, {}, mainOnly, {}, Case::kError, {boom}},
      {"related exit within the grace period", three, {{}, {}}, {}, mainAndGrace, {}, Case::kExited, {}},
      {"related wait fails", three, {{}, boom}, {}, mainAndGrace, {}, Case::kError, {boom}},
      {"survivors terminated", three, {{}, process::ErrWaitTimeout()}, {}, mainAndGrace, {11, 12, 13}, Case::kExited, {}},
      {"one survives termination", three, {{}, process::ErrWaitTimeout()}, {{11, boom}, {12, process::ErrWaitTimeout()}},
       mainAndGrace, {11, 12, 13}, Case::kTimeout, {}},
      {"pass deadline while the run lives", three, {{}, process::ErrWaitTimeout()},
       {{13, base::Wrap("wait", base::ErrDeadlineExceeded())}}, mainAndGrace, {11, 12, 13}, Case::kTimeout, {}},
      {"termination failures joined", three, {{}, process::ErrWaitTimeout()}, {{11, boom}, {13, other}}, mainAndGrace,
       {11, 12, 13}, Case::kError, {boom, other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script for each case, since the answers are picked by the number of waits recorded
    // so far.
    Script s;
    s.wait_answers = c.wait_answers;
    s.terminate_answers = c.terminate_answers;
    auto got = executeProcessWaitWith(base::Context::Background(), requestWith(snap(10), c.related),
                                      stateIn("WAIT_FOR_PROCESS_EXIT"), s.wait(), s.terminate());
    if (c.want == Case::kExited) expectExited(got);
    if (c.want == Case::kTimeout) expectTimeoutFailure(got);
    if (c.want == Case::kError) {
      ASSERT_FALSE(got.ok());
      for (const base::Error& e : c.want_errors) EXPECT_TRUE(base::Is(got.error(), e));
      // A timeout belongs in a result, so it must not turn up inside an error.
      EXPECT_FALSE(base::Is(got.error(), process::ErrWaitTimeout()));
    }
    EXPECT_EQ(s.waits, c.want_waits);
    std::set<int64_t> terminated;
    for (const auto& [pid, budget] : s.terminations) {
      terminated.insert(pid);
      // Every task gets the full 10 s as its own budget, whatever the number of processes.
      EXPECT_EQ(budget, seconds(10));
    }
    EXPECT_EQ(terminated, c.want_terminated);
  }
}

TEST(ProcessWaitTest, TerminationsRunTogether) {
  // Each termination waits until all three have started: only parallel tasks get there.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool all_met = true;
  Script s;
  s.wait_answers = {{}, process::ErrWaitTimeout()};
  // The third task to arrive raises the count to 3 and wakes the other two. The count never falls,
  // so a task that wakes late still sees 3.
  terminateProcess meet = [&](const base::Context& ctx, const protocol::ProcessSnapshot&, base::Duration) {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    // The pass's own deadline bounds the wait if the tasks were run one after another.
    const bool met = cv.wait_until(lock, *ctx.Deadline(), [&] { return started == 3; });
    // Written under the lock and read by the test only after the tasks have been joined. Run one
    // by one, the first task would see a count of 1 until the deadline and clear this flag.
    if (!met) all_met = false;
    return base::Error();
  };
  auto got = executeProcessWaitWith(base::Context::Background(),
                                    requestWith(snap(10), std::vector<protocol::ProcessSnapshot>{snap(11), snap(12), snap(13)}),
                                    stateIn("WAIT_FOR_PROCESS_EXIT"), s.wait(), meet);
  expectExited(got);
  EXPECT_TRUE(all_met);
}

// The termination pass runs under a deadline 10 s from its start (or the run's earlier one), and
// its context ends with the pass.
TEST(ProcessWaitTest, TheTerminationPassIsBounded) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "run ends earlier" : "run without deadline");
    // 3 s is shorter than the 10 s of the pass, so the run's deadline has to win.
    const base::Context run = early ? base::WithTimeout(base::Context::Background(), seconds(3))
                                    : base::Context::Background();
    Script s;
    s.wait_answers = {{}, process::ErrWaitTimeout()};
    std::optional<base::SteadyTime> seen;
    // Holds a copy of the pass context beyond the call, so that its state can be checked once the
    // pass is over.
    base::Context pass = base::Context::Background();
    // Runs on a task thread without a lock: there is one related process, hence one writer, and
    // the test reads the values after the join.
    terminateProcess record = [&](const base::Context& ctx, const protocol::ProcessSnapshot&, base::Duration) {
      seen = ctx.Deadline();
      pass = ctx;
      return base::Error();
    };
    // The pass starts somewhere between the two clock readings, so its deadline must lie between
    // before + 10 s and after + 10 s; an exact value cannot be known here.
    const auto before = std::chrono::steady_clock::now();
    auto got = executeProcessWaitWith(run, requestWith(snap(10), std::vector<protocol::ProcessSnapshot>{snap(11)}),
                                      stateIn("WAIT_FOR_PROCESS_EXIT"), s.wait(), record);
    const auto after = std::chrono::steady_clock::now();
    expectExited(got);
    ASSERT_TRUE(seen.has_value());
    if (early) {
      EXPECT_EQ(seen, run.Deadline());
    } else {
      EXPECT_GE(*seen, before + seconds(10));
      EXPECT_LE(*seen, after + seconds(10));
    }
    // Cancelled, not expired: the pass ended its context itself, well before the deadline.
    EXPECT_TRUE(base::Is(pass.Err(), base::ErrCancelled()));
  }
}

TEST(ProcessWaitTest, CancelledRunDuringTerminationIsAnError) {
  auto cancellable = base::WithCancel(base::Context::Background());
  const base::Context ctx = cancellable.first;
  const std::function<void()> cancel = cancellable.second;
  Script s;
  s.wait_answers = {{}, process::ErrWaitTimeout()};
  // Cancels the run in the middle of the pass, then reports an exceeded deadline. That error would
  // count as a timeout in a live run, but the run's context now has an error, so it must come back
  // as an error. If the cancellation did not reach the pass context, this would report success and
  // the test would fail.
  terminateProcess cancelled = [&](const base::Context& pass, const protocol::ProcessSnapshot&, base::Duration) {
    cancel();
    return pass.Err() ? base::ErrDeadlineExceeded() : base::Error();
  };
  auto got = executeProcessWaitWith(ctx, requestWith(snap(10), std::vector<protocol::ProcessSnapshot>{snap(11)}),
                                    stateIn("WAIT_FOR_PROCESS_EXIT"), s.wait(), cancelled);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded()));

  // A run already cancelled ends in the main wait with the cancellation.
  auto main = testchild::SpawnSleeper();
  ASSERT_TRUE(main.ok());
  auto mainSnap = process::Capture(main->pid());
  ASSERT_TRUE(mainSnap.ok());
  got = executeProcessWait(ctx, requestWith(*mainSnap, std::vector<protocol::ProcessSnapshot>{}),
                           stateIn("WAIT_FOR_PROCESS_EXIT"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCancelled()));
}

TEST(ProcessWaitTest, RealApplicationProcesses) {
  const base::Context bg = base::Context::Background();
  // The main process has quit (a zombie is gone) and no related process is left.
  auto main = testchild::SpawnSleeper();
  ASSERT_TRUE(main.ok());
  // The snapshot has to be taken while the process still runs, before the kill.
  auto mainSnap = process::Capture(main->pid());
  ASSERT_TRUE(mainSnap.ok());
  ASSERT_EQ(::kill(main->pid(), SIGKILL), 0);
  main->AwaitZombie();
  expectExited(executeProcessWait(bg, requestWith(*mainSnap, std::vector<protocol::ProcessSnapshot>{}),
                                  stateIn("WAIT_FOR_PROCESS_EXIT")));

  // Three related processes outlive the grace period and are terminated.
  std::vector<testchild::Child> helpers;
  std::vector<protocol::ProcessSnapshot> snaps;
  for (int i = 0; i < 3; ++i) {
    auto child = testchild::SpawnSleeper();
    ASSERT_TRUE(child.ok());
    auto s = process::Capture(child->pid());
    ASSERT_TRUE(s.ok());
    snaps.push_back(*s);
    // The children are kept so that their exit status can be collected after the call.
    helpers.push_back(std::move(*child));
  }
  // The main process is already gone, so this call passes the first wait and spends its time on
  // the grace period and the terminations.
  expectExited(executeProcessWait(bg, requestWith(*mainSnap, snaps), stateIn("WAIT_FOR_PROCESS_EXIT")));
  for (testchild::Child& h : helpers) {
    const int status = h.Reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    // The status names the signal that ended the child: SIGTERM shows that the polite request was
    // enough and no SIGKILL was needed.
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

}  // namespace
}  // namespace ravelon
