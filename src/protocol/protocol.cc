/*
 * Decides whether protocol documents are acceptable and converts them to and from JSON. Parsing
 * goes through one path: a size check, strict decoding into a new record, then a rule function for
 * that document type, with each failure mapped to a validation code. The rule functions are built
 * from small predicates over strings, numbers, processes and artifacts, and some run in an order
 * that later checks rely on. The compiled patterns and lookup sets are shared, built on first use
 * and never freed. Encoding passes records straight to the JSON encoder without applying the
 * rules.
 */
#include "protocol/protocol.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "strictjson/strictjson.h"

namespace protocol {

namespace {

// Compiling a regular expression is costly, so all of them are built together and reused. The
// hexadecimal classes are lowercase only, so an uppercase digest or identifier is rejected, not
// normalised.
struct Patterns {
  Patterns()
      : uuidPattern("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$"),
        sha256Pattern("^[a-f0-9]{64}$"),
        cacheKeyPattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"),
        productPattern("^[a-z0-9][a-z0-9._-]{0,127}$"),
        bundleIdentifierPattern("^[A-Za-z0-9][A-Za-z0-9.-]{0,255}$"),
        linuxPackagePattern("^[a-z0-9][a-z0-9+.-]{0,127}$"),
        windowsSIDPattern(R"(^S-\d+(?:-\d+)+$)"),
        desktopVersionPattern(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$)") {}

  RE2 uuidPattern;
  RE2 sha256Pattern;
  RE2 cacheKeyPattern;
  RE2 productPattern;
  RE2 bundleIdentifierPattern;
  RE2 linuxPackagePattern;
  // Needs at least two numeric groups after the S: "S-1-5" matches and "S-1" does not. The pattern
  // sets no length limit, so validSourceApplication applies one itself.
  RE2 windowsSIDPattern;
  // Each number is either 0 or starts with a nonzero digit, so "1.0.3" matches and "1.02.3" does
  // not. That leaves one spelling for each version.
  RE2 desktopVersionPattern;
};

// Initialisation of a function-local static is thread-safe, so concurrent first callers share one
// instance.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // never destroyed: usable during exit
  return *p;
}

// Passes the length explicitly, so the view needs no terminating NUL and an embedded NUL is
// matched as an ordinary byte.
bool fullMatch(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

bool contains(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The three numbers of a desktop version; false unless the grammar holds and each is below 2^53.
bool versionNumbers(std::string_view version, std::array<uint64_t, 3>& out) {
  // The grammar check comes first so that the loop can rely on exactly three digit runs separated
  // by single dots.
  if (!fullMatch(patterns().desktopVersionPattern, version)) return false;
  const char* p = version.data();
  const char* end = p + version.size();
  for (size_t i = 0; i < 3; ++i) {
    auto r = std::from_chars(p, end, out[i]);
    // The pattern does not bound the digit count, so a long number can overflow 64 bits, which
    // from_chars reports as an error. On failure, out may be partly written and must not be used.
    if (r.ec != std::errc() || out[i] > static_cast<uint64_t>(maxSafeInteger)) return false;
    p = r.ptr + 1;  // skip the dot
  }
  return true;
}

// The caller names the kind it expects, so a well-formed reference of another kind cannot fill the
// slot. The size must lie between 1 and limit inclusive, which rules out empty entries.
bool validCacheReference(const CacheReference& ref, std::string_view kind, int64_t limit) {
  return ref.Kind == kind && IsValidCacheKey(ref.CacheKey) && ref.Size >= 1 && ref.Size <= limit &&
         IsValidSHA256(ref.SHA256);
}

// The record has fields for every platform. Each branch requires its own fields to be valid and
// the others to be empty, so an installation cannot carry identifiers of two platforms at once.
bool validInstallation(const InstallationIdentity& inst, std::string_view platform) {
  if (!displayIdentifier(inst.ExecutableName)) return false;
  if (platform == PlatformMacOS) {
    return inst.Kind == InstallationKindMacOS && IsValidBundleIdentifier(inst.BundleIdentifier) &&
           inst.UpgradeCode.empty() && inst.Scope.empty() && inst.PackageName.empty();
  }
  if (platform == PlatformWindows) {
    return inst.Kind == InstallationKindWindows && IsValidWindowsUpgradeCode(inst.UpgradeCode) &&
           inst.Scope == WindowsInstallationScopePerMachine && inst.BundleIdentifier.empty() &&
           inst.PackageName.empty();
  }
  if (platform == PlatformDebian || platform == PlatformRPM || platform == PlatformAstra) {
    return inst.Kind == InstallationKindLinux && IsValidLinuxPackageName(inst.PackageName) &&
           inst.BundleIdentifier.empty() && inst.UpgradeCode.empty() && inst.Scope.empty();
  }
  return false;
}

// Every platform other than Windows is treated as POSIX here. validRequestPayload calls
// validTarget first, so an unknown platform does not get this far.
bool validSourceApplication(const SourceApplication& app, std::string_view platform) {
  const SourcePrincipal& principal = app.Principal;
  if (platform == PlatformWindows) {
    // The length is tested before the pattern, so an oversized SID is refused without being
    // matched.
    if (principal.Kind != PrincipalKindWindows || principal.UID.has_value() ||
        principal.SID.size() > static_cast<size_t>(maxWindowsSIDBytes) || !IsValidWindowsSID(principal.SID)) {
      return false;
    }
  } else {
    // The presence test must precede the dereference. A uid of 0, the superuser, is refused as the
    // source principal.
    if (principal.Kind != PrincipalKindPosix || !principal.UID.has_value() || *principal.UID == 0 ||
        !principal.SID.empty()) {
      return false;
    }
  }
  if (!validProcessSnapshot(app.MainProcess)) return false;
  // An absent list is an error, while a present but empty list is accepted.
  if (!app.RelatedProcesses.has_value()) return false;
  const auto& related = *app.RelatedProcesses;
  // This bound protects the fixed array below, which has room for the main process plus
  // MaxRelatedProcesses entries.
  if (related.size() > static_cast<size_t>(MaxRelatedProcesses)) return false;
  std::array<int64_t, MaxRelatedProcesses + 1> pids;
  size_t n = 0;
  pids[n++] = app.MainProcess.PID;
  for (const ProcessSnapshot& p : related) {
    if (!validProcessSnapshot(p)) return false;
    pids[n++] = p.PID;
  }
  // Sorting brings equal PIDs together, so one adjacent scan finds any duplicate, including a
  // related process that repeats the main one. With main 40 and related 12 and 40, the order is
  // 12, 40, 40 and the scan stops early, giving false. Only the first n slots are used because the
  // rest are uninitialised.
  std::sort(pids.begin(), pids.begin() + static_cast<std::ptrdiff_t>(n));
  return std::adjacent_find(pids.begin(), pids.begin() + static_cast<std::ptrdiff_t>(n)) ==
         pids.begin() + static_cast<std::ptrdiff_t>(n);
}

// Size and digest are left out on purpose of the comparison: two references with the same kind and
// key name the same entry even if those differ.
bool sameCacheIdentity(const CacheReference& a, const CacheReference& b) {
  return a.Kind == b.Kind && a.CacheKey == b.CacheKey;
}

// Size-bounded strict decoding into a fresh record.
template <typename T>
base::Error decodeProtocolJSON(std::string_view raw, int64_t maxBytes, T& out) {
  // Size is checked before any parsing, which bounds the decoder's work. Empty input gets the same
  // code as oversized input.
  if (raw.empty() || raw.size() > static_cast<size_t>(maxBytes)) {
    return NewValidationError(ValidationErrorCodeDocumentTooLarge);
  }
  switch (strictjson::DecodeVerdict(raw, &out, strictjson::DefaultMaximumDepth)) {
    case strictjson::Verdict::kValid:
      return base::Error();
    case strictjson::Verdict::kInvalidUTF8:
      return NewValidationError(ValidationErrorCodeInvalidUTF8);
    case strictjson::Verdict::kInvalidJSON:
      return NewValidationError(ValidationErrorCodeInvalidJSON);
    case strictjson::Verdict::kInvalidDocument:
      // A kInvalidDocument verdict leaves the switch and shares the final return.
      break;
  }
  return NewValidationError(ValidationErrorCodeInvalidDocument);
}

template <typename T>
base::Result<T> parseDocument(std::string_view raw, int64_t maxBytes, bool (*valid)(const T&)) {
  // The record is local and returned only after both steps pass, so callers never see a partly
  // decoded one. A rule failure gives the same code as a decoder's kInvalidDocument verdict.
  T doc;
  if (base::Error err = decodeProtocolJSON(raw, maxBytes, doc)) return err;
  if (!valid(doc)) return NewValidationError(ValidationErrorCodeInvalidDocument);
  return doc;
}

}  // namespace

// ---- Tables ----

const std::unordered_set<std::string_view>& validPhases() {
  // The set stores views, not copies, so the characters behind Phases must outlive it.
  static const auto* set = new std::unordered_set<std::string_view>(Phases.begin(), Phases.end());
  return *set;
}

const std::unordered_set<std::string_view>& validFailureCodes() {
  static const auto* set = new std::unordered_set<std::string_view>(FailureCodes.begin(), FailureCodes.end());
  return *set;
}

// Builds the lazily created tables ahead of their first use. Calling it is optional for
// correctness, since each accessor builds its own table on demand, and repeated calls do nothing
// more.
void InitializeTables() {
  (void)patterns();
  (void)validPhases();
  (void)validFailureCodes();
}

// ---- Pattern predicates ----

bool IsValidOperationID(std::string_view id) { return fullMatch(patterns().uuidPattern, id); }
bool IsValidSHA256(std::string_view digest) { return fullMatch(patterns().sha256Pattern, digest); }
bool IsValidCacheKey(std::string_view key) { return fullMatch(patterns().cacheKeyPattern, key); }
bool IsValidProduct(std::string_view product) { return fullMatch(patterns().productPattern, product); }
bool IsValidBundleIdentifier(std::string_view id) { return fullMatch(patterns().bundleIdentifierPattern, id); }
bool IsValidLinuxPackageName(std::string_view name) { return fullMatch(patterns().linuxPackagePattern, name); }
// Shares the UUID pattern, so the code must be lowercase and without surrounding braces.
bool IsValidWindowsUpgradeCode(std::string_view code) { return fullMatch(patterns().uuidPattern, code); }
bool IsValidWindowsSID(std::string_view sid) { return fullMatch(patterns().windowsSIDPattern, sid); }

bool IsValidDesktopVersion(std::string_view version) {
  std::array<uint64_t, 3> n;
  return versionNumbers(version, n);
}

// Compares numbers, not text, so 1.10.0 is newer than 1.9.9. False also covers a malformed version
// on either side, so it does not by itself mean "older or equal".
bool newerVersion(std::string_view candidate, std::string_view installed) {
  std::array<uint64_t, 3> a, b;
  if (!versionNumbers(candidate, a) || !versionNumbers(installed, b)) return false;
  return a > b;  // lexicographic: major, then minor, then patch
}

bool IsFailureCode(std::string_view code) { return validFailureCodes().contains(code); }

// The outcome must describe a real shortage: with 100 bytes required, 99 available passes and 100
// fails. Zero available is allowed, zero required is not.
bool IsValidDiskSpaceOutcome(const DiskSpaceOutcome& outcome) {
  return contains(outcome.Volume, {DiskSpaceVolumeCache, DiskSpaceVolumeStaging, DiskSpaceVolumeDestination}) &&
         safeInteger(outcome.RequiredBytes, 1) && safeInteger(outcome.AvailableBytes, 0) &&
         outcome.AvailableBytes < outcome.RequiredBytes;
}

// ---- Value rules ----

bool boundedString(std::string_view value, size_t limit) {
  // The limit counts bytes, not characters. The three bytes searched for are U+FFFD, the character
  // decoders substitute for malformed input, so text that has already lost data is refused even
  // though it is valid UTF-8.
  return !value.empty() && value.size() <= limit && strictjson::IsValidUTF8(value) &&
         value.find("\xEF\xBF\xBD") == std::string_view::npos;
}

bool displayIdentifier(std::string_view value) {
  if (!boundedString(value, static_cast<size_t>(maxIdentifierBytes))) return false;
  for (char ch : value) {
    // Plain char may be signed, in which case a byte such as 0xC3 would be negative and be taken
    // for a control character without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;  // bytes of multi-byte characters are all >= 0x80
  }
  return true;
}

// Both ends of the range are inclusive.
bool safeInteger(int64_t value, int64_t minimum, int64_t maximum) { return value >= minimum && value <= maximum; }

// The start identity must satisfy its own byte limit and the general identifier limit, so the
// smaller one governs. It may not be empty.
bool validProcessSnapshot(const ProcessSnapshot& process) {
  return process.PID >= 1 && process.PID <= maxProcessID &&
         process.StartIdentity.size() <= static_cast<size_t>(maxStartIdentityBytes) &&
         displayIdentifier(process.StartIdentity);
}

bool validNullableProcess(const std::optional<ProcessSnapshot>& process) {
  return !process.has_value() || validProcessSnapshot(*process);
}

// Takes an optional but treats absence as invalid. Callers for which a failure is optional, such
// as validState, must test for presence first.
bool validFailure(const std::optional<OperationFailure>& failure) {
  if (!failure.has_value()) return false;
  if (!validPhases().contains(failure->Phase) || !IsFailureCode(failure->Code)) return false;
  // Disk space details are required for this one code and forbidden for all others.
  if (failure->Code == FailureCodeInsufficientDiskSpace) {
    return failure->DiskSpace.has_value() && IsValidDiskSpaceOutcome(*failure->DiskSpace);
  }
  return !failure->DiskSpace.has_value();
}

bool validTarget(const Target& target) {
  if (target.Platform == PlatformMacOS) return target.Arch == ArchitectureUniversal;
  if (contains(target.Platform, {PlatformWindows, PlatformDebian, PlatformRPM, PlatformAstra})) {
    return target.Arch == ArchitectureX64;
  }
  return false;
}

// Debian and Astra share a package format. An unknown platform yields an empty view instead of an
// error.
std::string_view expectedInstallerKind(std::string_view platform) {
  if (platform == PlatformMacOS) return InstallerKindPkg;
  if (platform == PlatformWindows) return InstallerKindMSI;
  if (platform == PlatformDebian || platform == PlatformAstra) return InstallerKindDeb;
  if (platform == PlatformRPM) return InstallerKindRPM;
  return {};
}

// Accepts any known installer kind, because no platform is available here; validRequestPayload
// matches the kind to the platform afterwards. validResult uses this check for recovery artifacts
// without that second step.
bool validArtifact(const Artifact& artifact) {
  return IsValidDesktopVersion(artifact.Version) &&
         contains(artifact.InstallerKind, {InstallerKindPkg, InstallerKindRPM, InstallerKindDeb, InstallerKindMSI}) &&
         validCacheReference(artifact.ReleaseManifest, CacheEntryKindReleaseManifest, releaseManifestMaxBytes) &&
         validCacheReference(artifact.Installer, CacheEntryKindArtifact, artifactMaxBytes);
}

// ---- Document rules ----

bool validRequestPayload(const OperationRequestPayload& r) {
  const std::string& platform = r.TargetSystem.Platform;
  if (r.SchemaVersion != Version || !IsValidOperationID(r.OperationID) || !safeInteger(r.CreatedAt, 0)) return false;
  if (!IsValidProduct(r.Product.Product) || !contains(r.Product.Edition, {EditionPublic, EditionTesting})) {
    return false;
  }
  // Must precede the platform-dependent checks below, which assume a known platform.
  if (!validTarget(r.TargetSystem)) return false;
  if (!validArtifact(r.Target) || !validArtifact(r.Rollback)) return false;
  if (!validInstallation(r.Installation, platform)) return false;
  if (!validSourceApplication(r.SourceApplication, platform)) return false;
  if (!IsValidSHA256(r.CoordinatorSHA256)) return false;
  // The helper digest is mandatory on Windows and must be absent elsewhere; an empty string that
  // is present still counts as present.
  if (platform == PlatformWindows) {
    if (!r.WindowsHelperSHA256.has_value() || !IsValidSHA256(*r.WindowsHelperSHA256)) return false;
  } else if (r.WindowsHelperSHA256.has_value()) {
    return false;
  }
  // Borrows the digest pattern for its shape alone: the nonce must be 64 lowercase hexadecimal
  // digits.
  if (!IsValidSHA256(r.HealthNonce)) return false;
  if (r.HealthCheckTimeout < MinTimeoutMilliseconds || r.HealthCheckTimeout > MaxTimeoutMilliseconds) return false;
  std::string_view kind = expectedInstallerKind(platform);
  if (r.Target.InstallerKind != kind || r.Rollback.InstallerKind != kind) return false;
  // The target must be strictly newer than the rollback version, so a request with 1.4.0 for both
  // is rejected.
  if (!newerVersion(r.Target.Version, r.Rollback.Version)) return false;
  // Compares all six pairs of the four references, so no cache entry can serve two roles. For
  // example, target and rollback installers with the same key are rejected even when their digests
  // differ.
  const std::array<const CacheReference*, 4> refs = {&r.Target.ReleaseManifest, &r.Target.Installer,
                                                     &r.Rollback.ReleaseManifest, &r.Rollback.Installer};
  for (size_t i = 0; i < refs.size(); ++i) {
    for (size_t j = i + 1; j < refs.size(); ++j) {
      if (sameCacheIdentity(*refs[i], *refs[j])) return false;
    }
  }
  return true;
}

// Checks the form of the digest and the rules of the payload separately; it does not compute a
// digest from the payload.
bool validRequest(const OperationRequestDocument& document) {
  return IsValidSHA256(document.RequestDigest) && validRequestPayload(document.Request);
}

bool IsValidOperationRequestDocument(const OperationRequestDocument& document) { return validRequest(document); }

// The attempt counters allow 0/0, 1/0 and 1/1 for install and rollback. A rollback without an
// install attempt, 0/1, is refused. Either process and the failure may be absent, but must be
// valid when present.
bool validState(const OperationStateDocument& s) {
  return s.SchemaVersion == Version && IsValidOperationID(s.OperationID) && IsValidSHA256(s.RequestDigest) &&
         safeInteger(s.Sequence, 0) && safeInteger(s.UpdatedAt, 0) && validPhases().contains(s.Phase) &&
         s.InstallAttempts <= 1 && s.RollbackAttempts <= 1 && s.RollbackAttempts <= s.InstallAttempts &&
         validNullableProcess(s.TargetProcess) && validNullableProcess(s.RollbackProcess) &&
         (!s.Failure.has_value() || validFailure(s.Failure));
}

bool validResult(const OperationResultDocument& r) {
  if (r.SchemaVersion != Version || !IsValidOperationID(r.OperationID) || !IsValidSHA256(r.RequestDigest) ||
      !safeInteger(r.CompletedAt, 0)) {
    return false;
  }
  // Which members a status carries; every member not named for it must be empty.
  const bool committed = r.Status == ResultStatusCommitted;
  const bool rolledBack = r.Status == ResultStatusRolledBack;
  const bool repair = r.Status == ResultStatusRepairRequired;
  const bool cancelled = r.Status == ResultStatusAuthorizationCancelled;
  // Rolled-back and repair results are also failures, so they need a valid failure record in
  // addition to their own members.
  const bool failed = r.Status == ResultStatusRetryReady || r.Status == ResultStatusTerminalFailure ||
                      rolledBack || repair;
  // An unknown status must stop here, since with all flags false the checks below would accept a
  // result whose optional members are all empty.
  if (!committed && !failed && !cancelled) return false;

  // Each conditional from here on works in both directions: a status that carries the member needs
  // a valid value, and any other needs it empty. A committed result therefore needs a version such
  // as "1.2.3", while the same value in a rolled-back result is refused.
  if (committed ? !IsValidDesktopVersion(r.InstalledVersion) : !r.InstalledVersion.empty()) return false;
  if (committed ? !(r.TargetProcess && validProcessSnapshot(*r.TargetProcess)) : r.TargetProcess.has_value()) {
    return false;
  }
  if (failed ? !validFailure(r.Failure) : r.Failure.has_value()) return false;
  // Cancellation is accepted for the install phase only.
  if (cancelled ? r.AuthorizationPhase != PhaseInstall : !r.AuthorizationPhase.empty()) return false;
  if (rolledBack ? !IsValidDesktopVersion(r.RestoredVersion) : !r.RestoredVersion.empty()) return false;
  if (rolledBack ? !(r.RollbackProcess && validProcessSnapshot(*r.RollbackProcess)) : r.RollbackProcess.has_value()) {
    return false;
  }
  // Only a repair result carries an artifact to recover with, and it must be complete, with both
  // cache references valid.
  if (repair ? !(r.RecoveryArtifact && validArtifact(*r.RecoveryArtifact)) : r.RecoveryArtifact.has_value()) {
    return false;
  }
  return true;
}

// Judges the acknowledgement on its own. Whether its operation and nonce belong to a particular
// request is for the caller to compare.
bool IsValidHealthAcknowledgement(const HealthAcknowledgement& a) {
  return a.SchemaVersion == Version && IsValidOperationID(a.OperationID) && IsValidSHA256(a.HealthNonce) &&
         IsValidDesktopVersion(a.RunningVersion) && validProcessSnapshot(a.Process);
}

// Progress sequences start at 1, unlike the state document's, which may be 0.
bool IsValidHealthProgress(const HealthProgress& p) {
  return p.SchemaVersion == Version && p.Kind == HealthProgressKindProgress && IsValidOperationID(p.OperationID) &&
         IsValidSHA256(p.RequestDigest) && IsValidSHA256(p.HealthNonce) && IsValidDesktopVersion(p.RunningVersion) &&
         validProcessSnapshot(p.Process) && safeInteger(p.Sequence, 1);
}

// ---- Parsing ----

base::Result<OperationRequestPayload> ParseOperationRequestPayload(std::string_view raw) {
  // Reads the bare payload, without the surrounding document that holds its digest.
  return parseDocument<OperationRequestPayload>(raw, RequestMaxBytes, validRequestPayload);
}

base::Result<OperationStateDocument> ParseOperationStateDocument(std::string_view raw) {
  return parseDocument<OperationStateDocument>(raw, StateMaxBytes, validState);
}

base::Result<OperationResultDocument> ParseOperationResultDocument(std::string_view raw) {
  return parseDocument<OperationResultDocument>(raw, ResultMaxBytes, validResult);
}

base::Result<HealthAcknowledgement> ParseHealthAcknowledgement(std::string_view raw) {
  return parseDocument<HealthAcknowledgement>(raw, HealthAcknowledgementMaxBytes, IsValidHealthAcknowledgement);
}

base::Result<HealthProgress> ParseHealthProgress(std::string_view raw) {
  return parseDocument<HealthProgress>(raw, HealthProgressMaxBytes, IsValidHealthProgress);
}

// ---- Encoding ----

std::string EncodeOperationStateDocument(const OperationStateDocument& state) { return strictjson::Encode(state); }
// Validation is left to the caller: a record that breaks the rules is still encoded, and parsing
// its text later would fail.
std::string EncodeOperationResultDocument(const OperationResultDocument& result) {
  return strictjson::Encode(result);
}
std::string EncodeHealthResponseDocument(const HealthResponseDocument& response) {
  return strictjson::Encode(response);
}
// Writes only the payload, the counterpart of ParseOperationRequestPayload, so no request digest
// appears in the text.
std::string EncodeOperationRequestPayload(const OperationRequestPayload& request) {
  return strictjson::Encode(request);
}
std::string EncodeHealthAcknowledgement(const HealthAcknowledgement& ack) { return strictjson::Encode(ack); }
std::string EncodeHealthProgress(const HealthProgress& progress) { return strictjson::Encode(progress); }

}  // namespace protocol
