// The interpreter: one step of an operation. Advance names the due action, has it done
// (internally or through the runtime callback), and turns the report into the next state; in a
// terminal phase it derives the result instead. It writes nothing: persisting is the caller's duty.
#pragma once

#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "coordinator/action.h"
#include "coordinator/terminal.h"
#include "coordinator/transition.h"
#include "protocol/documents.h"

namespace coordinator {

// The runtime's report of one action.
struct EffectResult {
  EventKind Kind;
  std::optional<protocol::OperationFailure> Failure;
  std::optional<protocol::ProcessSnapshot> Process;
};

enum class StepOutcomeKind {
  STATE,   // a new state; Result is empty
  RESULT,  // the operation is over; State is empty
};

// What one step produced.
struct StepOutcome {
  StepOutcomeKind Kind = StepOutcomeKind::STATE;
  protocol::OperationStateDocument State;
  protocol::OperationResultDocument Result;
};

// The runtime callback. It receives its own copies of the request and the state, so nothing it
// does to them reaches the caller.
using ExecuteEffect = std::function<base::Result<EffectResult>(
    const base::Context& ctx, const Action& action, protocol::OperationRequestDocument request,
    protocol::OperationStateDocument state)>;

// "coordinator interpretation rejected"
const base::Error& errInterpretationRejected();

// The fixed report of an internal action (PREPARE_QUIT, COMMIT, RECORD_ROLLBACK_ATTEMPT); nullopt
// for an action that the runtime or Advance itself performs.
std::optional<EffectResult> internalEffectResult(std::string_view action);

// The request's schema is 1 and it names the state's operation and digest.
bool boundRequestState(const protocol::OperationRequestDocument& request,
                       const protocol::OperationStateDocument& state);

// One step. `ctx` and `now` may not be null (errInterpretationRejected otherwise); `execute` may be
// empty only when the due action does not need the runtime. The result of a terminal state is
// derived even after `ctx` has ended. A runtime error is returned unchanged and no transition
// happens.
base::Result<StepOutcome> Advance(const base::Context* ctx, const protocol::OperationRequestDocument& request,
                                  const protocol::OperationStateDocument& state, const base::Clock* now,
                                  const ExecuteEffect& execute);

}  // namespace coordinator
