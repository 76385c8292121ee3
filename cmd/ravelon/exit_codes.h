// Exit codes of the coordinator.
#pragma once

namespace ravelon {

inline constexpr int successExitCode = 0;
inline constexpr int usageExitCode = 64;     // the invocation is invalid
inline constexpr int rejectedExitCode = 65;  // refused, or ended without a committed result
inline constexpr int internalExitCode = 70;  // internal failure, or no valid build description

}  // namespace ravelon
