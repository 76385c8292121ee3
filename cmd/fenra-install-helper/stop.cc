/*
 * Bounds the wait for a stop function by running it on a second thread, which is joined on both
 * paths.
 */
#include "stop.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace installhelper {

bool StopWithin(const std::function<void()>& stop, base::Duration bound, const std::function<void()>& overrun) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread stopping([&] {
    stop();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    inTime = cv.wait_for(lock, bound, [&] { return done; });
  }
  // Called with mu released, so the stopping thread can still set done.
  if (!inTime) overrun();
  stopping.join();
  return inTime;
}

}  // namespace installhelper
