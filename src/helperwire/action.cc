/*
 * Decides which action requests and answers are well formed, by checking fields against each other
 * and not just one by one. NewActionRequest builds a request and passes it through
 * ValidActionRequest before handing it out. ValidActionResponse checks version, reference, action
 * and diagnostics first, then settles finalize itself and leaves the other verbs to a status
 * table. The checks keep no state between calls and change nothing in what they are given.
 */
#include "helperwire/action.h"

#include <re2/re2.h>

#include "base/text.h"
#include "helperwire/frame.h"
#include "protocol/protocol.h"

namespace helperwire {

namespace {

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (value == v) return true;
  }
  return false;
}

bool matchesNativeOutcome(const std::string& value) {
  // Compiled once, on the first call, and reused after that.
  static const re2::RE2 pattern{std::string(nativeOutcomePattern)};
  return re2::RE2::FullMatch(value, pattern);
}

// The status table for prepare, install and rollback.
bool validNonFinalizeStatus(const ActionResponse& r) {
  using namespace transaction;
  const bool prepare = r.Verb == VerbPrepare;
  const bool mutating = r.Verb == VerbInstall || r.Verb == VerbRollback;
  const bool noCode = r.FailureCode.empty();
  const bool noDisk = !r.DiskSpace.has_value();
  if (r.Status == StatusSucceeded) return noCode && noDisk;
  if (r.Status == StatusFailed) {
    // This code is tied to prepare and must bring its numbers: 100 bytes required with 99
    // available passes. Any other failure code must come without them.
    if (r.FailureCode == protocol::FailureCodeInsufficientDiskSpace) {
      return prepare && r.DiskSpace.has_value() && protocol::IsValidDiskSpaceOutcome(*r.DiskSpace);
    }
    return protocol::IsFailureCode(r.FailureCode) && noDisk;
  }
  if (r.Status == StatusNotStarted) return mutating && protocol::IsFailureCode(r.FailureCode) && noDisk;
  if (r.Status == StatusRestartRequired) return mutating && noCode && noDisk;
  if (r.Status == StatusMutationOutcomeUnknown) {
    // An unknown outcome needs the failure code of its own verb, and a native outcome that agrees
    // with whether the installer started. This is the one status for which the table looks at
    // diagnostics.
    const bool codeFits = (r.Verb == VerbInstall && r.FailureCode == protocol::FailureCodeInstallerFailed) ||
                          (r.Verb == VerbRollback && r.FailureCode == protocol::FailureCodeRollbackInstallerFailed);
    if (!codeFits || !noDisk || !r.Diagnostics) return false;
    const InstallerDiagnostics& d = *r.Diagnostics;
    return (d.Started && d.NativeOutcome == NativeOutcomeMutationOutcomeUnknown) ||
           (!d.Started && d.NativeOutcome == NativeOutcomeRecoveryUnresolved);
  }
  return false;
}

}  // namespace

base::Result<ActionRequest> NewActionRequest(const Reference& reference, const transaction::Action& action,
                                             std::string_view policy) {
  // Filled by position, so the order must follow the struct; swapping two of the strings would
  // still compile.
  ActionRequest request{1, reference.OperationID, reference.RequestDigest, action.Verb, action.ArtifactRole,
                        std::string(policy)};
  if (!ValidActionRequest(request)) return errInvalidFrame();
  return request;
}

bool ValidActionRequest(const ActionRequest& request) {
  if (request.SchemaVersion != 1 || !ValidReference({request.OperationID, request.RequestDigest})) return false;
  if (!transaction::IsValidAction({request.Verb, request.ArtifactRole})) return false;
  if (request.Verb == transaction::VerbFinalize) return transaction::IsValidFinalizationPolicy(request.Finalization);
  // A policy on any verb but finalize makes the request invalid.
  return request.Finalization.empty();
}

bool validInstallerDiagnostics(const std::optional<InstallerDiagnostics>& diagnostics) {
  if (!diagnostics) return true;
  const InstallerDiagnostics& d = *diagnostics;
  if (d.DurationMs < 0 || d.DurationMs > maxInstallerDurationMs) return false;
  if (d.ExitCode < -1 || d.ExitCode > maxInstallerExitCode) return false;
  if (d.Signaled && !d.Started) return false;
  // An installer that did not start must report exactly -1, so 0 cannot pass for a success. A
  // started one may report -1 too.
  if (!d.Started && (d.ExitCode != -1 || d.Signaled)) return false;
  if (!matchesNativeOutcome(d.NativeOutcome)) return false;
  // The limit counts bytes, not characters: "é" uses two of them.
  return d.Output.size() <= maxInstallerOutputBytes && base::IsValidUTF8(d.Output) &&
         !containsUnsafeInstallerControl(d.Output);
}

bool ValidActionResponse(const ActionResponse& r) {
  if (r.SchemaVersion != 1 || !ValidReference({r.OperationID, r.RequestDigest})) return false;
  if (!transaction::IsValidAction({r.Verb, r.ArtifactRole})) return false;
  if (!validInstallerDiagnostics(r.Diagnostics)) return false;
  // Even well-formed diagnostics are refused on a verb that runs no installer.
  if (r.Diagnostics && !isOneOf(r.Verb, {transaction::VerbInstall, transaction::VerbRollback})) return false;
  if (r.Verb == transaction::VerbFinalize) {
    // Finalize has a single valid status, so a failed finalize cannot be expressed as an answer.
    return r.Status == StatusSucceeded && transaction::IsValidFinalizationPolicy(r.Finalization) &&
           r.FailureCode.empty() && !r.DiskSpace.has_value();
  }
  if (!r.Finalization.empty()) return false;
  return validNonFinalizeStatus(r);
}

}  // namespace helperwire
