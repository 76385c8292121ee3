// The WAIT_FOR_PROCESSES effect: the application that asked for the update must be gone before
// anything is installed. Its main process gets a generous budget, its related processes a short
// grace period, after which they are terminated in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "coordinator/interpreter.h"
#include "protocol/documents.h"

namespace ravelon {

inline constexpr base::Duration processExitTimeout = std::chrono::seconds(120);
inline constexpr base::Duration relatedProcessExitGraceTimeout = std::chrono::seconds(5);
// Each termination's budget and the limit of the whole termination pass.
inline constexpr base::Duration processTerminationTimeout = std::chrono::seconds(10);

// "coordinator process wait rejected"
const base::Error& errProcessWaitRejected();

using waitForProcessExit = std::function<base::Error(
    const base::Context& ctx, const std::vector<protocol::ProcessSnapshot>& snapshots, base::Duration budget)>;
using terminateProcess =
    std::function<base::Error(const base::Context& ctx, const protocol::ProcessSnapshot& snapshot, base::Duration budget)>;

// PROCESSES_EXITED, or PRE_MUTATION_FAILED with PROCESS_EXIT_TIMEOUT when a process outlives its
// budget; any other failure is an error of the run.
base::Result<coordinator::EffectResult> executeProcessWait(const base::Context& ctx,
                                                           const protocol::OperationRequestDocument& request,
                                                           const protocol::OperationStateDocument& state);
base::Result<coordinator::EffectResult> executeProcessWaitWith(const base::Context& ctx,
                                                               const protocol::OperationRequestDocument& request,
                                                               const protocol::OperationStateDocument& state,
                                                               const waitForProcessExit& wait,
                                                               const terminateProcess& terminate);

}  // namespace ravelon
