// The action exchange after the open exchange: one ActionRequest frame answered by one
// ActionResponse frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "helperwire/open.h"
#include "protocol/documents.h"
#include "strictjson/strictjson.h"
#include "transaction/transaction.h"

namespace helperwire {

// Limits of InstallerDiagnostics.
inline constexpr int64_t maxInstallerDurationMs = 86400000;  // 24 hours
inline constexpr int64_t maxInstallerExitCode = 2147483647;
inline constexpr size_t maxInstallerOutputBytes = 24576;
inline constexpr std::string_view nativeOutcomePattern = "^[a-zA-Z0-9._-]{1,64}$";
// Native outcomes that qualify a "mutationOutcomeUnknown" answer.
inline constexpr std::string_view NativeOutcomeMutationOutcomeUnknown = "mutationOutcomeUnknown";
inline constexpr std::string_view NativeOutcomeRecoveryUnresolved = "recoveryUnresolved";

// One ActionRequest frame. OperationID and RequestDigest name the session's operation and are
// never written.
struct ActionRequest {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string RequestDigest;
  std::string Verb;          // transaction verb
  std::string ArtifactRole;  // always written, also when empty
  std::string Finalization;  // written only when not empty; only for "finalize"
  bool operator==(const ActionRequest&) const = default;
};

// What the helper reports about the installer process it ran (install and rollback only).
struct InstallerDiagnostics {
  int64_t DurationMs = 0;        // "durationMs": 0 … 86400000
  bool Started = false;          // "started"
  int64_t ExitCode = 0;          // "exitCode": -1 … 2147483647; -1 when not started
  bool Signaled = false;         // "signaled": only if started
  std::string NativeOutcome;     // "nativeOutcome"
  std::string Output;            // "output", omitted when empty; at most 24576 bytes
  bool OutputTruncated = false;  // "outputTruncated", omitted when false
  bool operator==(const InstallerDiagnostics&) const = default;
};

// One ActionResponse frame. OperationID and RequestDigest are never on the wire; they are filled
// from the session's reference after reading.
struct ActionResponse {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string RequestDigest;
  std::string Verb;          // transaction verb, echoed
  std::string ArtifactRole;  // echoed
  std::string Finalization;  // echoed; omitted when empty
  std::string Status;        // "succeeded", "failed", "notStarted", "restartRequired", "mutationOutcomeUnknown"
  std::string FailureCode;   // omitted when empty
  std::optional<protocol::DiskSpaceOutcome> DiskSpace;  // omitted when absent
  std::optional<InstallerDiagnostics> Diagnostics;      // omitted when absent
  bool operator==(const ActionResponse&) const = default;
};

constexpr auto JSONFields(const ActionRequest*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &ActionRequest::SchemaVersion),
                            Field("verb", &ActionRequest::Verb),
                            Field("artifactRole", &ActionRequest::ArtifactRole),
                            Field("finalization", &ActionRequest::Finalization, strictjson::OmitEmpty));
}

constexpr auto JSONFields(const InstallerDiagnostics*) {
  using strictjson::Field;
  return strictjson::Fields(Field("durationMs", &InstallerDiagnostics::DurationMs),
                            Field("started", &InstallerDiagnostics::Started),
                            Field("exitCode", &InstallerDiagnostics::ExitCode),
                            Field("signaled", &InstallerDiagnostics::Signaled),
                            Field("nativeOutcome", &InstallerDiagnostics::NativeOutcome),
                            Field("output", &InstallerDiagnostics::Output, strictjson::OmitEmpty),
                            Field("outputTruncated", &InstallerDiagnostics::OutputTruncated, strictjson::OmitEmpty));
}

constexpr auto JSONFields(const ActionResponse*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &ActionResponse::SchemaVersion),
                            Field("verb", &ActionResponse::Verb),
                            Field("artifactRole", &ActionResponse::ArtifactRole),
                            Field("finalization", &ActionResponse::Finalization, strictjson::OmitEmpty),
                            Field("status", &ActionResponse::Status),
                            Field("failureCode", &ActionResponse::FailureCode, strictjson::OmitEmpty),
                            Field("diskSpace", &ActionResponse::DiskSpace, strictjson::OmitEmpty),
                            Field("diagnostics", &ActionResponse::Diagnostics, strictjson::OmitEmpty));
}

// {1, reference, verb, role, policy} when it passes ValidActionRequest, else errInvalidFrame.
base::Result<ActionRequest> NewActionRequest(const Reference& reference, const transaction::Action& action,
                                             std::string_view policy);
bool ValidActionRequest(const ActionRequest& request);
bool validInstallerDiagnostics(const std::optional<InstallerDiagnostics>& diagnostics);
// The complete table of valid answers by verb and status.
bool ValidActionResponse(const ActionResponse& response);

}  // namespace helperwire
