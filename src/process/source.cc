/*
 * Turns process hints into a checked picture of an application: the hints are validated, reduced
 * to pids, and handed to a capture routine that takes the principal, then the main process, then
 * the related ones. A failure on the principal or the main process ends the capture with an error,
 * while a related process that fails is dropped and recorded as a diagnostic. The principal
 * source, snapshot source and verifier are passed in as functions, so the capture routine itself
 * makes no platform call. Related snapshots are tied to their hints by rebuilding the start time
 * from the boot time and the snapshot's start identity.
 */
#include "process/source.h"

#include <array>
#include <cmath>
#include <map>
#include <set>

#include "base/text.h"
#include "native/fenra_native.h"

namespace process {

using base::Error;
using base::Result;

namespace {

// A type missing from this list makes its hint invalid, and one invalid hint rejects the whole
// request, so a new constant in the header must be added here too.
constexpr std::array<std::string_view, 9> kProcessTypes = {
    SourceProcessTypeBrowser,      SourceProcessTypeGPU,          SourceProcessTypeTab,
    SourceProcessTypeZygote,       SourceProcessTypeUtility,      SourceProcessTypeUnknown,
    SourceProcessTypePepperPlugin, SourceProcessTypeSandboxHelper, SourceProcessTypePepperPluginBroker,
};
constexpr std::array<std::string_view, 5> kIntegrityLevels = {
    SourceIntegrityLevelLow, SourceIntegrityLevelMedium, SourceIntegrityLevelHigh,
    SourceIntegrityLevelUnknown, SourceIntegrityLevelUntrusted,
};

// The function-local static is built on first call and then shared, which avoids depending on
// initialization order between translation units.
const Error& errInvalidStartIdentity() {
  static const Error err = base::NewError("Darwin process start identity is invalid");
  return err;
}
const Error& errInvalidStartMicroseconds() {
  static const Error err = base::NewError("parse Darwin process start microseconds");
  return err;
}
const Error& errCreationTimeOverflow() {
  static const Error err = base::NewError("Darwin process creation time overflows");
  return err;
}

Result<uint64_t> readBootTime() {
  uint64_t seconds = 0;
  const int rc = FenraReadBootTime(&seconds);
  // A nonzero return is treated as an errno value and wrapped; the seconds are used only when the
  // call returns 0.
  if (rc != 0) return base::Wrap("read system boot time", base::Errno(rc));
  return seconds;
}

// The snapshot for exactly this pid, or the reason there is none.
Result<ProcessSnapshot> captureExactSourceProcess(const sourceProcessCapture& capture, int64_t pid) {
  ASSIGN_OR_RETURN(ProcessSnapshot snapshot, capture(pid));
  // A successful capture of another pid is still a failure: asked for 40 and given 41, this
  // returns an error, so callers may rely on the pid they requested.
  if (snapshot.PID != pid || !validSnapshot(snapshot)) return errInvalidSnapshot();
  return snapshot;
}

// Yields 0 when the cause carries no snapshotCaptureError, so 0 stands for "no platform code".
uint32_t sourceCaptureCode(const Error& cause) {
  const auto* detail = base::As<snapshotCaptureError>(cause);
  return detail ? detail->code() : 0;
}

}  // namespace

std::string sourceCaptureError::Message() const {
  std::string text = "source capture failed: stage=" + diagnostic_.Stage;
  // The pid is left out when it is 0, as for a principal failure. With pid 42 the text reads
  // "source capture failed: stage=main.capture pid=42 reason=notFound".
  if (diagnostic_.PID > 0) text += " pid=" + base::Itoa(diagnostic_.PID);
  text += " reason=" + diagnostic_.Reason;
  return text;
}

std::string snapshotCaptureError::Message() const {
  std::string text = "capture process snapshot: stage=" + stage_ + " reason=" + reason_;
  if (cause_) text += ": " + cause_.Message();
  return text;
}

// The match is exact and case-sensitive: "GPU" passes, "gpu" does not.
bool validSourceProcessType(std::string_view type) {
  for (std::string_view t : kProcessTypes) {
    if (t == type) return true;
  }
  return false;
}

bool validSourceIntegrityLevel(const std::optional<std::string>& level) {
  // The level is optional, so an absent one is valid; one that is present must be in the list.
  if (!level) return true;
  for (std::string_view l : kIntegrityLevels) {
    if (l == *level) return true;
  }
  return false;
}

bool validSourceProcessHint(const SourceProcessHint& hint) {
  const double t = hint.CreationTimeMilliseconds;
  // The finite check rejects NaN and infinities.
  return validPID(hint.PID) && validSourceProcessType(hint.Type) && std::isfinite(t) && t > 0 &&
         t <= static_cast<double>(protocol::maxSafeInteger) && validSourceIntegrityLevel(hint.IntegrityLevel);
}

bool validSourceProcessHints(const SourceProcessHint& main, const std::vector<SourceProcessHint>& related) {
  if (!validSourceProcessHint(main)) return false;
  if (related.size() > static_cast<size_t>(protocol::MaxRelatedProcesses)) return false;
  // Seeding the set with the main pid rejects a related hint that repeats it, as well as
  // duplicates among the related ones. The verifier's map holds one creation time per pid and
  // relies on this.
  std::set<int64_t> seen = {main.PID};
  for (const SourceProcessHint& hint : related) {
    if (!validSourceProcessHint(hint) || !seen.insert(hint.PID).second) return false;
  }
  return true;
}

// Applies the same pid, count and uniqueness rules to bare pids, because captureSourceApplication
// can be called without hints.
bool validSourceProcessIDs(int64_t main, const std::vector<int64_t>& related) {
  if (!validPID(main) || related.size() > static_cast<size_t>(protocol::MaxRelatedProcesses)) return false;
  std::set<int64_t> seen = {main};
  for (int64_t pid : related) {
    if (!validPID(pid) || !seen.insert(pid).second) return false;
  }
  return true;
}

std::string sourceCaptureReason(const Error& cause) {
  // A detailed error's own reason takes precedence over the general not-found test.
  if (const auto* detail = base::As<snapshotCaptureError>(cause)) return detail->reason();
  if (base::Is(cause, ErrNotFound())) return std::string(SourceCaptureReasonNotFound);
  return std::string(SourceCaptureReasonCaptureFailed);
}

std::string processSourceCaptureStage(std::string_view role, const Error& cause) {
  if (const auto* detail = base::As<snapshotCaptureError>(cause)) {
    // This stage is reported bare, without the role. Any other detailed stage gets the prefix, so
    // role "main" and stage "open" give "main.open".
    if (detail->stage() == "GetProcessTimes") return detail->stage();
    return std::string(role) + "." + detail->stage();
  }
  return std::string(role) + ".capture";
}

Error sourceCaptureFailure(std::string stage, int64_t pid, Error cause) {
  // Reason and code must be read from the cause here, before the next statement moves it away.
  SourceCaptureDiagnostic diagnostic{std::move(stage), pid, sourceCaptureReason(cause), sourceCaptureCode(cause)};
  return Error(std::make_shared<sourceCaptureError>(std::move(diagnostic), std::move(cause)));
}

Result<SourceApplicationCapture> captureSourceApplication(int64_t main, const std::vector<int64_t>& related,
                                                          const sourcePrincipalCapture& principal,
                                                          const sourceProcessCapture& capture,
                                                          const sourceRelatedProcessVerifier& verifier) {
  // An empty principal or capture function would throw when called, so both are refused up front.
  // An empty verifier is allowed and means related snapshots are kept without a creation time
  // check.
  if (!validSourceProcessIDs(main, related) || !principal || !capture) return errInvalidSourceApplication();

  SourceApplicationCapture result;
  Result<protocol::SourcePrincipal> who = principal();
  if (!who.ok()) return sourceCaptureFailure(std::string(SourceCaptureStagePrincipal), 0, who.error());
  result.Application.Principal = std::move(*who);

  Result<ProcessSnapshot> main_snapshot = captureExactSourceProcess(capture, main);
  if (!main_snapshot.ok()) {
    return sourceCaptureFailure(processSourceCaptureStage("main", main_snapshot.error()), main, main_snapshot.error());
  }
  result.Application.MainProcess = std::move(*main_snapshot);

  std::vector<ProcessSnapshot> kept;
  for (int64_t pid : related) {
    Result<ProcessSnapshot> snapshot = captureExactSourceProcess(capture, pid);
    if (!snapshot.ok()) {
      // One related process that cannot be captured, for instance because it has exited, does not
      // spoil the rest.
      result.Diagnostics.push_back({processSourceCaptureStage("related", snapshot.error()), pid,
                                    sourceCaptureReason(snapshot.error()), sourceCaptureCode(snapshot.error())});
      continue;
    }
    if (verifier) {
      Result<bool> matches = verifier(*snapshot);
      // A verifier error and a plain mismatch both drop the process; only the reason differs,
      // captureFailed for the first and creationTimeMismatch for the second.
      if (!matches.ok() || !*matches) {
        result.Diagnostics.push_back({std::string(SourceCaptureStageRelatedCreationTime), pid,
                                      std::string(matches.ok() ? SourceCaptureReasonCreationTimeMismatch
                                                               : SourceCaptureReasonCaptureFailed),
                                      0});
        continue;
      }
    }
    // Kept snapshots stay in the order of the related pids.
    kept.push_back(std::move(*snapshot));
  }
  result.Application.RelatedProcesses = std::move(kept);
  return result;
}

sourceRelatedProcessVerifier sourceHintVerifier(const std::vector<SourceProcessHint>& related) {
  std::map<int64_t, double> creation;
  for (const SourceProcessHint& hint : related) creation[hint.PID] = hint.CreationTimeMilliseconds;
  // The closure owns the map, so the verifier stays usable after the hints are gone.
  return [creation = std::move(creation)](const ProcessSnapshot& snapshot) -> Result<bool> {
    const auto it = creation.find(snapshot.PID);
    // A pid without a hint counts as a mismatch, not as an error.
    if (it == creation.end()) return false;
    return matchesSourceProcessCreationTime(snapshot, it->second);
  };
}

Result<SourceApplicationCapture> CaptureSourceApplicationFromHints(const SourceProcessHint& main,
                                                                   const std::vector<SourceProcessHint>& related) {
  if (!validSourceProcessHints(main, related)) return errInvalidSourceApplication();
  std::vector<int64_t> pids;
  pids.reserve(related.size());
  for (const SourceProcessHint& hint : related) pids.push_back(hint.PID);
  // The main hint's creation time is checked for form only.
  return captureSourceApplication(
      main.PID, pids, [] { return CurrentPrincipal(); }, [](int64_t pid) { return Capture(pid); },
      sourceHintVerifier(related));
}

bool sourceCreationTimeMatches(int64_t microseconds, double expected) {
  // There is no tolerance: 1700000100250000 microseconds match 1700000100250.0 but not
  // 1700000100250.5.
  return static_cast<double>(microseconds) / 1000.0 == expected;
}

Result<bool> matchesSourceProcessCreationTime(const ProcessSnapshot& snapshot, double expected,
                                              const std::function<Result<uint64_t>()>& boot_time) {
  // "<platform>:<seconds after boot>:<six-digit microseconds>"
  const std::string& identity = snapshot.StartIdentity;
  const size_t first = identity.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : identity.find(':', first + 1);
  // Exactly two colons are required. The missing-colon test comes first, so the substr calls below
  // work on valid positions.
  if (second == std::string::npos || identity.find(':', second + 1) != std::string::npos ||
      std::string_view(identity).substr(0, first) != startIdentityPlatform) {
    return errInvalidStartIdentity();
  }
  const std::string_view seconds_text = std::string_view(identity).substr(first + 1, second - first - 1);
  const std::string_view micros_text = std::string_view(identity).substr(second + 1);
  const std::optional<uint64_t> seconds = base::ParseUint64(seconds_text);
  if (!seconds) {
    return base::Wrap("parse Darwin process start seconds",
                      base::NewError("parsing \"" + std::string(seconds_text) + "\": invalid unsigned decimal"));
  }
  const std::optional<uint64_t> micros = base::ParseUint64(micros_text);
  // A larger value would carry into the seconds, which are a separate field.
  if (!micros || *micros > 999999) return errInvalidStartMicroseconds();

  // Boot time is read only after the identity has parsed, so a malformed one fails without that
  // call.
  ASSIGN_OR_RETURN(uint64_t boot, boot_time());
  uint64_t since_epoch = 0;
  uint64_t total = 0;
  // Each step uses the result of the one before and stops at the first overflow. Boot 1700000000,
  // seconds 100 and micros 250000 give 1700000100, then 1700000100000000, then 1700000100250000.
  // The INT64_MAX test keeps the cast below from changing the value.
  if (__builtin_add_overflow(boot, *seconds, &since_epoch) || __builtin_mul_overflow(since_epoch, 1000000u, &total) ||
      __builtin_add_overflow(total, *micros, &total) || total > static_cast<uint64_t>(INT64_MAX)) {
    return errCreationTimeOverflow();
  }
  return sourceCreationTimeMatches(static_cast<int64_t>(total), expected);
}

Result<bool> matchesSourceProcessCreationTime(const ProcessSnapshot& snapshot, double expected) {
  return matchesSourceProcessCreationTime(snapshot, expected, readBootTime);
}

}  // namespace process
