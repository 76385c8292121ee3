// The coordinator's clock: wall-clock time in whole milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ravelon {

// A clock handed to the run command.
using nowFunc = std::function<int64_t()>;

// Milliseconds since 1970-01-01 00:00:00 UTC; the sub-millisecond part is dropped (earlier
// instants round towards the past, so the clock never reads ahead of the time it reports).
int64_t unixMilliseconds(std::chrono::system_clock::time_point t);

// The current wall-clock time in milliseconds.
int64_t coordinatorNow();

}  // namespace ravelon
