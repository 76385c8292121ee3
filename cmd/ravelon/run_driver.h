// The step loop of a run and the failure capture that leaves every failed run with a terminal
// record where that is safe: up to maxCoordinatorSteps transitions, each state persisted before
// the next step, the result published once and then completed by the runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "coordinator/interpreter.h"
#include "protocol/documents.h"
#include "ravelon/runtime_interfaces.h"

namespace ravelon {

// The most state transitions one run performs.
inline constexpr int maxCoordinatorSteps = 32;

// "coordinator panicked": a fault was raised inside the step loop.
const base::Error& errCoordinatorPanicked();
// "coordinator failure capture panicked"
const base::Error& errCoordinatorFailureCapturePanicked();
// "coordinator recovery remains pending": an install may have touched the installation, so only a
// recovery invocation may decide the outcome.
const base::Error& errCoordinatorRecoveryPending();

// The runtime's completion as the step loop calls it.
using completeEffect =
    std::function<base::Error(const base::Context& ctx, const protocol::OperationResultDocument& result)>;

// What the step loop reports.
struct coordinatorRunOutcome {
  std::optional<protocol::OperationResultDocument> result;  // published or captured
  bool restartRequired = false;
  bool recoveryPending = false;
};

struct coordinatorRun {
  coordinatorRunOutcome outcome;
  base::Error err;
};

// The loop alone: Advance, persist, publish and complete. Context, store, clock and complete must
// be given (errCoordinatorRunRejected otherwise); more than maxCoordinatorSteps steps is
// errCoordinatorRunRejected. Faults raised by the runtime pass through.
coordinatorRun runCoordinatorSteps(const base::Context* ctx, const protocol::OperationRequestDocument& request,
                                   const protocol::OperationStateDocument& state, documentStore* store,
                                   const base::Clock* now, const coordinator::ExecuteEffect& execute,
                                   const completeEffect& complete);

// The loop with its clean-up: on any error, or a fault raised inside the loop (which becomes
// errCoordinatorPanicked), the failure is captured; a captured result replaces the outcome and the
// capture's error is reported with the run's.
coordinatorRun runCoordinator(const base::Context* ctx, const protocol::OperationRequestDocument& request,
                              const protocol::OperationStateDocument& state, operationStore* store,
                              const base::Clock* now, const coordinator::ExecuteEffect& execute,
                              const completeEffect& complete);

// Leaves a terminal record: an existing result is returned as it is; a working state is moved by
// COORDINATOR_FAILED (INTERNAL_FAILURE in its phase) and persisted, unless an install attempt is
// pending (errCoordinatorRecoveryPending, nothing written); then the terminal result is published.
base::Result<protocol::OperationResultDocument> captureCoordinatorFailure(
    const protocol::OperationRequestDocument& request, operationStore* store, const base::Clock* now);
// The same; a fault raised during the capture becomes errCoordinatorFailureCapturePanicked.
base::Result<protocol::OperationResultDocument> captureCoordinatorFailureSafely(
    const protocol::OperationRequestDocument& request, operationStore* store, const base::Clock* now);

struct runtimeCreationFailure {
  bool ownerAbsent = false;
  base::Error err;
};

// Captures the failure after the runtime could not be created. ownerAbsent holds only when the
// capture succeeded and the creation error carries errMacosNativeOwnerAbsent: no install helper
// acted for the operation and it already has its terminal result. The error reports the creation
// and capture errors together.
runtimeCreationFailure handleRuntimeCreationFailure(const protocol::OperationRequestDocument& request,
                                                    operationStore* store, const base::Clock* now,
                                                    const base::Error& creationErr);

// The journal's name for the stage at which runtime creation failed.
std::string runtimeCreationFailureStage(const base::Error& creationErr);

}  // namespace ravelon
