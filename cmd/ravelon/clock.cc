/*
 * Reads the system clock and converts its instants to whole milliseconds.
 */
#include "ravelon/clock.h"

namespace ravelon {

int64_t unixMilliseconds(std::chrono::system_clock::time_point t) {
  // duration_cast would round towards zero and turn -1 microsecond into 0; floor gives -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t coordinatorNow() { return unixMilliseconds(std::chrono::system_clock::now()); }

}  // namespace ravelon
