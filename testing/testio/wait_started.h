// Test support: tells a test that a call under a context has begun to wait (see base::SetWaitHook),
// so that a close or a cancellation meant to release it arrives while it blocks, not before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace testio {

class WaitStarted {
 public:
  WaitStarted() {
    base::SetWaitHook([this] {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = true;
      cv_.notify_all();
    });
  }
  ~WaitStarted() { base::SetWaitHook(nullptr); }
  WaitStarted(const WaitStarted&) = delete;
  WaitStarted& operator=(const WaitStarted&) = delete;

  // True once some wait has begun; false when `bound` passes first.
  bool Await(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return started_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
};

}  // namespace testio
