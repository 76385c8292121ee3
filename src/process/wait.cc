/*
 * Waits for processes to exit and terminates them. A wait polls the snapshots and drops those that
 * are gone until none is left; a termination sends SIGTERM, waits, then sends SIGKILL and waits
 * for the rest of the time. Identity is checked before each signal, so a reused pid is treated
 * like a process already gone. The inner functions take their ticks, sameness test, signal and
 * wait as arguments, so their logic can run without real processes.
 */
#include <signal.h>

#include <cerrno>
#include <memory>

#include "process/process.h"

namespace process {

using base::Context;
using base::Duration;
using base::Error;

// Copies of the returned function share one schedule. With interval 100 and a first tick due at
// 100, a call at 350 moves the due time to 300, returns at once and sets 400 next. The interval
// must be positive, or the loop would not end.
tickSource newTicker(Duration interval) {
  auto next = std::make_shared<base::SteadyTime>(std::chrono::steady_clock::now() + interval);
  return [next, interval](const Context& ctx) -> Error {
    const base::SteadyTime now = std::chrono::steady_clock::now();
    // Ticks missed while the caller was busy are dropped, not delivered in a burst.
    while (*next <= now - interval) *next += interval;
    const base::SteadyTime due = *next;
    *next += interval;
    if (due > now) return ctx.Sleep(due - now);
    return ctx.Err();
  };
}

Error waitForExit(const Context& ctx, std::vector<ProcessSnapshot> snapshots, const tickSource& ticks,
                  const sameProcess& same) {
  for (;;) {
    std::vector<ProcessSnapshot> live;
    for (ProcessSnapshot& snapshot : snapshots) {
      base::Result<bool> running = same(snapshot);
      if (!running.ok()) return running.error();
      if (*running) live.push_back(std::move(snapshot));
    }
    if (live.empty()) return Error();
    snapshots = std::move(live);
    RETURN_IF_ERROR(ticks(ctx));
  }
}

Error WaitForExit(const Context& ctx, const std::vector<ProcessSnapshot>& snapshots, Duration timeout) {
  if (snapshots.empty() || timeout <= Duration::zero()) return errInvalidWait();
  const Context bounded = base::WithTimeout(ctx, timeout);
  Error err = waitForExit(bounded, snapshots, newTicker(processPollInterval),
                          [](const ProcessSnapshot& s) { return IsSame(s); });
  // The deadline may be that of the caller or of this wait; only when the caller's context is
  // still live does it count as ErrWaitTimeout.
  if (base::Is(err, base::ErrDeadlineExceeded()) && !ctx.Err()) return ErrWaitTimeout();
  return err;
}

signalOutcome signalDarwinProcess(const ProcessSnapshot& snapshot, int signal) {
  const base::Result<bool> same = IsSame(snapshot);
  if (!same.ok()) return {false, same.error()};
  if (!*same) return {false, Error()};
  if (::kill(static_cast<pid_t>(snapshot.PID), signal) == 0) return {true, Error()};
  const int e = errno;
  // The process went away between the check and the signal, which is reported like a failed check:
  // not sent, no error.
  if (e == ESRCH) return {false, Error()};
  return {false, base::SyscallErr("kill", e)};
}

Error terminateDarwinProcess(const Context& ctx, const ProcessSnapshot& snapshot, Duration timeout,
                             const signalOperation& signal, const waitOperation& wait) {
  if (!validSnapshot(snapshot) || timeout <= Duration::zero() || !signal || !wait) return errInvalidSnapshot();
  const Duration graceful = std::min<Duration>(timeout / 2, maximumGracefulTermination);

  signalOutcome term = signal(snapshot, SIGTERM);
  if (term.err) return term.err;
  if (!term.sent) return Error();  // already gone, or the pid is another process now
  Error err = wait(ctx, {snapshot}, graceful);
  if (!err) return Error();
  if (!base::Is(err, ErrWaitTimeout())) return err;

  signalOutcome kill = signal(snapshot, SIGKILL);
  if (kill.err) return kill.err;
  if (!kill.sent) return Error();
  return wait(ctx, {snapshot}, timeout - graceful);
}

Error Terminate(const Context& ctx, const ProcessSnapshot& snapshot, Duration timeout) {
  return terminateDarwinProcess(ctx, snapshot, timeout, signalDarwinProcess, WaitForExit);
}

}  // namespace process
