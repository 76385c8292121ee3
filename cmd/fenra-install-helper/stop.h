// Ending the daemon on request within a bound, whatever a connection or a recovery is doing.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace installhelper {

// How long the daemon gives its connections and recoveries to end after SIGTERM before it exits
// without them. What it keeps on disk is durable at every step, so exiting is always safe.
inline constexpr base::Duration StopBound = std::chrono::seconds(4);

// Runs stop on a thread of its own and waits for it at most bound. When stop has not returned by
// then, overrun is called (the daemon exits from it); StopWithin then still waits for stop, which
// an overrun that returns must have released. True when stop returned within the bound.
bool StopWithin(const std::function<void()>& stop, base::Duration bound, const std::function<void()>& overrun);

}  // namespace installhelper
