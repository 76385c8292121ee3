// `inspect-source v1 BASE64URL`: turns the application's hints about its processes into a verified
// source application (principal and process snapshots) printed as one JSON line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "process/source.h"
#include "strictjson/strictjson.h"

namespace ravelon {

inline constexpr int64_t inspectSourceRequestSchemaVersion = 1;
inline constexpr size_t maximumInspectSourceRequestBytes = 20480;
// Unpadded base64url length of maximumInspectSourceRequestBytes.
inline constexpr size_t maximumInspectSourceArgumentBytes = 27307;

// "updater source inspection request is invalid"
const base::Error& errInvalidInspectSourceRequest();

// A member that must be present but may be null: present and value are told apart.
struct inspectSourceNullableBool {
  bool Present = false;
  std::optional<bool> Value;
};
struct inspectSourceNullableIntegrityLevel {
  bool Present = false;
  std::optional<std::string> Value;
};

struct inspectSourceProcessHintDocument {
  int64_t PID = 0;
  std::string Type;
  std::optional<double> CreationTime;  // absent or null: none
  inspectSourceNullableBool Sandboxed;
  inspectSourceNullableIntegrityLevel IntegrityLevel;
};

struct inspectSourceRequestDocument {
  int64_t SchemaVersion = 0;
  std::optional<inspectSourceProcessHintDocument> MainProcess;
  std::optional<std::vector<inspectSourceProcessHintDocument>> RelatedProcesses;
};

struct inspectSourceRequest {
  process::SourceProcessHint MainProcess;
  std::vector<process::SourceProcessHint> RelatedProcesses;
};

// The capture behind the command (process::CaptureSourceApplicationFromHints in this build).
using sourceApplicationCaptureFunc = std::function<base::Result<process::SourceApplicationCapture>(
    const process::SourceProcessHint& main, const std::vector<process::SourceProcessHint>& related)>;

// The arguments after the subcommand: the version tag and the encoded request.
base::Result<inspectSourceRequest> parseInspectSourceRequest(const std::vector<std::string>& args);
base::Result<inspectSourceRequestDocument> decodeInspectSourceRequest(std::string_view raw);
base::Result<process::SourceProcessHint> inspectSourceProcessHint(const inspectSourceProcessHintDocument& doc);

// "capture updater source application: stage=S pid=N reason=R", one line per diagnostic.
base::Error writeSourceCaptureDiagnostics(base::Writer& err,
                                          const std::vector<process::SourceCaptureDiagnostic>& diagnostics);

// Exit codes: 0 captured, 64 refused request (nothing written), 70 capture or output failure.
int runInspectSourceWithCapture(const std::vector<std::string>& args, base::Writer* out, base::Writer& err,
                                const sourceApplicationCaptureFunc& capture);
int runInspectSource(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

}  // namespace ravelon
