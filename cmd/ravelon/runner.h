// The run command: one update operation named by the invocation.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/clock.h"

namespace ravelon {

// Parses and admits the invocation (usage errors end with usageExitCode before anything is
// opened) and runs the operation; returns the exit code.
int runWith(const base::Context& ctx, const std::vector<std::string>& args, const base::Clock* now);

}  // namespace ravelon
