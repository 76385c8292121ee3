// The install helper's answer to one action, as the coordinator holds it after reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/documents.h"

namespace helperwire {

// What the helper reports about the installer process it ran (install and rollback only).
struct InstallerDiagnostics {
  int64_t DurationMs = 0;      // "durationMs": 0 … 86400000
  bool Started = false;        // "started"
  int64_t ExitCode = 0;        // "exitCode": -1 … 2147483647; -1 when not started
  bool Signaled = false;       // "signaled": only if started
  std::string NativeOutcome;   // "nativeOutcome"
  std::string Output;          // "output", omitted when empty; at most 24576 bytes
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

}  // namespace helperwire
