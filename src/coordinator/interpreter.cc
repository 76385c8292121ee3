/*
 * Carries an operation one step forward. The state names an action; a finished operation yields
 * its result, and otherwise the action's report, made here or by the caller's executor, becomes an
 * event that the transition turns into the next state. Nothing is stored: the caller receives the
 * outcome.
 */
#include "coordinator/interpreter.h"

namespace coordinator {

using protocol::OperationRequestDocument;
using protocol::OperationStateDocument;

const base::Error& errInterpretationRejected() {
  static const base::Error err = base::NewError("coordinator interpretation rejected");
  return err;
}

// These three actions need no outside work, so their success is reported directly; no value means
// the executor must run.
std::optional<EffectResult> internalEffectResult(std::string_view action) {
  if (action == ActionPrepareQuit) return EffectResult{EventKind(EventQuitPrepared), std::nullopt, std::nullopt};
  if (action == ActionCommit) return EffectResult{EventKind(EventCommitSucceeded), std::nullopt, std::nullopt};
  if (action == ActionRecordRollbackAttempt) {
    return EffectResult{EventKind(EventRollbackStarted), std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

// Ties the state to its request by operation and digest, so a state cannot advance under another
// request.
bool boundRequestState(const OperationRequestDocument& request, const OperationStateDocument& state) {
  return request.Request.SchemaVersion == protocol::Version && request.Request.OperationID == state.OperationID &&
         request.RequestDigest == state.RequestDigest;
}

base::Result<StepOutcome> Advance(const base::Context* ctx, const OperationRequestDocument& request,
                                  const OperationStateDocument& state, const base::Clock* now,
                                  const ExecuteEffect& execute) {
  if (ctx == nullptr) return errInterpretationRejected();
  if (!boundRequestState(request, state)) return errInterpretationRejected();

  base::Result<Action> action = NextAction(state);
  if (!action.ok()) return action.error();

  if (*action == ActionPublishResult) {
    // Neither cancellation nor the clock matter here: a finished operation can always be published.
    base::Result<protocol::OperationResultDocument> result = TerminalResult(request, state);
    if (!result.ok()) return result.error();
    StepOutcome outcome;
    outcome.Kind = StepOutcomeKind::RESULT;
    outcome.Result = std::move(result).value();
    return outcome;
  }

  // Cancellation is checked before the effect starts; the executor receives the context for the
  // time after that.
  if (base::Error err = ctx->Err()) return err;
  if (now == nullptr) return errInterpretationRejected();

  EffectResult report;
  if (std::optional<EffectResult> internal = internalEffectResult(*action)) {
    report = std::move(*internal);
  } else {
    if (!execute) return errInterpretationRejected();
    // The runtime gets copies: whatever it does to them cannot reach `state`.
    base::Result<EffectResult> effect = execute(*ctx, *action, request, cloneState(state));
    // An executor error ends the step without an event, leaving the state as it was.
    if (!effect.ok()) return effect.error();
    report = std::move(effect).value();
  }

  // The event time is read once the effect has finished.
  Event event{std::move(report.Kind), now->NowMillis(), std::move(report.Failure), std::move(report.Process)};
  // Works from the caller's original state, and may still reject the event.
  TransitionResult next = Transition(state, event);
  if (next.Err) return next.Err;

  StepOutcome outcome;
  outcome.Kind = StepOutcomeKind::STATE;
  outcome.State = std::move(next.State);
  return outcome;
}

}  // namespace coordinator
