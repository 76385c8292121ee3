/*
 * Builds a tree of shared states behind the context handles and lets threads sleep, wait or poll
 * until a state ends. A derived state copies its parent's effective deadline and registers with
 * the nearest cancellable node above it, if there is one, so a cancellation travels down the lists
 * of children, waking condition waits and marking pipes. Deadlines have no timer: Err compares the
 * clock, and the waits bound themselves by the deadline. A state's mutex guards its error, its
 * children and its pipe.
 */
#include "base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

const Error& ErrDeadlineExceeded() {
  static const Error err = NewError("context deadline exceeded", "context.deadlineExceededError");
  return err;
}

const Error& ErrCancelled() {
  static const Error err = NewError("context canceled");
  return err;
}

// Parents are held strongly and children weakly: a descendant keeps its ancestors alive for
// lookups, while a dropped context is freed even if an ancestor still lists it.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<SteadyTime> deadline;  // effective: the earliest along the chain
  bool cancellable = false;
  std::weak_ptr<State> cancel_owner;  // nearest cancellable node at or above this one (weak: may be itself)
  std::string key;
  std::any value;
  bool has_value = false;

  std::mutex mu;
  std::condition_variable cv;
  // Set once, by cancelState; a deadline that merely passes leaves it empty.
  Error err;
  std::vector<std::weak_ptr<State>> children;
  // Both stay -1 until CancelFd is first called, so a context that is never polled uses no
  // descriptors.
  int pipe_r = -1;
  int pipe_w = -1;

  ~State() {
    if (pipe_r >= 0) ::close(pipe_r);
    if (pipe_w >= 0) ::close(pipe_w);
  }
};

namespace {

std::mutex wait_hook_mu;
std::function<void()> wait_hook;
std::atomic<bool> wait_hook_set{false};

// Copies the hook so that it runs without wait_hook_mu and may itself call SetWaitHook. Sleep and
// Wait call this with the context's mutex held, so a hook must not cancel or query that context on
// the same thread.
void waitStarting() {
  if (!wait_hook_set.load(std::memory_order_acquire)) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(wait_hook_mu);
    hook = wait_hook;
  }
  if (hook) hook();
}

// The caller holds s.mu. PollFdUntil never reads the byte back, so the pipe stays readable for
// later polls too.
void signalPipeLocked(Context::State& s) {
  if (s.pipe_w >= 0) {
    char b = 1;
    ssize_t n;
    do {
      n = ::write(s.pipe_w, &b, 1);
    } while (n < 0 && errno == EINTR);
  }
}

void cancelState(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->err) return;
    // A deadline that has already passed is the reason, whoever notices it first.
    if (s->deadline && std::chrono::steady_clock::now() >= *s->deadline) {
      s->err = ErrDeadlineExceeded();
    } else {
      s->err = err;
    }
    s->cv.notify_all();
    signalPipeLocked(*s);
    // With the list taken out, the recursion runs without this mutex. A child attaching from now
    // on finds err set instead.
    children.swap(s->children);
  }
  for (auto& w : children) {
    // Each child gets the caller's reason but checks its own deadline, so one whose earlier
    // deadline has passed reports ErrDeadlineExceeded under a cancelled parent.
    if (auto c = w.lock()) cancelState(c, err);
  }
}

std::shared_ptr<Context::State> newChild(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->deadline = parent.state()->deadline;
  s->cancel_owner = parent.state()->cancel_owner;
  return s;
}

// Registers s with the node that will cancel it; cancels s at once if that node already ended.
void attach(const std::shared_ptr<Context::State>& s) {
  // Nodes that cannot be cancelled are skipped: in root (cancellable), value, timeout, both lower
  // nodes register directly with root.
  std::shared_ptr<Context::State> owner = s->parent ? s->parent->cancel_owner.lock() : nullptr;
  if (!owner) return;
  Error parent_err;
  {
    std::lock_guard<std::mutex> lock(owner->mu);
    // Testing err and adding the child under one lock leaves no gap in which a cancellation could
    // miss it.
    if (owner->err) {
      parent_err = owner->err;
    } else {
      auto& ch = owner->children;
      // Sweeps out destroyed contexts, so the list of a long-lived owner does not grow with every
      // child it ever had.
      ch.erase(std::remove_if(ch.begin(), ch.end(), [](const auto& w) { return w.expired(); }), ch.end());
      ch.push_back(s);
    }
  }
  if (parent_err) cancelState(s, parent_err);
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

Error Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->err) return state_->err;
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return Error();
}

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - std::chrono::steady_clock::now();
  return std::max(left, Duration::zero());
}

Error Context::Sleep(Duration d) const {
  SteadyTime until = std::chrono::steady_clock::now() + d;
  if (state_->deadline) until = std::min(until, *state_->deadline);
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    // With the lock held, a cancellation can only come once the wait has released it.
    if (!state_->err) waitStarting();
    state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
  }
  // Err locks the mutex itself, so the scope above must have released it.
  return Err();
}

Error Context::Wait() const {
  // A passed deadline ends the wait without setting err, so the loop returns to Err, which
  // compares the clock. Err must run before the lock is taken.
  for (;;) {
    if (Error err = Err()) return err;
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->err) waitStarting();
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline, [&] { return static_cast<bool>(state_->err); });
    } else {
      state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
    }
  }
}

int Context::CancelFd() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->pipe_r < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    state_->pipe_r = fds[0];
    state_->pipe_w = fds[1];
    // A context cancelled before its pipe existed must still give a readable descriptor.
    if (state_->err) signalPipeLocked(*state_);
  }
  return state_->pipe_r;
}

const std::any* Context::Value(const std::string& key) const {
  // Searches upwards from this context, so the nearest entry for a key hides those of its
  // ancestors.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

Context WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = newChild(parent);
  // With 5 s left in the parent, asking for 60 s keeps the 5 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  attach(s);
  return Context(s);
}

Context WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto s = newChild(parent);
  s->cancellable = true;
  // Replaces the owner copied from the parent, so later descendants register here. The attach
  // below still finds the node above through s->parent.
  s->cancel_owner = s;
  attach(s);
  // Held weakly, so keeping the function does not prolong the context; once the state is gone,
  // calling it does nothing.
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) cancelState(st, ErrCancelled());
          }};
}

std::pair<Context, std::function<void()>> WithDeadlineCancel(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& st = ctx.state_;
  if (!st->deadline || deadline < *st->deadline) st->deadline = deadline;
  return {ctx, cancel};
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = newChild(parent);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  attach(s);
  return Context(s);
}

PollResult PollFd(const Context& ctx, int fd, short events) { return PollFdUntil(ctx, fd, events, std::nullopt); }

PollResult PollFdUntil(const Context& ctx, int fd, short events, std::optional<SteadyTime> deadline) {
  std::optional<SteadyTime> until = ctx.Deadline();
  if (deadline && (!until || *deadline < *until)) until = deadline;
  int cancel_fd = ctx.CancelFd();
  for (;;) {
    if (Error err = ctx.Err()) return {0, err};
    int timeout_ms = -1;
    if (until) {
      auto left = *until - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return {0, ErrDeadlineExceeded()};
      // Rounds up, so 0.3 ms left polls for 1 ms instead of spinning with 0. Waits beyond 2^30 ms
      // are cut to that and continued by the loop.
      timeout_ms = static_cast<int>(
          std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    // A cancellation from here on is seen by poll through the cancellation pipe.
    waitStarting();
    int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      return {0, SyscallErr("poll", e)};
    }
    if (n == 0) continue;
    // Readiness wins if both descriptors fire. The result can hold POLLERR or POLLHUP, which poll
    // reports unasked.
    if (fds[0].revents != 0) return {fds[0].revents, Error()};
    // Only the cancellation pipe fired: the loop head reports the context's error.
  }
}

void SetWaitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(wait_hook_mu);
  wait_hook = std::move(hook);
  wait_hook_set.store(static_cast<bool>(wait_hook), std::memory_order_release);
}

}  // namespace base
