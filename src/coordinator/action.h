// Actions: the one piece of work due in a state, named from the state alone.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/documents.h"

namespace coordinator {

// The work that is due. Closed set of 16 values.
using Action = std::string;

inline constexpr std::string_view ActionPrepareQuit = "PREPARE_QUIT";                      // internal
inline constexpr std::string_view ActionWaitForProcesses = "WAIT_FOR_PROCESSES";
inline constexpr std::string_view ActionPrepareInstall = "PREPARE_INSTALL";
inline constexpr std::string_view ActionInstall = "INSTALL";
inline constexpr std::string_view ActionReconcileInstall = "RECONCILE_INSTALL";
inline constexpr std::string_view ActionVerifyInstalledVersion = "VERIFY_INSTALLED_VERSION";
inline constexpr std::string_view ActionLaunchTarget = "LAUNCH_TARGET";
inline constexpr std::string_view ActionWaitForHealth = "WAIT_FOR_HEALTH";
inline constexpr std::string_view ActionCommit = "COMMIT";                                 // internal
inline constexpr std::string_view ActionRecordRollbackAttempt = "RECORD_ROLLBACK_ATTEMPT";  // internal
inline constexpr std::string_view ActionRollback = "ROLLBACK";
inline constexpr std::string_view ActionReconcileRollback = "RECONCILE_ROLLBACK";
inline constexpr std::string_view ActionVerifyRollback = "VERIFY_ROLLBACK";
inline constexpr std::string_view ActionLaunchLKG = "LAUNCH_LKG";
inline constexpr std::string_view ActionResumeAfterRestart = "RESUME_AFTER_RESTART";
inline constexpr std::string_view ActionPublishResult = "PUBLISH_RESULT";  // done by Advance itself

// All actions, in declaration order.
inline constexpr std::string_view allActions[] = {
    ActionPrepareQuit,      ActionWaitForProcesses,      ActionPrepareInstall,    ActionInstall,
    ActionReconcileInstall, ActionVerifyInstalledVersion, ActionLaunchTarget,     ActionWaitForHealth,
    ActionCommit,           ActionRecordRollbackAttempt, ActionRollback,          ActionReconcileRollback,
    ActionVerifyRollback,   ActionLaunchLKG,             ActionResumeAfterRestart, ActionPublishResult,
};

// "coordinator action rejected"
const base::Error& errActionRejected();

// The action due in `state`, or errActionRejected when the phase, counters, processes and failure
// fit no row of the action table. The request is not consulted.
base::Result<Action> NextAction(const protocol::OperationStateDocument& state);

// Schema 1, sequence and updatedAt within 0 .. 2^53 - 1, counters at most 1, rollback <= install.
bool validActionBoundary(const protocol::OperationStateDocument& state);
// No target process, no rollback process, no failure.
bool emptyProcessesAndFailure(const protocol::OperationStateDocument& state);

}  // namespace coordinator
