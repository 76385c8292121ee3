// Clocks: wall-clock milliseconds for documents, steady time for deadlines and durations.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch (system clock).
  virtual int64_t NowMillis() const = 0;
  // Nanoseconds since the Unix epoch (system clock), for journal timestamps.
  virtual int64_t NowNanos() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t NowMillis() const override;
  int64_t NowNanos() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
};

// The process-wide system clock.
const Clock& DefaultClock();

}  // namespace base
