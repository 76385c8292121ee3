/*
 * Checks the exit wait and the termination at two levels. The inner functions run with scripted
 * ticks, sameness answers, signals and waits, so rounds, signal order and time splits can be
 * compared exactly; the public functions then run on real children. Children that exit stay
 * unreaped while they are waited for, so a zombie has to count as gone. The long timeouts are
 * upper bounds, and a passing wait returns soon after its processes are gone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/fd.h"
#include "process/process.h"
#include "testchild/testchild.h"

namespace process {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

ProcessSnapshot fakeSnapshot(int64_t pid) { return {pid, "linux:1:000000"}; }

TEST(WaitForExitLoopTest, ChecksAtOnceAndDropsGoneProcesses) {
  // running[pid] = number of checks for which the process still runs.
  struct Case {
    const char* name;
    std::map<int64_t, int> running;
    int tick_limit;  // ticks delivered before the context "ends"
    std::vector<std::vector<int64_t>> want_rounds;
    bool want_timeout;
  };
  // Staggered exits: pid 1 runs for two checks and pid 2 for one, so both are asked in round 1,
  // both again in round 2, where 2 is found gone, and only 1 in round 3, where it is gone too.
  // With a tick limit of 3 the endless case gets four rounds, as the first needs no tick.
  const std::vector<Case> cases = {
      {"all gone at once", {{1, 0}, {2, 0}}, 10, {{1, 2}}, false},
      {"one never exits", {{1, 1}, {2, 1}, {3, 1000}}, 3, {{1, 2, 3}, {1, 2, 3}, {3}, {3}}, true},
      {"staggered exits", {{1, 2}, {2, 1}}, 10, {{1, 2}, {1, 2}, {1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int64_t, int> left = c.running;
    // One round is open from the start, because the first check comes before any tick.
    std::vector<std::vector<int64_t>> rounds(1);
    int ticks = 0;
    tickSource tick = [&](const base::Context&) -> base::Error {
      if (ticks == c.tick_limit) return base::ErrDeadlineExceeded();
      ++ticks;
      rounds.emplace_back();
      return base::Error();
    };
    sameProcess same = [&](const ProcessSnapshot& s) -> base::Result<bool> {
      rounds.back().push_back(s.PID);
      // Counts down after comparing: a count of 1 answers true once, then false.
      return left[s.PID]-- > 0;
    };
    std::vector<ProcessSnapshot> snaps;
    // The map yields pids in rising order, which is the order inside the expected rounds.
    for (const auto& [pid, n] : c.running) snaps.push_back(fakeSnapshot(pid));
    base::Error err = waitForExit(base::Context::Background(), snaps, tick, same);
    if (c.want_timeout) {
      // The loop hands the deadline error on unchanged; turning it into ErrWaitTimeout is left to
      // WaitForExit.
      EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(rounds, c.want_rounds);
  }

  // An error from the sameness test ends the wait at once.
  const base::Error boom = base::NewError("boom");
  int ticks = 0;
  base::Error err = waitForExit(
      base::Context::Background(), {fakeSnapshot(1)},
      [&](const base::Context&) {
        ++ticks;
        return base::Error();
      },
      [&](const ProcessSnapshot&) -> base::Result<bool> { return boom; });
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_EQ(ticks, 0);
}

TEST(WaitForExitTest, InvalidArguments) {
  auto child = testchild::SpawnSleeper();
  ASSERT_TRUE(child.ok());
  auto snap = Capture(child->pid());
  ASSERT_TRUE(snap.ok());
  struct Case {
    std::vector<ProcessSnapshot> snaps;
    base::Duration timeout;
  };
  // The snapshot is a real one, so in the last two cases the timeout alone is at fault.
  for (const Case& c : std::vector<Case>{{{}, seconds(1)}, {{*snap}, nanoseconds(0)}, {{*snap}, nanoseconds(-5)}}) {
    EXPECT_TRUE(base::Is(WaitForExit(base::Context::Background(), c.snaps, c.timeout), errInvalidWait()));
  }
}

// /bin/cat children that exit when their standard input closes.
struct Cat {
  testchild::Child child;
  // Declared after the child, so it is destroyed first and the child's input closes before the
  // child's destructor runs.
  base::UniqueFd input;
};
// O_CLOEXEC matters: without it a later child could inherit the write end of an earlier one's
// pipe, and closing the input here would no longer give that cat an end of file. The local read
// end is closed on return.
Cat spawnCat() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(fds[0]);
  Cat cat;
  cat.input = base::UniqueFd(fds[1]);
  auto child = testchild::Spawn({"/bin/cat"}, {.stdin_fd = read_end.get()});
  EXPECT_TRUE(child.ok());
  if (child.ok()) cat.child = std::move(*child);
  return cat;
}

TEST(WaitForExitTest, RealChildren) {
  Cat a = spawnCat();
  Cat b = spawnCat();
  auto sleeper = testchild::SpawnSleeper();
  ASSERT_TRUE(sleeper.ok());
  auto sa = Capture(a.child.pid());
  auto sb = Capture(b.child.pid());
  auto ss = Capture(sleeper->pid());
  ASSERT_TRUE(sa.ok() && sb.ok() && ss.ok());

  // Exited children are left unreaped: a zombie is gone.
  a.input.Reset();
  b.input.Reset();
  EXPECT_FALSE(WaitForExit(base::Context::Background(), {*sa, *sb}, seconds(120)));

  // Two of the three are already gone, so the sleeper alone keeps the wait going to its limit.
  const base::Error timeout = WaitForExit(base::Context::Background(), {*sa, *ss, *sb}, std::chrono::milliseconds(300));
  EXPECT_TRUE(base::Is(timeout, ErrWaitTimeout()));

  // The caller's own end is reported as such, never as a timeout.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = WaitForExit(cancelled, {*ss}, seconds(120));
  EXPECT_TRUE(base::Is(err, base::ErrCancelled()));
  EXPECT_FALSE(base::Is(err, ErrWaitTimeout()));

  // A zero timeout gives a context that has already ended, so the deadline error is the caller's
  // and must not be renamed.
  const base::Context expired = base::WithTimeout(base::Context::Background(), nanoseconds(0));
  err = WaitForExit(expired, {*ss}, seconds(120));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
  EXPECT_FALSE(base::Is(err, ErrWaitTimeout()));
}

// Records the signals and waits that a termination asks for.
struct Recorder {
  std::vector<int> signals;
  std::vector<base::Duration> waits;
  std::vector<signalOutcome> signal_answers;  // by call; the last repeats
  std::vector<base::Error> wait_answers;

  // The returned function points back at this recorder, which must stay in place and outlive it.
  signalOperation signal() {
    return [this](const ProcessSnapshot&, int sig) {
      signals.push_back(sig);
      // After the push the size is the call number: with one answer, call 2 takes min(2, 1) - 1 =
      // 0, the first again. At least one answer must be set, or the index would wrap below 0.
      return signal_answers[std::min(signals.size(), signal_answers.size()) - 1];
    };
  }
  waitOperation wait() {
    return [this](const base::Context&, const std::vector<ProcessSnapshot>& snaps, base::Duration d) {
      EXPECT_EQ(snaps.size(), 1u);
      waits.push_back(d);
      return wait_answers[std::min(waits.size(), wait_answers.size()) - 1];
    };
  }
};

TEST(TerminateTest, TimingSplitsAndOutcomes) {
  const base::Error eperm = base::SyscallErr("kill", EPERM);
  const base::Error other = base::NewError("other");
  const signalOutcome sent{true, base::Error()};
  const signalOutcome gone{false, base::Error()};
  struct Case {
    const char* name;
    base::Duration timeout;
    std::vector<signalOutcome> signal_answers;
    std::vector<base::Error> wait_answers;
    std::vector<int> want_signals;
    std::vector<base::Duration> want_waits;
    base::Error want;  // empty: success
  };
  // The graceful part is half the timeout but at most 5 s, and the second wait gets the rest: 20 s
  // gives 5 and 15, 11 s gives 5 and 6, 4 s gives 2 and 2. 3 ns halve to 1 by integer division,
  // and subtracting that leaves 2, so nothing is lost.
  const std::vector<Case> cases = {
      {"20 s", seconds(20), {sent}, {ErrWaitTimeout(), base::Error()}, {SIGTERM, SIGKILL}, {seconds(5), seconds(15)}, {}},
      {"4 s", seconds(4), {sent}, {ErrWaitTimeout(), base::Error()}, {SIGTERM, SIGKILL}, {seconds(2), seconds(2)}, {}},
      {"11 s", seconds(11), {sent}, {ErrWaitTimeout(), base::Error()}, {SIGTERM, SIGKILL}, {seconds(5), seconds(6)}, {}},
      {"odd nanoseconds", nanoseconds(3), {sent}, {ErrWaitTimeout(), base::Error()}, {SIGTERM, SIGKILL}, {nanoseconds(1), nanoseconds(2)}, {}},
      {"exits after SIGTERM", seconds(20), {sent}, {base::Error()}, {SIGTERM}, {seconds(5)}, {}},
      {"already gone", seconds(20), {gone}, {base::Error()}, {SIGTERM}, {}, {}},
      {"refused", seconds(20), {{false, eperm}}, {base::Error()}, {SIGTERM}, {}, eperm},
      {"wait fails", seconds(20), {sent}, {other}, {SIGTERM}, {seconds(5)}, other},
      {"gone before SIGKILL", seconds(20), {sent, gone}, {ErrWaitTimeout()}, {SIGTERM, SIGKILL}, {seconds(5)}, {}},
      {"SIGKILL refused", seconds(20), {sent, {false, eperm}}, {ErrWaitTimeout()}, {SIGTERM, SIGKILL}, {seconds(5)}, eperm},
      {"survives SIGKILL", seconds(20), {sent}, {ErrWaitTimeout()}, {SIGTERM, SIGKILL}, {seconds(5), seconds(15)}, ErrWaitTimeout()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.signal_answers = c.signal_answers;
    r.wait_answers = c.wait_answers;
    base::Error err = terminateDarwinProcess(base::Context::Background(), fakeSnapshot(7), c.timeout, r.signal(), r.wait());
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(r.signals, c.want_signals);
    EXPECT_EQ(r.waits, c.want_waits);
  }
}

TEST(TerminateTest, RefusesInvalidInputAndTinyTimeouts) {
  Recorder r;
  r.signal_answers = {{true, base::Error()}};
  r.wait_answers = {base::Error()};
  const base::Context bg = base::Context::Background();
  EXPECT_TRUE(base::Is(terminateDarwinProcess(bg, {0, "linux:1:000000"}, seconds(1), r.signal(), r.wait()), errInvalidSnapshot()));
  EXPECT_TRUE(base::Is(terminateDarwinProcess(bg, {7, ""}, seconds(1), r.signal(), r.wait()), errInvalidSnapshot()));
  EXPECT_TRUE(base::Is(terminateDarwinProcess(bg, fakeSnapshot(7), nanoseconds(0), r.signal(), r.wait()), errInvalidSnapshot()));
  EXPECT_TRUE(base::Is(terminateDarwinProcess(bg, fakeSnapshot(7), seconds(1), nullptr, r.wait()), errInvalidSnapshot()));
  EXPECT_TRUE(base::Is(terminateDarwinProcess(bg, fakeSnapshot(7), seconds(1), r.signal(), nullptr), errInvalidSnapshot()));
  // The five refusals share this recorder, so an empty list shows that arguments are checked
  // before any signal goes out.
  EXPECT_TRUE(r.signals.empty());

  // 1 ns: the graceful time rounds down to nothing, so the real wait refuses it after SIGTERM.
  EXPECT_TRUE(base::Is(terminateDarwinProcess(bg, fakeSnapshot(7), nanoseconds(1), r.signal(), WaitForExit), errInvalidWait()));
  EXPECT_EQ(r.signals, std::vector<int>{SIGTERM});
}

// 0 stands for a child that was not ended by a signal.
int termSignal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

TEST(TerminateTest, RealChildren) {
  const base::Context bg = base::Context::Background();
  // Ends on SIGTERM.
  auto polite = testchild::SpawnSleeper();
  ASSERT_TRUE(polite.ok());
  auto snap = Capture(polite->pid());
  ASSERT_TRUE(snap.ok());
  // Returns while the child is still a zombie; the reap that follows then reads which signal ended
  // it.
  EXPECT_FALSE(Terminate(bg, *snap, seconds(120)));
  EXPECT_EQ(termSignal(polite->Reap()), SIGTERM);

  // Ignores SIGTERM: SIGKILL after the graceful time (5 s of 20; the 15 s left for the killed
  // process to go are far more than a loaded machine needs).
  auto stubborn = testchild::SpawnSleeper({.ignore_sigterm = true});
  ASSERT_TRUE(stubborn.ok());
  snap = Capture(stubborn->pid());
  ASSERT_TRUE(snap.ok());
  EXPECT_FALSE(Terminate(bg, *snap, seconds(20)));
  EXPECT_EQ(termSignal(stubborn->Reap()), SIGKILL);

  // Gone already: nothing is sent, success.
  const signalOutcome gone = signalDarwinProcess(*snap, SIGTERM);
  EXPECT_FALSE(gone.sent);
  EXPECT_FALSE(gone.err);
  EXPECT_FALSE(Terminate(bg, *snap, seconds(1)));

  // The pid denotes another process than the snapshot: it is left alone.
  auto bystander = testchild::SpawnSleeper();
  ASSERT_TRUE(bystander.ok());
  auto real = Capture(bystander->pid());
  ASSERT_TRUE(real.ok());
  // The pid is right but the start identity is not, so nothing is sent and the result is success,
  // as for a process already gone.
  EXPECT_FALSE(Terminate(bg, {bystander->pid(), "linux:1:000000"}, seconds(1)));
  auto same = IsSame(*real);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
}

TEST(TerminateTest, RefusedSignalIsReturnedWithoutSigkill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a privileged test to act as another user";
  auto target = testchild::SpawnSleeper();
  ASSERT_TRUE(target.ok());
  auto snap = Capture(target->pid());
  ASSERT_TRUE(snap.ok());

  // An unprivileged process tries to terminate the target and reports the errno it got.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(fds[0]);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // These values stay when dropping privileges fails, so the parent's comparison with EPERM
    // fails too.
    int report[2] = {-1, -1};
    // The group goes first: once the user is no longer root, the process may not switch to other
    // group ids any more.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      const base::Error err = Terminate(base::Context::Background(), *snap, seconds(20));
      report[0] = base::ErrnoOf(err);
      report[1] = base::Is(err, ErrWaitTimeout()) ? 1 : 0;
    }
    // The child reports through the pipe and leaves by _exit, so it runs neither the rest of the
    // test nor the exit handlers copied from the parent.
    ssize_t ignored = ::write(fds[1], report, sizeof report);
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a child that dies early gives end of file; the read then
  // returns 0 and fails the size check instead of blocking.
  int report[2] = {0, 0};
  ASSERT_EQ(base::RetryEintr([&] { return ::read(read_end.get(), report, sizeof report); }),
            static_cast<ssize_t>(sizeof report));
  testchild::Child(helper).Reap();
  EXPECT_EQ(report[0], EPERM);
  EXPECT_EQ(report[1], 0);
  auto same = IsSame(*snap);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same) << "the refused target must still run";
}

}  // namespace
}  // namespace process
