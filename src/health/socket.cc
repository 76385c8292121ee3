/*
 * Lends one descriptor to waiting threads and lets Close end their waits. Wait files a cancel
 * function under the mutex, polls without it and removes its entry on the way out; Close moves the
 * descriptor out and runs the filed cancels.
 */
#include "health/socket.h"

#include <utility>
#include <vector>

#include "base/io.h"

namespace health {

sharedSocket::sharedSocket(base::UniqueFd fd) : fd_(std::make_shared<base::UniqueFd>(std::move(fd))) {}

base::Result<std::shared_ptr<base::UniqueFd>> sharedSocket::Wait(const base::Context& ctx,
                                                                 std::optional<base::SteadyTime> deadline,
                                                                 short events) {
  std::shared_ptr<base::UniqueFd> fd;
  uint64_t id = 0;
  // A context of our own, so that Close can end this wait by cancelling it.
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::ErrClosedConnection();
    fd = fd_;
    id = next_waiter_++;
    waiters_.emplace(id, cancel);
  }
  base::ScopeGuard unregister([&] {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(id);
  });
  // Polls without the mutex held, or Close could not get in to cancel.
  base::PollResult r = base::PollFdUntil(wait_ctx, fd->get(), events, deadline);
  if (!r.err) return fd;
  // A failed poll may come from the caller's context or from Close cancelling wait_ctx, so the
  // caller's own context is asked first, then the deadline, then closed_.
  if (base::Error err = ctx.Err()) return err;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return base::ErrDeadlineExceeded();
  if (Closed()) return base::ErrClosedConnection();
  return r.err;
}

base::Result<std::shared_ptr<base::UniqueFd>> sharedSocket::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return base::ErrClosedConnection();
  return fd_;
}

bool sharedSocket::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

base::Error sharedSocket::Close() {
  std::shared_ptr<base::UniqueFd> fd;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error();
    closed_ = true;
    fd = std::move(fd_);
    // Copied here and called after unlocking, since a woken Wait takes the mutex to erase its
    // entry.
    for (auto& [id, cancel] : waiters_) wake.push_back(cancel);
  }
  for (auto& cancel : wake) cancel();
  // Users copy the pointer under the mutex, so a sole owner here means nobody works on it.
  if (fd.use_count() == 1) return fd->Close();
  return base::Error();
}

}  // namespace health
