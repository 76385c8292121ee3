// Capture of the source application from the application's hints about its processes: the
// current user as principal, a snapshot of the main process, and snapshots of the related
// processes whose creation time matches the hint exactly. Left-out related processes are
// reported as diagnostics.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "process/process.h"
#include "protocol/documents.h"

namespace process {

// SourceProcessType values.
inline constexpr std::string_view SourceProcessTypeBrowser = "Browser";
inline constexpr std::string_view SourceProcessTypeGPU = "GPU";
inline constexpr std::string_view SourceProcessTypeTab = "Tab";
inline constexpr std::string_view SourceProcessTypeZygote = "Zygote";
inline constexpr std::string_view SourceProcessTypeUtility = "Utility";
inline constexpr std::string_view SourceProcessTypeUnknown = "Unknown";
inline constexpr std::string_view SourceProcessTypePepperPlugin = "Pepper Plugin";
inline constexpr std::string_view SourceProcessTypeSandboxHelper = "Sandbox helper";
inline constexpr std::string_view SourceProcessTypePepperPluginBroker = "Pepper Plugin Broker";

// SourceIntegrityLevel values.
inline constexpr std::string_view SourceIntegrityLevelLow = "low";
inline constexpr std::string_view SourceIntegrityLevelMedium = "medium";
inline constexpr std::string_view SourceIntegrityLevelHigh = "high";
inline constexpr std::string_view SourceIntegrityLevelUnknown = "unknown";
inline constexpr std::string_view SourceIntegrityLevelUntrusted = "untrusted";

// SourceCaptureStage values produced on this platform.
inline constexpr std::string_view SourceCaptureStagePrincipal = "principal";
inline constexpr std::string_view SourceCaptureStageMainCapture = "main.capture";
inline constexpr std::string_view SourceCaptureStageRelatedCapture = "related.capture";
inline constexpr std::string_view SourceCaptureStageRelatedCreationTime = "related.creationTime";

// SourceCaptureReason values.
inline constexpr std::string_view SourceCaptureReasonNotFound = "notFound";
inline constexpr std::string_view SourceCaptureReasonCaptureFailed = "captureFailed";
inline constexpr std::string_view SourceCaptureReasonCreationTimeMismatch = "creationTimeMismatch";

struct SourceProcessHint {
  int64_t PID = 0;
  std::string Type;                     // SourceProcessType
  double CreationTimeMilliseconds = 0;  // since the Unix epoch
  std::optional<bool> Sandboxed;
  std::optional<std::string> IntegrityLevel;  // SourceIntegrityLevel
};

struct SourceCaptureDiagnostic {
  std::string Stage;   // SourceCaptureStage
  int64_t PID = 0;     // 0 when no process is concerned
  std::string Reason;  // SourceCaptureReason
  uint32_t Win32Code = 0;
  bool operator==(const SourceCaptureDiagnostic&) const = default;
};

struct SourceApplicationCapture {
  protocol::SourceApplication Application;
  std::vector<SourceCaptureDiagnostic> Diagnostics;
};

// The error that ends a capture: "source capture failed: stage=S[ pid=N] reason=R", unwrapping
// to its cause.
class sourceCaptureError final : public base::ErrorNode {
 public:
  sourceCaptureError(SourceCaptureDiagnostic diagnostic, base::Error cause)
      : diagnostic_(std::move(diagnostic)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "process.sourceCaptureError"; }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  const SourceCaptureDiagnostic& diagnostic() const { return diagnostic_; }

 private:
  SourceCaptureDiagnostic diagnostic_;
  base::Error cause_;
};

// A snapshot failure that names its own stage, reason and platform code. The capture of this
// platform does not produce it; captures that do are reported with their detail.
class snapshotCaptureError final : public base::ErrorNode {
 public:
  snapshotCaptureError(std::string stage, std::string reason, uint32_t code, base::Error cause)
      : stage_(std::move(stage)), reason_(std::move(reason)), code_(code), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "process.snapshotCaptureError"; }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  const std::string& stage() const { return stage_; }
  const std::string& reason() const { return reason_; }
  uint32_t code() const { return code_; }

 private:
  std::string stage_;
  std::string reason_;
  uint32_t code_;
  base::Error cause_;
};

using sourcePrincipalCapture = std::function<base::Result<protocol::SourcePrincipal>()>;
using sourceProcessCapture = std::function<base::Result<ProcessSnapshot>(int64_t pid)>;
using sourceRelatedProcessVerifier = std::function<base::Result<bool>(const ProcessSnapshot& snapshot)>;

bool validSourceProcessType(std::string_view type);
bool validSourceIntegrityLevel(const std::optional<std::string>& level);
bool validSourceProcessHint(const SourceProcessHint& hint);
bool validSourceProcessHints(const SourceProcessHint& main, const std::vector<SourceProcessHint>& related);
bool validSourceProcessIDs(int64_t main, const std::vector<int64_t>& related);

base::Result<SourceApplicationCapture> CaptureSourceApplicationFromHints(const SourceProcessHint& main,
                                                                         const std::vector<SourceProcessHint>& related);
base::Result<SourceApplicationCapture> captureSourceApplication(int64_t main, const std::vector<int64_t>& related,
                                                                const sourcePrincipalCapture& principal,
                                                                const sourceProcessCapture& capture,
                                                                const sourceRelatedProcessVerifier& verifier);
// The verifier CaptureSourceApplicationFromHints uses: each snapshot against its hint's creation
// time.
sourceRelatedProcessVerifier sourceHintVerifier(const std::vector<SourceProcessHint>& related);

// Whether the snapshot's start time, in milliseconds since the Unix epoch, is exactly `expected`.
base::Result<bool> matchesSourceProcessCreationTime(const ProcessSnapshot& snapshot, double expected);
// The same with the boot time (whole seconds since the Unix epoch) given.
base::Result<bool> matchesSourceProcessCreationTime(const ProcessSnapshot& snapshot, double expected,
                                                    const std::function<base::Result<uint64_t>()>& boot_time);
bool sourceCreationTimeMatches(int64_t microseconds, double expected);

base::Error sourceCaptureFailure(std::string stage, int64_t pid, base::Error cause);
std::string sourceCaptureReason(const base::Error& cause);
std::string processSourceCaptureStage(std::string_view role, const base::Error& cause);

}  // namespace process
