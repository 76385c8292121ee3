/*
 * Runs one helper action under a time bound and maps what comes back to an effect result. Each
 * execute function checks its pointers, calls the session and hands a good response to the
 * matching mapping function. The mappings are closed lists: a combination of status and code they
 * don't know becomes a protocol failure, reported as pre-mutation for prepare and as an unknown
 * outcome for install and rollback.
 */
#include "helpereffects/helpereffects.h"

#include <initializer_list>

#include "protocol/documents.h"

namespace helpereffects {

namespace {

using coordinator::EffectResult;
using helperwire::ActionResponse;

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (value == v) return true;
  }
  return false;
}

// A result with neither failure nor process, for outcomes that the kind alone describes.
EffectResult event(std::string_view kind) { return EffectResult{std::string(kind), std::nullopt, std::nullopt}; }

EffectResult failure(std::string_view kind, std::string_view code, std::string_view phase,
                     std::optional<protocol::DiskSpaceOutcome> diskSpace = std::nullopt) {
  return EffectResult{std::string(kind), protocol::OperationFailure{std::string(code), std::string(phase), diskSpace},
                      std::nullopt};
}

}  // namespace

// Prepare counts as coming before any mutation, so everything but success gives
// EventPreMutationFailed and only the failure's details vary.
EffectResult helperPrepareEffect(const ActionResponse& r) {
  using namespace protocol;
  if (r.Status == helperwire::StatusSucceeded) return event(coordinator::EventInstallPrepared);
  if (r.Status == helperwire::StatusFailed) {
    // These codes are accepted only without disk space figures: a HELPER_FAILURE that carries them
    // falls through to the protocol failure below.
    if (isOneOf(r.FailureCode, {FailureCodeHelperFailure, FailureCodeProcessExitTimeout,
                                FailureCodeInstallerStartFailed, FailureCodeArtifactVerificationFailed}) &&
        !r.DiskSpace) {
      return failure(coordinator::EventPreMutationFailed, r.FailureCode, PhaseInstall);
    }
    // The reverse holds here: this code needs the figures, which travel on in the failure.
    if (r.FailureCode == FailureCodeInsufficientDiskSpace && r.DiskSpace) {
      return failure(coordinator::EventPreMutationFailed, r.FailureCode, PhaseInstall, *r.DiskSpace);
    }
  }
  // Other statuses end here too, such as notStarted or restartRequired, which prepare does not
  // accept.
  return failure(coordinator::EventPreMutationFailed, FailureCodeHelperProtocolFailure, PhaseInstall);
}

// Sorts by how much the response settles: StatusFailed with an installer failure is a known failed
// install, and StatusNotStarted with a listed code is a failure before any mutation.
EffectResult helperInstallEffect(const ActionResponse& r) {
  using namespace protocol;
  const std::string& s = r.Status;
  const std::string& code = r.FailureCode;
  if (s == helperwire::StatusSucceeded) return event(coordinator::EventInstallSucceeded);
  if (s == helperwire::StatusFailed && code == FailureCodeInstallerFailed) {
    return failure(coordinator::EventInstallFailed, code, PhaseInstall);
  }
  if (s == helperwire::StatusNotStarted &&
      isOneOf(code, {FailureCodeHelperFailure, FailureCodeInstallerStartFailed, FailureCodeArtifactVerificationFailed})) {
    return failure(coordinator::EventPreMutationFailed, code, PhaseInstall);
  }
  if (s == helperwire::StatusRestartRequired) return event(coordinator::EventInstallRestartRequired);
  if (s == helperwire::StatusMutationOutcomeUnknown && code == FailureCodeInstallerFailed) {
    return failure(coordinator::EventMutationOutcomeUnknown, code, PhaseInstall);
  }
  // An unexpected pair, such as failed with ARTIFACT_VERIFICATION_FAILED, gives no ground for
  // claiming that nothing changed, so the outcome is unknown.
  return failure(coordinator::EventMutationOutcomeUnknown, FailureCodeHelperProtocolFailure, PhaseInstall);
}

// Unlike install, this has no pre-mutation result: a rollback that did not start is either failed
// or unknown, depending on the code.
EffectResult helperRollbackEffect(const ActionResponse& r) {
  using namespace protocol;
  const std::string& s = r.Status;
  const std::string& code = r.FailureCode;
  if (s == helperwire::StatusSucceeded) return event(coordinator::EventRollbackSucceeded);
  if (s == helperwire::StatusFailed &&
      isOneOf(code, {FailureCodeArtifactVerificationFailed, FailureCodeRollbackInstallerFailed})) {
    return failure(coordinator::EventRollbackFailed, code, PhaseRollback);
  }
  if (s == helperwire::StatusNotStarted && code == FailureCodeArtifactVerificationFailed) {
    return failure(coordinator::EventRollbackFailed, code, PhaseRollback);
  }
  // The same code under StatusFailed gives EventRollbackFailed; with StatusNotStarted the outcome
  // counts as unknown, though the code is kept.
  if (s == helperwire::StatusNotStarted && code == FailureCodeRollbackInstallerFailed) {
    return failure(coordinator::EventMutationOutcomeUnknown, code, PhaseRollback);
  }
  if (s == helperwire::StatusRestartRequired) return event(coordinator::EventRollbackRestartRequired);
  if (s == helperwire::StatusMutationOutcomeUnknown && code == FailureCodeRollbackInstallerFailed) {
    return failure(coordinator::EventMutationOutcomeUnknown, code, PhaseRollback);
  }
  return failure(coordinator::EventMutationOutcomeUnknown, FailureCodeHelperProtocolFailure, PhaseRollback);
}

EffectResult executeHelperPrepare(const base::Context* ctx, helperwire::helperSession* helper,
                                  std::string_view transportFailureCode) {
  if (!ctx || !helper) {
    return failure(coordinator::EventPreMutationFailed, protocol::FailureCodeHelperUnavailable, protocol::PhaseInstall);
  }
  base::Result<ActionResponse> response = helper->Prepare(base::WithTimeout(*ctx, helperPrepareTimeout));
  // Only a failed exchange uses the caller's code; a null argument above has its own fixed one.
  if (!response.ok()) return failure(coordinator::EventPreMutationFailed, transportFailureCode, protocol::PhaseInstall);
  return helperPrepareEffect(*response);
}

EffectResult executeHelperInstall(const base::Context* ctx, helperwire::helperSession* helper) {
  if (!ctx || !helper) {
    return failure(coordinator::EventMutationOutcomeUnknown, protocol::FailureCodeHelperUnavailable,
                   protocol::PhaseInstall);
  }
  base::Result<ActionResponse> response = helper->Install(base::WithTimeout(*ctx, helperInstallTimeout));
  // The answer may have been lost after the installer ran, so a failed exchange cannot be reported
  // as a failure before mutation.
  if (!response.ok()) {
    return failure(coordinator::EventMutationOutcomeUnknown, protocol::FailureCodeHelperUnavailable,
                   protocol::PhaseInstall);
  }
  return helperInstallEffect(*response);
}

// Follows the same path as install, but its failures carry PhaseRollback.
EffectResult executeHelperRollback(const base::Context* ctx, helperwire::helperSession* helper) {
  if (!ctx || !helper) {
    return failure(coordinator::EventMutationOutcomeUnknown, protocol::FailureCodeHelperUnavailable,
                   protocol::PhaseRollback);
  }
  base::Result<ActionResponse> response = helper->Rollback(base::WithTimeout(*ctx, helperRollbackTimeout));
  if (!response.ok()) {
    return failure(coordinator::EventMutationOutcomeUnknown, protocol::FailureCodeHelperUnavailable,
                   protocol::PhaseRollback);
  }
  return helperRollbackEffect(*response);
}

}  // namespace helpereffects
