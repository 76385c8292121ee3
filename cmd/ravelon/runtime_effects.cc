/*
 * Carries a target's health check from the wait to the final answer, over slots that the caller
 * owns. awaitTargetHealth empties the endpoint slot and may fill the pending slot;
 * completeRuntimeHealth answers that acknowledgement for a committed result, and
 * closeRuntimeHealth rejects one that is still there. Both move the acknowledgement out and reset
 * the slot before calling Respond, so a later call finds nothing to answer. The slots are changed
 * without a lock, so calls on the same slots must not overlap. Helper finalization touches no slot
 * and can reach completion as a function argument.
 */
#include "ravelon/runtime_effects.h"

#include <string>
#include <utility>

#include "helperwire/open.h"
#include "transaction/transaction.h"

namespace ravelon {

using base::Error;
using coordinator::EffectResult;

const Error& errRuntimeEffectRejected() {
  static const Error err = base::NewError("coordinator runtime effect rejected");
  return err;
}

const Error& errRuntimeCompletionRejected() {
  static const Error err = base::NewError("runtime completion rejected");
  return err;
}

const Error& errHelperFinalizationRejected() {
  static const Error err = base::NewError("helper finalization rejected");
  return err;
}

namespace {

// Shared by the expired wait and by a successful termination, so both report the same code and
// phase to the coordinator.
EffectResult healthCheckFailed() {
  return EffectResult{std::string(coordinator::EventTargetFailed),
                      protocol::OperationFailure{std::string(protocol::FailureCodeHealthCheckFailed),
                                                 std::string(protocol::PhaseHealthCheck), std::nullopt},
                      std::nullopt};
}

bool committed(const protocol::OperationResultDocument& result) {
  return result.Status == protocol::ResultStatusCommitted;
}

}  // namespace

// Phase and code must both match: the same code recorded in another phase does not allow a retry,
// and neither does a state without a failure.
bool lkgLaunchFailureAllowsRetry(const protocol::OperationStateDocument& state) {
  return state.Failure && state.Failure->Phase == protocol::PhaseLaunchLKG &&
         state.Failure->Code == protocol::FailureCodeRollbackLaunchFailed;
}

base::Result<healthOutcome> healthEffect(const Error& waitErr,
                                         const std::optional<health::PendingAcknowledgement>& pending) {
  if (waitErr) {
    // base::Is also finds the deadline error inside a joined one. A passed deadline is a verdict
    // on the target and so becomes a successful result holding a failure; other errors say nothing
    // about the target and stay errors.
    if (base::Is(waitErr, health::ErrAcknowledgementDeadlineExceeded())) return healthOutcome{healthCheckFailed(), false};
    return waitErr;
  }
  // An acknowledgement without Respond is refused here, because completion would later have no
  // means of answering it.
  if (pending && pending->Respond) {
    return healthOutcome{EffectResult{std::string(coordinator::EventHealthAcknowledged), std::nullopt, std::nullopt},
                         true};
  }
  return errRuntimeEffectRejected();
}

base::Result<healthOutcome> awaitTargetHealth(const base::Context* ctx, healthEndpointSlot* endpoint,
                                              pendingAcknowledgementSlot* pending, base::Duration* responseTimeout,
                                              const protocol::OperationRequestDocument& request,
                                              const protocol::OperationStateDocument& state) {
  // The order guards the dereferences: each pointer is tested before its content is read, and
  // TargetProcess is checked before the expectation below uses it.
  if (ctx == nullptr || endpoint == nullptr || !*endpoint || pending == nullptr || pending->has_value() ||
      responseTimeout == nullptr || *responseTimeout <= base::Duration::zero() || !state.TargetProcess) {
    return errRuntimeEffectRejected();
  }
  const protocol::OperationRequestPayload& r = request.Request;
  // The expectation mixes two applications: the version is the target's, while the principal is
  // the source application's.
  const health::Expectation expected{r.OperationID,    request.RequestDigest, r.HealthNonce,
                                     r.Target.Version, *state.TargetProcess, r.SourceApplication.Principal};
  // The wait closes the endpoint whatever its outcome.
  base::Result<health::PendingAcknowledgement> waited =
      health::Await(*ctx, std::exchange(*endpoint, nullptr), *responseTimeout, expected);
  *responseTimeout = base::Duration::zero();

  std::optional<health::PendingAcknowledgement> acknowledged;
  if (waited.ok()) acknowledged = std::move(*waited);
  base::Result<healthOutcome> outcome = healthEffect(waited.ok() ? Error() : waited.error(), acknowledged);
  // The slots are filled only for an acknowledgement. A wait started with 60 s thus leaves 5 s and
  // a pending answer, or zero and an empty slot.
  if (outcome.ok() && outcome->Pending) {
    *pending = std::move(acknowledged);
    *responseTimeout = healthResponseTimeout;
  }
  return outcome;
}

effectResult terminateFailedTargetHealth(const base::Context* ctx, base::Duration* responseTimeout,
                                         const terminateProcess& terminate, const std::function<Error()>& hook,
                                         const Error& rejection, const protocol::OperationRequestDocument& /*request*/,
                                         const protocol::OperationStateDocument& state) {
  // Cleared before the checks, so that even a refused call leaves no response time behind.
  if (responseTimeout != nullptr) *responseTimeout = base::Duration::zero();
  if (ctx == nullptr || !terminate || !state.TargetProcess) return rejection;
  if (Error err = terminate(*ctx, *state.TargetProcess, failedTargetTerminationTimeout)) {
    return base::Join({rejection, err});
  }
  if (hook) {
    if (Error err = hook()) return base::Join({rejection, err});
  }
  return healthCheckFailed();
}

Error finalizeHelperSession(const base::Context* ctx, helperSession* session, base::Duration timeout,
                            const protocol::OperationResultDocument& result) {
  if (session == nullptr) return Error();
  if (ctx == nullptr || timeout <= base::Duration::zero()) return errHelperFinalizationRejected();
  const std::string_view policy =
      committed(result) ? transaction::FinalizationPolicyCleanup : transaction::FinalizationPolicyPreserve;
  const base::Context limited = base::WithTimeout(*ctx, timeout);
  base::Result<helperwire::ActionResponse> response = session->Finalize(limited, policy);
  if (!response.ok()) return base::Join({errHelperFinalizationRejected(), response.error()});
  // A call that got through can still carry a refusal, so the status is checked apart from the
  // call's own error.
  if (response->Status != helperwire::StatusSucceeded) return errHelperFinalizationRejected();
  return Error();
}

Error completeRuntimeHealth(const base::Context* ctx, healthEndpointSlot* endpoint, pendingAcknowledgementSlot* pending,
                            base::Duration* responseTimeout, const finalizeFunc& finalize,
                            const std::function<Error()>& afterAccepted,
                            const protocol::OperationResultDocument& result) {
  if (ctx == nullptr || pending == nullptr || responseTimeout == nullptr) return errRuntimeCompletionRejected();
  // A null slot pointer counts as an empty slot, so a caller without an endpoint can still
  // complete.
  const bool endpointGone = endpoint == nullptr || !*endpoint;
  auto runFinalize = [&]() { return finalize ? finalize(*ctx, result) : Error(); };

  if (committed(result) && pending->has_value()) {
    if (!endpointGone || *responseTimeout <= base::Duration::zero()) return errRuntimeCompletionRejected();
    health::PendingAcknowledgement acknowledged = std::move(**pending);
    pending->reset();
    const base::Duration answerTimeout = std::exchange(*responseTimeout, base::Duration::zero());
    Error answered = acknowledged.Respond
                         ? acknowledged.Respond(base::WithTimeout(*ctx, answerTimeout),
                                                protocol::HealthResponseStatusAccepted)
                         : errRuntimeCompletionRejected();
    // Finalizing and the hook run even when the answer failed, for instance because the
    // application has gone; returning early would leave the helper session unfinalized. The join
    // keeps all three errors.
    Error finalized = runFinalize();
    Error hooked = afterAccepted ? afterAccepted() : Error();
    return base::Join({answered, finalized, hooked});
  }
  if (committed(result)) {
    // With nothing pending, an open endpoint or leftover time means that a health wait was set up
    // but did not run, so the commit is refused before finalizing.
    if (!endpointGone || *responseTimeout != base::Duration::zero()) return errRuntimeCompletionRejected();
    // The hook is left out here, as no application was told ACCEPTED.
    return runFinalize();
  }
  // Any other outcome: a pending acknowledgement stays for close, which rejects it.
  *responseTimeout = base::Duration::zero();
  return runFinalize();
}

Error closeRuntimeHealth(const base::Context& ctx, healthEndpointSlot* endpoint, pendingAcknowledgementSlot* pending,
                         base::Duration* responseTimeout) {
  if (pending == nullptr || responseTimeout == nullptr) return errRuntimeCompletionRejected();
  Error answered;
  if (pending->has_value()) {
    health::PendingAcknowledgement acknowledged = std::move(**pending);
    pending->reset();
    // The caller's context alone bounds this answer; the remaining response timeout is not applied
    // to it.
    if (acknowledged.Respond) answered = acknowledged.Respond(ctx, protocol::HealthResponseStatusRejected);
  }
  *responseTimeout = base::Duration::zero();
  if (endpoint != nullptr && *endpoint) {
    // The slot is emptied before Close, so a repeated call does not close twice. A failed answer
    // does not prevent the closing.
    healthEndpointSlot open = std::exchange(*endpoint, nullptr);
    return base::Join({answered, open->Close()});
  }
  return answered;
}

}  // namespace ravelon
