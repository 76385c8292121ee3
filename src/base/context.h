// Context: an optional deadline (steady clock), cancellation and named values, derived in a tree.
// When a context ends, waits under it end with ErrDeadlineExceeded or ErrCancelled.
#pragma once

#include <poll.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrCancelled();         // "context canceled"

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context Background();

  // The deadline, if this context or an ancestor has one (the earliest).
  std::optional<SteadyTime> Deadline() const;
  // Empty while the context is live; ErrDeadlineExceeded or ErrCancelled once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Time left before the deadline (never negative), or nullopt without a deadline.
  std::optional<Duration> Remaining() const;

  // Blocks for at most `d` or until the context ends; returns the context's error if it ended.
  Error Sleep(Duration d) const;
  // Blocks until the context ends and returns its error. Never returns on a Background context
  // unless a cancel function of one of its descendants... so only use it on cancellable contexts.
  Error Wait() const;

  // A descriptor that becomes readable when the context is cancelled (not on deadline: combine
  // with Remaining() in poll). Valid for the life of this context.
  int CancelFd() const;

  // The value stored under `key` by this context or an ancestor.
  const std::any* Value(const std::string& key) const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Context WithDeadline(const Context&, SteadyTime);
  friend Context WithTimeout(const Context&, Duration);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadlineCancel(const Context&, SteadyTime);
  friend Context WithValue(const Context&, std::string, std::any);

  std::shared_ptr<State> state_;
};

Context WithDeadline(const Context& parent, SteadyTime deadline);
Context WithTimeout(const Context& parent, Duration timeout);
// The returned function cancels the new context and all contexts derived from it; calling it more
// than once is harmless.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadlineCancel(const Context& parent, SteadyTime deadline);
Context WithValue(const Context& parent, std::string key, std::any value);

// poll(2) on one descriptor for `events` until ready or until the context ends.
// Returns the revents, or the context's error, or a SyscallError("poll").
struct PollResult {
  short revents = 0;
  Error err;
};
PollResult PollFd(const Context& ctx, int fd, short events);
// The same with an explicit deadline besides the context's (whichever comes first); an expired
// extra deadline gives ErrDeadlineExceeded.
PollResult PollFdUntil(const Context& ctx, int fd, short events, std::optional<SteadyTime> deadline);

// Test seam: when set, the hook runs on the waiting thread each time a wait under a context is
// about to block (the poll of PollFdUntil, the condition waits of Sleep and Wait), after the
// checks that would have ended it at once. Tests use it to end a wait only once it has begun.
// Process-wide; null (the default) turns it off.
void SetWaitHook(std::function<void()> hook);

}  // namespace base
