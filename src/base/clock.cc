/*
 * Reads the system clock for wall time, as whole milliseconds or nanoseconds, and the steady clock
 * for intervals.
 */
#include "base/clock.h"

namespace base {

int64_t SystemClock::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SystemClock::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point SystemClock::SteadyNow() const { return std::chrono::steady_clock::now(); }

const Clock& DefaultClock() {
  // Built once on first use, even when several threads call together.
  static const SystemClock clock;
  return clock;
}

}  // namespace base
