#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

int64_t floorMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whole milliseconds of the system clock: between two surrounding readings taken in milliseconds
// (not seconds, not microseconds).
TEST(ClockTest, NowMillisIsSystemTimeInWholeMilliseconds) {
  int64_t before = floorMillis(std::chrono::system_clock::now());
  int64_t now = DefaultClock().NowMillis();
  int64_t after = floorMillis(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace base
