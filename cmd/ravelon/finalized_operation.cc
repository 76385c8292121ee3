/*
 * Brings an operation to its published result in at most two writes. The request and state are
 * read from the store; a state that is not yet terminal is moved on by one launch-abandoned
 * transition and written, and the result is then derived from the terminal state and published.
 * Writing the state first means that a stop between the two writes leaves a terminal state, from
 * which a later call only has to publish.
 */
#include "ravelon/finalized_operation.h"

#include <algorithm>

#include "coordinator/terminal.h"
#include "coordinator/transition.h"
#include "operation/store.h"

namespace ravelon {

const base::Error& errCoordinatorRunRejected() {
  static const base::Error err = base::NewError("coordinator run rejected");
  return err;
}

base::Error settleFinalizedOperation(const std::string& userDataPath, const std::string& operationID,
                                     const std::string& requestDigest, const base::Clock& clock) {
  auto opened = operation::Open(userDataPath, operationID, requestDigest);
  if (!opened.ok()) {
    if (base::Is(opened.error(), operation::ErrOperationReplay())) return base::Error();  // already published
    return opened.error();
  }
  std::unique_ptr<operation::Store> store = std::move(*opened);  // closed on every way out

  ASSIGN_OR_RETURN(protocol::OperationRequestDocument request, store->ReadRequest());
  ASSIGN_OR_RETURN(protocol::OperationStateDocument state, store->ReadState());

  if (!coordinator::TerminalStatus(state.Phase)) {
    coordinator::Event event;
    event.Kind = std::string(coordinator::EventLaunchAbandoned);
    // Time must not run backwards in the state: with updatedAt 5000 and a clock at 4000, the event
    // is dated 5000.
    event.OccurredAt = std::max(clock.NowMillis(), state.UpdatedAt);
    if (state.Phase == protocol::PhaseLaunch) {
      event.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeApplicationLaunchFailed),
                                                 std::string(protocol::PhaseLaunch), std::nullopt};
    } else if (state.Phase == protocol::PhaseLaunchLKG) {
      event.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeRollbackLaunchFailed),
                                                 std::string(protocol::PhaseLaunchLKG), std::nullopt};
    } else {
      // Returns before any write, so the stored state stays as it was.
      return errCoordinatorRunRejected();
    }
    coordinator::TransitionResult next = coordinator::Transition(state, event);
    if (next.Err) return next.Err;
    RETURN_IF_ERROR(store->WriteState(next.State));
    state = std::move(next.State);
  }

  ASSIGN_OR_RETURN(protocol::OperationResultDocument result, coordinator::TerminalResult(request, state));
  return store->WriteResult(result);
}

}  // namespace ravelon
