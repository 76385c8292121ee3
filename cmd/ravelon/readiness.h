// The readiness byte: the application passes the write end of a pipe as descriptor 3 and learns
// from one byte whether the coordinator took the operation (1) or gave it up (2); end of file
// without a byte means the coordinator stopped earlier.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/fd.h"
#include "ravelon/invocation.h"

namespace ravelon {

inline constexpr int readinessFileDescriptor = 3;
inline constexpr uint8_t readinessReadyByte = 1;
inline constexpr uint8_t readinessRejectedByte = 2;

// "coordinator readiness target is invalid"
const base::Error& errReadinessTargetInvalid();
// "coordinator readiness pipe is invalid"
const base::Error& errReadinessPipeInvalid();
// "coordinator readiness write was incomplete"
const base::Error& errReadinessWriteIncomplete();

// Takes over the readiness descriptor if it is open now. Called once at program start, before
// anything is opened: a descriptor number that was free at start and later reused by a file of
// the run must never receive the byte or be closed by the signal. The descriptor is marked
// close-on-exec so that no child keeps the pipe open.
void claimReadinessDescriptor(int fd = readinessFileDescriptor);

// Writes the signal to the claimed descriptor when the target is the unix descriptor, and closes
// it; nothing for readinessNone. The descriptor is used at most once per process.
base::Error signalReadiness(readinessTarget target, uint8_t signal);

// Writes exactly one byte (1 or 2) and closes the file after the attempt, whatever its outcome;
// the write and close errors are joined.
base::Error writeReadinessAndClose(base::UniqueFd file, uint8_t signal);

}  // namespace ravelon
