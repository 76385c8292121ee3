// A socket descriptor that one thread may close while others wait on it.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace health {

// Close wakes every Wait at once; the descriptor itself is released only when the last user lets
// go of it, so a descriptor number is never reused under a thread that still works on it.
class sharedSocket {
 public:
  explicit sharedSocket(base::UniqueFd fd);
  sharedSocket(const sharedSocket&) = delete;
  sharedSocket& operator=(const sharedSocket&) = delete;

  // Waits until the descriptor is ready for `events`, the context ends (its error), the deadline
  // passes (ErrDeadlineExceeded) or the socket is closed (base::ErrClosedConnection). The descriptor stays open for
  // as long as the caller holds the result.
  base::Result<std::shared_ptr<base::UniqueFd>> Wait(const base::Context& ctx, std::optional<base::SteadyTime> deadline,
                                                     short events);
  // The descriptor for a call that does not block, or base::ErrClosedConnection.
  base::Result<std::shared_ptr<base::UniqueFd>> Get() const;
  bool Closed() const;
  // Idempotent. Reports close(2)'s error when the descriptor is released here and then.
  base::Error Close();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<base::UniqueFd> fd_;
  bool closed_ = false;
  uint64_t next_waiter_ = 0;
  std::map<uint64_t, std::function<void()>> waiters_;
};

}  // namespace health
