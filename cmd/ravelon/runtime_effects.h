// The platform-independent pieces of the runtime's effects and completion: waiting for the
// launched application's health acknowledgement, terminating a target that failed its health
// check, answering a pending acknowledgement exactly once, and finalizing the install helper
// session with the policy the result calls for.
//
// The health state lives in the platform runtime as three slots handed in by pointer: the
// endpoint (none until a launch or a restart creates one), the pending acknowledgement (empty
// until a verified one arrives) and the response timeout (the wait's idle timeout while an
// endpoint waits, healthResponseTimeout while an acknowledgement is pending, zero when there is
// nothing to answer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "coordinator/interpreter.h"
#include "health/endpoint.h"
#include "health/exchange.h"
#include "protocol/documents.h"
#include "ravelon/process_wait.h"
#include "ravelon/runtime_interfaces.h"

namespace ravelon {

// Time allowed for answering an acknowledged application.
inline constexpr base::Duration healthResponseTimeout = std::chrono::seconds(5);
// Budget for terminating a target that failed its health check.
inline constexpr base::Duration failedTargetTerminationTimeout = std::chrono::seconds(120);

// "coordinator runtime effect rejected"
const base::Error& errRuntimeEffectRejected();
// "runtime completion rejected"
const base::Error& errRuntimeCompletionRejected();
// "helper finalization rejected"
const base::Error& errHelperFinalizationRejected();

// The state records a last-known-good launch that failed in a way that may be tried again:
// ROLLBACK_LAUNCH_FAILED in LAUNCH_LKG.
bool lkgLaunchFailureAllowsRetry(const protocol::OperationStateDocument& state);

using healthEndpointSlot = std::shared_ptr<health::Endpoint>;
using pendingAcknowledgementSlot = std::optional<health::PendingAcknowledgement>;

// An effect result of the health wait and whether an acknowledgement is now pending.
struct healthOutcome {
  coordinator::EffectResult Effect;
  bool Pending = false;
};

// The wait's outcome as an effect: a passed deadline is TARGET_FAILED (HEALTH_CHECK_FAILED in
// HEALTH_CHECK); another wait error is returned; a pending acknowledgement with an answer function
// is HEALTH_ACKNOWLEDGED; anything else is errRuntimeEffectRejected.
base::Result<healthOutcome> healthEffect(const base::Error& waitErr,
                                         const std::optional<health::PendingAcknowledgement>& pending);

// Waits on the endpoint for the target's verified acknowledgement with the idle timeout in
// *responseTimeout. Refused (errRuntimeEffectRejected, nothing touched) without a context or an
// endpoint, with an acknowledgement already pending, a timeout of zero or less, or no target
// process in the state. The wait consumes the endpoint: afterwards the endpoint slot is empty and
// the timeout zero, or healthResponseTimeout with the acknowledgement stored as pending.
base::Result<healthOutcome> awaitTargetHealth(const base::Context* ctx, healthEndpointSlot* endpoint,
                                              pendingAcknowledgementSlot* pending, base::Duration* responseTimeout,
                                              const protocol::OperationRequestDocument& request,
                                              const protocol::OperationStateDocument& state);

// After a failed health wait: clears the response timeout, then terminates the state's target
// process (budget failedTargetTerminationTimeout) and reports TARGET_FAILED, running the hook
// after a successful termination. A failed termination or hook is the rejection joined with its
// error; without a context, terminate function or target process, the rejection alone.
effectResult terminateFailedTargetHealth(const base::Context* ctx, base::Duration* responseTimeout,
                                         const terminateProcess& terminate, const std::function<base::Error()>& hook,
                                         const base::Error& rejection,
                                         const protocol::OperationRequestDocument& request,
                                         const protocol::OperationStateDocument& state);

// Finalizes the helper session: "cleanup" for a COMMITTED result, "preserve" otherwise, under a
// context limited to timeout. No session: nothing to do. Anything but a "succeeded" answer is
// errHelperFinalizationRejected (joined with the call's error).
base::Error finalizeHelperSession(const base::Context* ctx, helperSession* session, base::Duration timeout,
                                  const protocol::OperationResultDocument& result);

using finalizeFunc =
    std::function<base::Error(const base::Context& ctx, const protocol::OperationResultDocument& result)>;

// The health part of a runtime's completion. A COMMITTED result with a pending acknowledgement
// answers it ACCEPTED (under the remaining response timeout), then finalizes and runs the hook;
// every other case only finalizes, leaving a pending acknowledgement to closeRuntimeHealth.
// Inconsistent slots are errRuntimeCompletionRejected and nothing is answered.
base::Error completeRuntimeHealth(const base::Context* ctx, healthEndpointSlot* endpoint,
                                  pendingAcknowledgementSlot* pending, base::Duration* responseTimeout,
                                  const finalizeFunc& finalize, const std::function<base::Error()>& afterAccepted,
                                  const protocol::OperationResultDocument& result);

// The health part of a runtime's close: a pending acknowledgement is answered REJECTED, the
// timeout cleared and a remaining endpoint closed (its socket removed).
base::Error closeRuntimeHealth(const base::Context& ctx, healthEndpointSlot* endpoint,
                               pendingAcknowledgementSlot* pending, base::Duration* responseTimeout);

}  // namespace ravelon
