/*
 * Decodes one encoded request from the command line, hands its process hints to a capture function
 * and prints the captured application as one JSON line. The text passes through size checks,
 * base64url decoding, strict JSON decoding and validation of each hint, and a failure anywhere on
 * that path gives one shared error. The capture runs only after the whole request is accepted.
 * Diagnostics are written before the document, on a separate writer, and the outcome is returned
 * as an exit code.
 */
#include "ravelon/inspect_source.h"

#include <charconv>
#include <cmath>
#include <set>

#include "base/crypto.h"
#include "operation/streamio.h"
#include "protocol/documents.h"
#include "ravelon/exit_codes.h"

namespace ravelon {

using base::Error;
using base::Result;

const Error& errInvalidInspectSourceRequest() {
  static const Error err = base::NewError("updater source inspection request is invalid");
  return err;
}

namespace {

constexpr std::string_view inspectSourceVersionTag = "v1";

// A JSON number as a double; refuses null, other types and values outside the double range.
struct creationTimeCodec {
  // Null is let through as an empty value, the same state an absent member leaves;
  // inspectSourceProcessHint refuses both later.
  static bool Read(strictjson::Reader& r, std::optional<double>& v) {
    if (r.ConsumeNull()) {
      v.reset();
      return true;
    }
    std::string_view literal;
    if (!r.ReadNumber(literal)) return false;
    double d = 0;
    // A literal such as 1e400 is reported as out of range, and the pointer check makes sure the
    // whole literal was consumed.
    const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (ec != std::errc() || ptr != literal.data() + literal.size()) return false;
    v = d;
    return true;
  }
  static void Write(strictjson::Writer&, const std::optional<double>&) {}
  static bool IsEmpty(const std::optional<double>& v) { return !v; }
};

// Present is set before the value is read, so null gives Present without a Value, while an absent
// member leaves Present false.
struct nullableBoolCodec {
  static bool Read(strictjson::Reader& r, inspectSourceNullableBool& v) {
    v.Present = true;
    if (r.ConsumeNull()) return true;
    bool b = false;
    if (!r.ReadBool(b)) return false;
    v.Value = b;
    return true;
  }
  static void Write(strictjson::Writer&, const inspectSourceNullableBool&) {}
  static bool IsEmpty(const inspectSourceNullableBool& v) { return !v.Present; }
};

// Takes any string; process::validSourceProcessHint judges the level later.
struct nullableIntegrityLevelCodec {
  static bool Read(strictjson::Reader& r, inspectSourceNullableIntegrityLevel& v) {
    v.Present = true;
    if (r.ConsumeNull()) return true;
    std::string s;
    if (!r.ReadString(s)) return false;
    v.Value = std::move(s);
    return true;
  }
  static void Write(strictjson::Writer&, const inspectSourceNullableIntegrityLevel&) {}
  static bool IsEmpty(const inspectSourceNullableIntegrityLevel& v) { return !v.Present; }
};

}  // namespace

constexpr auto JSONFields(const inspectSourceProcessHintDocument*) {
  using strictjson::Field;
  using D = inspectSourceProcessHintDocument;
  return strictjson::Fields(Field("pid", &D::PID), Field("type", &D::Type),
                            Field("creationTime", &D::CreationTime, strictjson::NoFlags, creationTimeCodec{}),
                            Field("sandboxed", &D::Sandboxed, strictjson::NoFlags, nullableBoolCodec{}),
                            Field("integrityLevel", &D::IntegrityLevel, strictjson::NoFlags,
                                  nullableIntegrityLevelCodec{}));
}

constexpr auto JSONFields(const inspectSourceRequestDocument*) {
  using strictjson::Field;
  using D = inspectSourceRequestDocument;
  return strictjson::Fields(Field("schemaVersion", &D::SchemaVersion), Field("mainProcess", &D::MainProcess),
                            Field("relatedProcesses", &D::RelatedProcesses));
}

Result<inspectSourceRequestDocument> decodeInspectSourceRequest(std::string_view raw) {
  inspectSourceRequestDocument doc;
  if (strictjson::Decode(raw, &doc, strictjson::DefaultMaximumDepth)) return errInvalidInspectSourceRequest();
  // SchemaVersion starts at 0, so a missing member fails like a wrong version. The optionals are
  // tested before size() reads the list; an empty list passes, a null one does not.
  if (doc.SchemaVersion != inspectSourceRequestSchemaVersion || !doc.MainProcess || !doc.RelatedProcesses ||
      doc.RelatedProcesses->size() > static_cast<size_t>(protocol::MaxRelatedProcesses)) {
    return errInvalidInspectSourceRequest();
  }
  return doc;
}

Result<process::SourceProcessHint> inspectSourceProcessHint(const inspectSourceProcessHintDocument& doc) {
  process::SourceProcessHint hint;
  hint.PID = doc.PID;
  hint.Type = doc.Type;
  // The 0 is only a filler: the check below refuses a document without a creation time.
  hint.CreationTimeMilliseconds = doc.CreationTime.value_or(0);
  hint.Sandboxed = doc.Sandboxed.Value;
  hint.IntegrityLevel = doc.IntegrityLevel.Value;
  // Presence is checked on the document because the hint cannot show it: null and absent both
  // arrive there as an empty optional.
  if (!doc.CreationTime || !doc.Sandboxed.Present || !doc.IntegrityLevel.Present ||
      !process::validSourceProcessHint(hint)) {
    return errInvalidInspectSourceRequest();
  }
  return hint;
}

Result<inspectSourceRequest> parseInspectSourceRequest(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != inspectSourceVersionTag) return errInvalidInspectSourceRequest();
  const std::string& encoded = args[1];
  if (encoded.empty() || encoded.size() > maximumInspectSourceArgumentBytes) return errInvalidInspectSourceRequest();
  Result<std::string> raw = base::DecodeBase64URL(encoded);
  // Encoding the bytes again must give back the same text, so each request has a single accepted
  // spelling, without padding or stray bits in the last character.
  if (!raw.ok() || raw->empty() || raw->size() > maximumInspectSourceRequestBytes ||
      base::EncodeBase64URL(*raw) != encoded) {
    return errInvalidInspectSourceRequest();
  }
  ASSIGN_OR_RETURN(inspectSourceRequestDocument doc, decodeInspectSourceRequest(*raw));
  inspectSourceRequest request;
  // Both members are known to be set here: decodeInspectSourceRequest refuses a document without
  // them.
  ASSIGN_OR_RETURN(request.MainProcess, inspectSourceProcessHint(*doc.MainProcess));
  // The main PID goes in first, so main 42 with related 42 fails, as does 43 given twice.
  std::set<int64_t> seen = {request.MainProcess.PID};
  for (const inspectSourceProcessHintDocument& related : *doc.RelatedProcesses) {
    ASSIGN_OR_RETURN(process::SourceProcessHint hint, inspectSourceProcessHint(related));
    if (!seen.insert(hint.PID).second) return errInvalidInspectSourceRequest();
    request.RelatedProcesses.push_back(std::move(hint));
  }
  return request;
}

namespace {

std::string diagnosticLine(const process::SourceCaptureDiagnostic& d) {
  return "capture updater source application: stage=" + d.Stage + " pid=" + std::to_string(d.PID) +
         " reason=" + d.Reason + "\n";
}

}  // namespace

// Stops at the first failed write; an empty list writes nothing and succeeds.
Error writeSourceCaptureDiagnostics(base::Writer& err, const std::vector<process::SourceCaptureDiagnostic>& diagnostics) {
  for (const process::SourceCaptureDiagnostic& d : diagnostics) RETURN_IF_ERROR(streamio::WriteAll(&err, diagnosticLine(d)));
  return Error();
}

int runInspectSourceWithCapture(const std::vector<std::string>& args, base::Writer* out, base::Writer& err,
                                const sourceApplicationCaptureFunc& capture) {
  // Calling an empty std::function would throw, so it is refused up front, before the arguments
  // are read.
  if (out == nullptr || !capture) return usageExitCode;
  Result<inspectSourceRequest> request = parseInspectSourceRequest(args);
  if (!request.ok()) return usageExitCode;

  Result<process::SourceApplicationCapture> captured = capture(request->MainProcess, request->RelatedProcesses);
  if (!captured.ok()) {
    // Fallback for an error that carries no diagnostic of its own: it names the main process and
    // the general reason.
    process::SourceCaptureDiagnostic diagnostic{std::string(process::SourceCaptureStageMainCapture),
                                                request->MainProcess.PID,
                                                std::string(process::SourceCaptureReasonCaptureFailed), 0};
    if (const auto* failure = base::As<process::sourceCaptureError>(captured.error())) {
      diagnostic = failure->diagnostic();
    }
    (void)writeSourceCaptureDiagnostics(err, {diagnostic});
    // The exit code reports the failed capture even if the diagnostic could not be written.
    return internalExitCode;
  }
  (void)writeSourceCaptureDiagnostics(err, captured->Diagnostics);
  std::string line = strictjson::Encode(captured->Application);
  line.push_back('\n');
  if (Error written = streamio::WriteAll(out, line)) {
    (void)streamio::WriteAll(&err, "encode updater source application: " + written.Message() + "\n");
    return internalExitCode;
  }
  return successExitCode;
}

int runInspectSource(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  return runInspectSourceWithCapture(args, &out, err, process::CaptureSourceApplicationFromHints);
}

}  // namespace ravelon
