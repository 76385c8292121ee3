// Phase transitions: the only way an operation's state changes. Transition takes the current state
// and one event (what an action found, stamped with the time its step ended) and returns the next
// state, or refuses and leaves the state exactly as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/documents.h"

namespace coordinator {

// Largest counter or timestamp (2^53 - 1).
inline constexpr int64_t maxSafeInteger = 9007199254740991;

// What an action found. Closed set of 32 values; anything else is refused by Transition.
using EventKind = std::string;

inline constexpr std::string_view EventQuitPrepared = "QUIT_PREPARED";
inline constexpr std::string_view EventProcessesExited = "PROCESSES_EXITED";
inline constexpr std::string_view EventInstallPrepared = "INSTALL_PREPARED";
inline constexpr std::string_view EventAuthorizationCancelled = "AUTHORIZATION_CANCELLED";
inline constexpr std::string_view EventInstallSucceeded = "INSTALL_SUCCEEDED";
inline constexpr std::string_view EventInstallRestartRequired = "INSTALL_RESTART_REQUIRED";
inline constexpr std::string_view EventInstallFailed = "INSTALL_FAILED";
inline constexpr std::string_view EventMutationOutcomeUnknown = "MUTATION_OUTCOME_UNKNOWN";
inline constexpr std::string_view EventPreMutationFailed = "PRE_MUTATION_FAILED";
inline constexpr std::string_view EventTerminalFailed = "TERMINAL_FAILED";
inline constexpr std::string_view EventCoordinatorFailed = "COORDINATOR_FAILED";
inline constexpr std::string_view EventReconciledTargetInstalled = "RECONCILED_TARGET_INSTALLED";
inline constexpr std::string_view EventReconciledLKGInstalled = "RECONCILED_LKG_INSTALLED";
inline constexpr std::string_view EventReconciledInstallNeedsRollback = "RECONCILED_INSTALL_NEEDS_ROLLBACK";
inline constexpr std::string_view EventTargetVerified = "TARGET_VERIFIED";
inline constexpr std::string_view EventTargetLaunched = "TARGET_LAUNCHED";
inline constexpr std::string_view EventTargetFailed = "TARGET_FAILED";
inline constexpr std::string_view EventLaunchAbandoned = "LAUNCH_ABANDONED";
inline constexpr std::string_view EventHealthAcknowledged = "HEALTH_ACKNOWLEDGED";
inline constexpr std::string_view EventCommitSucceeded = "COMMIT_SUCCEEDED";
inline constexpr std::string_view EventRollbackStarted = "ROLLBACK_STARTED";
inline constexpr std::string_view EventRollbackSucceeded = "ROLLBACK_SUCCEEDED";
inline constexpr std::string_view EventRollbackRestartRequired = "ROLLBACK_RESTART_REQUIRED";
inline constexpr std::string_view EventRollbackFailed = "ROLLBACK_FAILED";
inline constexpr std::string_view EventReconciledRollbackSucceeded = "RECONCILED_ROLLBACK_SUCCEEDED";
inline constexpr std::string_view EventReconciledRollbackNeedsRetry = "RECONCILED_ROLLBACK_NEEDS_RETRY";
inline constexpr std::string_view EventReconciledLKGLaunchNeedsRetry = "RECONCILED_LKG_LAUNCH_NEEDS_RETRY";
inline constexpr std::string_view EventReconciledRollbackFailed = "RECONCILED_ROLLBACK_FAILED";
inline constexpr std::string_view EventRollbackVerified = "ROLLBACK_VERIFIED";
inline constexpr std::string_view EventLKGLaunched = "LKG_LAUNCHED";
inline constexpr std::string_view EventRestartResumed = "RESTART_RESUMED";
inline constexpr std::string_view EventRollbackRestartResumed = "ROLLBACK_RESTART_RESUMED";

// All event kinds, in declaration order.
inline constexpr std::string_view allEventKinds[] = {
    EventQuitPrepared,
    EventProcessesExited,
    EventInstallPrepared,
    EventAuthorizationCancelled,
    EventInstallSucceeded,
    EventInstallRestartRequired,
    EventInstallFailed,
    EventMutationOutcomeUnknown,
    EventPreMutationFailed,
    EventTerminalFailed,
    EventCoordinatorFailed,
    EventReconciledTargetInstalled,
    EventReconciledLKGInstalled,
    EventReconciledInstallNeedsRollback,
    EventTargetVerified,
    EventTargetLaunched,
    EventTargetFailed,
    EventLaunchAbandoned,
    EventHealthAcknowledged,
    EventCommitSucceeded,
    EventRollbackStarted,
    EventRollbackSucceeded,
    EventRollbackRestartRequired,
    EventRollbackFailed,
    EventReconciledRollbackSucceeded,
    EventReconciledRollbackNeedsRetry,
    EventReconciledLKGLaunchNeedsRetry,
    EventReconciledRollbackFailed,
    EventRollbackVerified,
    EventLKGLaunched,
    EventRestartResumed,
    EventRollbackRestartResumed,
};

// One report fed into Transition.
struct Event {
  EventKind Kind;
  int64_t OccurredAt = 0;  // when the step ended, ms since the Unix epoch
  std::optional<protocol::OperationFailure> Failure;
  std::optional<protocol::ProcessSnapshot> Process;
};

// "coordinator transition rejected"
const base::Error& errTransitionRejected();

// Transition's answer: the next state and no error, or the unchanged input state and
// errTransitionRejected.
struct TransitionResult {
  protocol::OperationStateDocument State;
  base::Error Err;
};

// Moves `state` by `event` through the transition table. Accepting adds 1 to Sequence and sets
// UpdatedAt to the event time; refusing returns a copy of the input and errTransitionRejected.
[[nodiscard]] TransitionResult Transition(const protocol::OperationStateDocument& state, const Event& event);

// The parts of Transition.

// Schema, known working phase, sequence room for one more, time never going backwards, counters.
bool validTransitionBoundary(const protocol::OperationStateDocument& state, const Event& event);
// Applies the matching row of the transition table to a deep copy of state (Sequence and
// UpdatedAt untouched); nullopt when no row accepts the event.
std::optional<protocol::OperationStateDocument> transitionPhase(const protocol::OperationStateDocument& state,
                                                                const Event& event);
// A deep copy: processes, failure and its disk-space detail are fresh records.
protocol::OperationStateDocument cloneState(const protocol::OperationStateDocument& state);

// A failure event of an install or rollback step whose outcome is not known.
bool unknownMutationFailure(const protocol::OperationStateDocument& state, const Event& event);

// Failure groups that steer the state machine.
// The prepared install never started (phase INSTALL).
bool retryablePreparedInstallFailure(const std::optional<protocol::OperationFailure>& failure);
// The install may have changed the installation and needs reconciling (phase INSTALL).
bool reconciledInstallFailure(const std::optional<protocol::OperationFailure>& failure);
// The rollback may be run again (any phase).
bool retryableRollbackFailure(const std::optional<protocol::OperationFailure>& failure);
// The last known good launch may be tried again (phase LAUNCH_LKG).
bool retryableLKGLaunchFailure(const std::optional<protocol::OperationFailure>& failure);

// Phase sets: all 20 phases; the 6 terminal ones.
bool knownPhase(std::string_view phase);
bool terminalPhase(std::string_view phase);

}  // namespace coordinator
