/*
 * Checks the rounding of the millisecond conversion on both sides of the epoch, and that the
 * current time comes from the system clock.
 */
#include "ravelon/clock.h"

#include <gtest/gtest.h>

namespace ravelon {
namespace {

TEST(ClockTest, WholeMillisecondsSinceEpoch) {
  using std::chrono::microseconds;
  using std::chrono::system_clock;
  const struct {
    int64_t micros;
    int64_t millis;
  } cases[] = {
      {0, 0},
      {999, 0},
      {1000, 1},
      {1999, 1},
      {1700000000123999, 1700000000123},
      {-1, -1},  // before the epoch: still the millisecond that contains the instant
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(unixMilliseconds(system_clock::time_point(microseconds(c.micros))), c.millis);
  }
}

TEST(ClockTest, NowIsBetweenTwoReadingsOfTheSystemClock) {
  // The reading is bracketed by two others, with equality allowed because all three may fall in
  // one millisecond. The system clock is not monotonic, so setting it back between readings could
  // fail the test.
  int64_t before = unixMilliseconds(std::chrono::system_clock::now());
  int64_t now = coordinatorNow();
  int64_t after = unixMilliseconds(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace ravelon
