/*
 * Pins the exact JSON text of events, including member order and number format, and the refusal of
 * sizes JSON cannot express.
 */
#include "pagrel/events.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace pagrel {
namespace {

TEST(EventsTest, CompactObjects) {
  EXPECT_EQ(EncodeEvent(SimpleEvent("dialog-open")), R"({"event":"dialog-open"})");
  Event failed = SimpleEvent("failed");
  failed.code = "invalid-page";
  EXPECT_EQ(EncodeEvent(failed), R"({"event":"failed","code":"invalid-page"})");
  // 612 gets no fraction, while 1e21 comes out in exponent form as 1e+21.
  EXPECT_EQ(EncodeEvent(PreparedEvent({{612, 792}, {595.28, 841.89}, {0.5, 1e21}})),
            R"({"event":"prepared","pages":[{"width":612,"height":792},{"width":595.28,"height":841.89},)"
            R"({"width":0.5,"height":1e+21}]})");
}

TEST(EventsTest, SizesThatAreNotNumbersAreNotWritten) {
  // The bad page follows a good one, so text already built must be dropped too.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(EncodeEvent(PreparedEvent({{612, 792}, {bad, 1}})));
  }
}

}  // namespace
}  // namespace pagrel
