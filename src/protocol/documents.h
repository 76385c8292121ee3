// Operation documents: the request the application writes, the state and result documents the
// coordinator writes, the failure record, and the three documents of the health exchange; the
// closed vocabularies they use and the protocol limits.
//
// Vocabulary values are held as plain strings; the value sets are enforced by validation, not by
// decoding. Every record has a JSONFields table (its JSON keys in declaration order), so any of
// them can be read with strictjson::Decode and written with strictjson::Encode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "strictjson/strictjson.h"

namespace protocol {

// ---- Constants ----

inline constexpr int64_t Version = 1;  // protocol version and schemaVersion of every document
// Size limits are in bytes: this one is 256 * 1024. The request may be four times as large as the
// state or the result, at 64 * 1024 each.
inline constexpr int64_t RequestMaxBytes = 262144;
inline constexpr int64_t StateMaxBytes = 65536;
inline constexpr int64_t ResultMaxBytes = 65536;
inline constexpr int64_t HealthAcknowledgementMaxBytes = 4096;
inline constexpr int64_t HealthProgressMaxBytes = 4096;
inline constexpr int64_t HealthResponseMaxBytes = 1024;
// Counts the related processes without the main one. The hint test accepts 128 and refuses 129.
inline constexpr int64_t MaxRelatedProcesses = 128;
inline constexpr int64_t MinTimeoutMilliseconds = 1000;
// 24 * 60 * 60 * 1000, which is one day.
inline constexpr int64_t MaxTimeoutMilliseconds = 86400000;
inline constexpr int64_t releaseManifestMaxBytes = 262144;
// 8 * 2^30. This does not fit in 32 bits, so a size compared with it has to stay in int64_t, as
// CacheReference::Size does.
inline constexpr int64_t artifactMaxBytes = 8589934592;
inline constexpr int64_t maxIdentifierBytes = 256;
inline constexpr int64_t maxStartIdentityBytes = 256;
inline constexpr int64_t maxWindowsSIDBytes = 184;
// 2^31 - 1, the largest value of a signed 32-bit integer. A larger pid would change its value in
// the cast to pid_t made before a signal is sent, and so could name another process.
inline constexpr int64_t maxProcessID = 2147483647;
// Up to here a double holds each integer exactly; beyond it neighbours merge, for example 2^53 + 1
// becomes 2^53. A JSON reader that keeps numbers as doubles would then see another value.
inline constexpr int64_t maxSafeInteger = 9007199254740991;  // 2^53 - 1

// ---- Closed vocabularies (exact, case-sensitive strings; lists in their defined order) ----

// Phase: 14 working phases followed by 6 terminal ones.
inline constexpr std::string_view PhasePrepareToQuit = "PREPARE_TO_QUIT";
// The strings are written into documents, so changing one leaves existing state files with a phase
// that is no longer in the list. A new phase needs a constant, an entry in Phases and an entry in
// either WorkingPhases or TerminalPhases.
inline constexpr std::string_view PhaseWaitForProcessExit = "WAIT_FOR_PROCESS_EXIT";
inline constexpr std::string_view PhaseInstall = "INSTALL";
inline constexpr std::string_view PhaseReconcileInstall = "RECONCILE_INSTALL";
inline constexpr std::string_view PhaseVerifyInstalledVersion = "VERIFY_INSTALLED_VERSION";
inline constexpr std::string_view PhaseLaunch = "LAUNCH";
inline constexpr std::string_view PhaseHealthCheck = "HEALTH_CHECK";
inline constexpr std::string_view PhaseCommit = "COMMIT";
inline constexpr std::string_view PhaseRollback = "ROLLBACK";
inline constexpr std::string_view PhaseReconcileRollback = "RECONCILE_ROLLBACK";
inline constexpr std::string_view PhaseVerifyRollback = "VERIFY_ROLLBACK";
inline constexpr std::string_view PhaseLaunchLKG = "LAUNCH_LKG";
inline constexpr std::string_view PhaseRestartRequired = "RESTART_REQUIRED";
inline constexpr std::string_view PhaseRollbackRestartRequired = "ROLLBACK_RESTART_REQUIRED";
// From here on the phases are terminal, and each has a result status with the same text.
inline constexpr std::string_view PhaseCommitted = "COMMITTED";
inline constexpr std::string_view PhaseRetryReady = "RETRY_READY";
inline constexpr std::string_view PhaseAuthorizationCancelled = "AUTHORIZATION_CANCELLED";
inline constexpr std::string_view PhaseRolledBack = "ROLLED_BACK";
inline constexpr std::string_view PhaseRepairRequired = "REPAIR_REQUIRED";
inline constexpr std::string_view PhaseTerminalFailure = "TERMINAL_FAILURE";
// The size is part of the type and must match the entries. One entry too many does not compile,
// but one too few does: the rest are filled with empty strings, and an empty phase would then
// count as a listed value.
inline constexpr std::array<std::string_view, 20> Phases = {
    PhasePrepareToQuit, PhaseWaitForProcessExit, PhaseInstall, PhaseReconcileInstall,
    PhaseVerifyInstalledVersion, PhaseLaunch, PhaseHealthCheck, PhaseCommit, PhaseRollback,
    PhaseReconcileRollback, PhaseVerifyRollback, PhaseLaunchLKG, PhaseRestartRequired,
    PhaseRollbackRestartRequired, PhaseCommitted, PhaseRetryReady, PhaseAuthorizationCancelled,
    PhaseRolledBack, PhaseRepairRequired, PhaseTerminalFailure};
// The first 14 entries of Phases in the same order. Together with TerminalPhases it covers each
// phase exactly once, which a new phase has to preserve.
inline constexpr std::array<std::string_view, 14> WorkingPhases = {
    PhasePrepareToQuit, PhaseWaitForProcessExit, PhaseInstall, PhaseReconcileInstall,
    PhaseVerifyInstalledVersion, PhaseLaunch, PhaseHealthCheck, PhaseCommit, PhaseRollback,
    PhaseReconcileRollback, PhaseVerifyRollback, PhaseLaunchLKG, PhaseRestartRequired,
    PhaseRollbackRestartRequired};
// The last six entries of Phases. ResultStatuses repeats them in the same order, so the two lists
// also agree by position.
inline constexpr std::array<std::string_view, 6> TerminalPhases = {
    PhaseCommitted, PhaseRetryReady, PhaseAuthorizationCancelled, PhaseRolledBack, PhaseRepairRequired,
    PhaseTerminalFailure};

// ResultStatus: each equals the terminal phase of the same name.
inline constexpr std::string_view ResultStatusCommitted = "COMMITTED";
// The texts are written out again and not taken from the phase constants, so a change to one side
// has to be made on the other by hand.
inline constexpr std::string_view ResultStatusRetryReady = "RETRY_READY";
inline constexpr std::string_view ResultStatusAuthorizationCancelled = "AUTHORIZATION_CANCELLED";
inline constexpr std::string_view ResultStatusRolledBack = "ROLLED_BACK";
inline constexpr std::string_view ResultStatusRepairRequired = "REPAIR_REQUIRED";
inline constexpr std::string_view ResultStatusTerminalFailure = "TERMINAL_FAILURE";
inline constexpr std::array<std::string_view, 6> ResultStatuses = {
    ResultStatusCommitted, ResultStatusRetryReady, ResultStatusAuthorizationCancelled,
    ResultStatusRolledBack, ResultStatusRepairRequired, ResultStatusTerminalFailure};

// FailureCode.
inline constexpr std::string_view FailureCodeInvalidRequest = "INVALID_REQUEST";
// A failure code names the cause; the phase in which it arose is held beside it in
// OperationFailure, so one code can serve several phases.
inline constexpr std::string_view FailureCodeInvalidState = "INVALID_STATE";
inline constexpr std::string_view FailureCodeRequestSubstitution = "REQUEST_SUBSTITUTION";
inline constexpr std::string_view FailureCodeOperationReplay = "OPERATION_REPLAY";
inline constexpr std::string_view FailureCodeOperationLocked = "OPERATION_LOCKED";
inline constexpr std::string_view FailureCodeUnsupportedPlatform = "UNSUPPORTED_PLATFORM";
inline constexpr std::string_view FailureCodeUnsupportedArchitecture = "UNSUPPORTED_ARCHITECTURE";
inline constexpr std::string_view FailureCodeUnsupportedInstallation = "UNSUPPORTED_INSTALLATION";
inline constexpr std::string_view FailureCodeBootstrapRequired = "BOOTSTRAP_REQUIRED";
inline constexpr std::string_view FailureCodeAuthorizationRequired = "AUTHORIZATION_REQUIRED";
inline constexpr std::string_view FailureCodeCoordinatorIntegrityFailure = "COORDINATOR_INTEGRITY_FAILURE";
inline constexpr std::string_view FailureCodeProcessExitTimeout = "PROCESS_EXIT_TIMEOUT";
inline constexpr std::string_view FailureCodeProcessIdentityMismatch = "PROCESS_IDENTITY_MISMATCH";
inline constexpr std::string_view FailureCodeHelperUnavailable = "HELPER_UNAVAILABLE";
inline constexpr std::string_view FailureCodeHelperAuthenticationFailed = "HELPER_AUTHENTICATION_FAILED";
inline constexpr std::string_view FailureCodeHelperProtocolFailure = "HELPER_PROTOCOL_FAILURE";
inline constexpr std::string_view FailureCodeHelperFailure = "HELPER_FAILURE";
inline constexpr std::string_view FailureCodeManifestVerificationFailed = "MANIFEST_VERIFICATION_FAILED";
inline constexpr std::string_view FailureCodeArtifactVerificationFailed = "ARTIFACT_VERIFICATION_FAILED";
inline constexpr std::string_view FailureCodeInstallerStartFailed = "INSTALLER_START_FAILED";
inline constexpr std::string_view FailureCodeInstallerFailed = "INSTALLER_FAILED";
inline constexpr std::string_view FailureCodeInstalledVersionMismatch = "INSTALLED_VERSION_MISMATCH";
inline constexpr std::string_view FailureCodeApplicationLaunchFailed = "APPLICATION_LAUNCH_FAILED";
inline constexpr std::string_view FailureCodeHealthCheckFailed = "HEALTH_CHECK_FAILED";
// Failures of the way back have their own codes, apart from INSTALLER_FAILED,
// INSTALLED_VERSION_MISMATCH and APPLICATION_LAUNCH_FAILED on the way forward.
inline constexpr std::string_view FailureCodeRollbackInstallerFailed = "ROLLBACK_INSTALLER_FAILED";
inline constexpr std::string_view FailureCodeRollbackVersionMismatch = "ROLLBACK_VERSION_MISMATCH";
inline constexpr std::string_view FailureCodeRollbackLaunchFailed = "ROLLBACK_LAUNCH_FAILED";
inline constexpr std::string_view FailureCodeInsufficientDiskSpace = "INSUFFICIENT_DISK_SPACE";
inline constexpr std::string_view FailureCodeInternalFailure = "INTERNAL_FAILURE";
// In declaration order. As with Phases, the count must be raised together with the entry: a count
// of 30 over 29 entries would add an empty string as a code.
inline constexpr std::array<std::string_view, 29> FailureCodes = {
    FailureCodeInvalidRequest, FailureCodeInvalidState, FailureCodeRequestSubstitution,
    FailureCodeOperationReplay, FailureCodeOperationLocked, FailureCodeUnsupportedPlatform,
    FailureCodeUnsupportedArchitecture, FailureCodeUnsupportedInstallation,
    FailureCodeBootstrapRequired, FailureCodeAuthorizationRequired,
    FailureCodeCoordinatorIntegrityFailure, FailureCodeProcessExitTimeout,
    FailureCodeProcessIdentityMismatch, FailureCodeHelperUnavailable,
    FailureCodeHelperAuthenticationFailed, FailureCodeHelperProtocolFailure, FailureCodeHelperFailure,
    FailureCodeManifestVerificationFailed, FailureCodeArtifactVerificationFailed,
    FailureCodeInstallerStartFailed, FailureCodeInstallerFailed, FailureCodeInstalledVersionMismatch,
    FailureCodeApplicationLaunchFailed, FailureCodeHealthCheckFailed,
    FailureCodeRollbackInstallerFailed, FailureCodeRollbackVersionMismatch,
    FailureCodeRollbackLaunchFailed, FailureCodeInsufficientDiskSpace, FailureCodeInternalFailure};

// Platform: debian, rpm and astra are the Linux platforms.
inline constexpr std::string_view PlatformWindows = "windows";
inline constexpr std::string_view PlatformMacOS = "macos";
inline constexpr std::string_view PlatformDebian = "debian";
inline constexpr std::string_view PlatformRPM = "rpm";
inline constexpr std::string_view PlatformAstra = "astra";
// A platform name is not always an installation kind: debian, rpm and astra are three platforms
// but share the kind linux.
inline constexpr std::array<std::string_view, 5> Platforms = {PlatformWindows, PlatformMacOS, PlatformDebian,
                                                              PlatformRPM, PlatformAstra};

// Architecture: x64 on every platform but macOS, universal on macOS.
inline constexpr std::string_view ArchitectureX64 = "x64";
inline constexpr std::string_view ArchitectureUniversal = "universal";
// Says which names exist, not which belong together: the list alone cannot tell that universal
// goes with macOS only.
inline constexpr std::array<std::string_view, 2> Architectures = {ArchitectureX64, ArchitectureUniversal};

inline constexpr std::string_view EditionPublic = "public";
inline constexpr std::string_view EditionTesting = "testing";
inline constexpr std::array<std::string_view, 2> Editions = {EditionPublic, EditionTesting};

// InstallerKind: pkg (macos), msi (windows), deb (debian, astra), rpm (rpm).
inline constexpr std::string_view InstallerKindPkg = "pkg";
inline constexpr std::string_view InstallerKindMSI = "msi";
inline constexpr std::string_view InstallerKindDeb = "deb";
inline constexpr std::string_view InstallerKindRPM = "rpm";
// The package type follows the platform but not one to one: debian and astra both use deb, so the
// platform cannot be worked out from the installer kind alone.
inline constexpr std::array<std::string_view, 4> InstallerKinds = {InstallerKindPkg, InstallerKindMSI,
                                                                   InstallerKindDeb, InstallerKindRPM};

// The kind decides which optional members of InstallationIdentity are filled: the bundle
// identifier for macos, upgrade code and scope for windows, the package name for linux.
inline constexpr std::string_view InstallationKindMacOS = "macos";
inline constexpr std::string_view InstallationKindWindows = "windows";
inline constexpr std::string_view InstallationKindLinux = "linux";
inline constexpr std::array<std::string_view, 3> InstallationKinds = {
    InstallationKindMacOS, InstallationKindWindows, InstallationKindLinux};

inline constexpr std::string_view WindowsInstallationScopePerMachine = "perMachine";
inline constexpr std::array<std::string_view, 1> WindowsInstallationScopes = {WindowsInstallationScopePerMachine};

// PrincipalKind: posix on every platform but Windows.
inline constexpr std::string_view PrincipalKindPosix = "posix";
inline constexpr std::string_view PrincipalKindWindows = "windows";
// The kind decides which member of SourcePrincipal carries the account: UID for posix, SID for
// windows.
inline constexpr std::array<std::string_view, 2> PrincipalKinds = {PrincipalKindPosix, PrincipalKindWindows};

inline constexpr std::string_view CacheEntryKindReleaseManifest = "releaseManifest";
inline constexpr std::string_view CacheEntryKindArtifact = "artifact";
inline constexpr std::array<std::string_view, 2> CacheEntryKinds = {CacheEntryKindReleaseManifest,
                                                                    CacheEntryKindArtifact};

inline constexpr std::string_view DiskSpaceVolumeCache = "cache";
inline constexpr std::string_view DiskSpaceVolumeStaging = "staging";
inline constexpr std::string_view DiskSpaceVolumeDestination = "destination";
inline constexpr std::array<std::string_view, 3> DiskSpaceVolumes = {DiskSpaceVolumeCache, DiskSpaceVolumeStaging,
                                                                     DiskSpaceVolumeDestination};

// Same text as HealthResponseStatusProgress but another vocabulary: this one marks a message from
// the application, the other an answer from the coordinator.
inline constexpr std::string_view HealthProgressKindProgress = "PROGRESS";
inline constexpr std::array<std::string_view, 1> HealthProgressKinds = {HealthProgressKindProgress};

inline constexpr std::string_view HealthResponseStatusAccepted = "ACCEPTED";
inline constexpr std::string_view HealthResponseStatusRejected = "REJECTED";
inline constexpr std::string_view HealthResponseStatusProgress = "PROGRESS";
inline constexpr std::array<std::string_view, 3> HealthResponseStatuses = {
    HealthResponseStatusAccepted, HealthResponseStatusRejected, HealthResponseStatusProgress};

inline constexpr std::string_view ValidationErrorCodeDocumentTooLarge = "DOCUMENT_TOO_LARGE";
inline constexpr std::string_view ValidationErrorCodeInvalidUTF8 = "INVALID_UTF8";
inline constexpr std::string_view ValidationErrorCodeInvalidJSON = "INVALID_JSON";
inline constexpr std::string_view ValidationErrorCodeInvalidDocument = "INVALID_DOCUMENT";
inline constexpr std::array<std::string_view, 4> ValidationErrorCodes = {
    ValidationErrorCodeDocumentTooLarge, ValidationErrorCodeInvalidUTF8, ValidationErrorCodeInvalidJSON,
    ValidationErrorCodeInvalidDocument};

// ---- Records (members in declaration order; JSON keys in the JSONFields tables below) ----

// One process, identified so that a reused process identifier is not mistaken for it.
struct ProcessSnapshot {
  // Wider than a pid needs, so a number above maxProcessID can be held and refused and does not
  // wrap into another pid. The default 0 is no usable pid: a termination refuses a snapshot that
  // has it.
  int64_t PID = 0;
  // On Linux the text is linux, the seconds and six digits of microseconds, as in
  // linux:1700000000:000123. Equality compares it as text, so linux:1:0 and linux:1:000000 would
  // differ though they give the same numbers.
  std::string StartIdentity;
  // Both members have to match: the same pid with another start identity is another process.
  bool operator==(const ProcessSnapshot&) const = default;
};

// The user account that owns the source application.
struct SourcePrincipal {
  std::string Kind;                 // PrincipalKind
  // The optional keeps user ID 0, which is root, apart from no user ID at all.
  std::optional<uint32_t> UID;      // omitted when none; present for posix
  std::string SID;                  // omitted when empty; present for windows
  bool operator==(const SourcePrincipal&) const = default;
};

// The running application that asked for the update.
struct SourceApplication {
  SourcePrincipal Principal;
  // Kept apart from the related ones and must not be repeated among them; the capture refuses such
  // a list.
  ProcessSnapshot MainProcess;
  // Required: none (absent or JSON null) is distinct from an empty list and is refused by
  // validation. Written as null when none.
  std::optional<std::vector<ProcessSnapshot>> RelatedProcesses;
  bool operator==(const SourceApplication&) const = default;
};

// A file that the application has already placed in its download cache.
struct CacheReference {
  std::string Kind;  // CacheEntryKind
  std::string CacheKey;
  int64_t Size = 0;
  std::string SHA256;
  bool operator==(const CacheReference&) const = default;
};

// One installable version.
struct Artifact {
  std::string Version;  // desktop version
  std::string InstallerKind;
  // Both files have the same type, so swapping them compiles; CacheReference::Kind is what tells
  // them apart.
  CacheReference ReleaseManifest;
  CacheReference Installer;
  bool operator==(const Artifact&) const = default;
};

struct ProductIdentity {
  std::string Product;
  std::string Edition;
  bool operator==(const ProductIdentity&) const = default;
};

// The system the request is for.
struct Target {
  std::string Platform;
  std::string Arch;
  bool operator==(const Target&) const = default;
};

// How the installed application is identified on its platform.
struct InstallationIdentity {
  // Members that do not belong to the kind stay empty. They still take part in the comparison, so
  // a stray value makes two otherwise equal identities differ.
  std::string Kind;              // InstallationKind
  std::string BundleIdentifier;  // omitted when empty; macOS
  std::string UpgradeCode;       // omitted when empty; Windows
  std::string Scope;             // omitted when empty; Windows
  std::string PackageName;       // omitted when empty; Linux
  std::string ExecutableName;    // always present
  bool operator==(const InstallationIdentity&) const = default;
};

// The content of request.json, written by the application.
struct OperationRequestPayload {
  // Starts at 0, not at Version, so code that builds a payload has to set it. The same holds for
  // the other documents with this member.
  int64_t SchemaVersion = 0;
  std::string OperationID;
  int64_t CreatedAt = 0;
  ProductIdentity Product;
  protocol::Target TargetSystem;  // qualified: the next member reuses the name
  Artifact Target;
  Artifact Rollback;
  InstallationIdentity Installation;
  // Member and type share a name, so the type is qualified; unqualified, the name would change its
  // meaning within the struct, which C++ does not allow.
  protocol::SourceApplication SourceApplication;
  std::string CoordinatorSHA256;
  std::optional<std::string> WindowsHelperSHA256;  // omitted when none; windows only
  // HealthAcknowledgement and HealthProgress carry a member of the same name, so a message can be
  // matched to the request it belongs to.
  std::string HealthNonce;
  int64_t HealthCheckTimeout = 0;  // milliseconds
  bool operator==(const OperationRequestPayload&) const = default;
};

// The request as held in memory after reading and checking request.json; never written.
struct OperationRequestDocument {
  // The digest cannot be worked out again from this member: writing it anew may change spacing or
  // other bytes, and a single changed byte gives another SHA-256. Keep both values from the same
  // read.
  OperationRequestPayload Request;
  std::string RequestDigest;  // SHA-256 of the exact bytes of request.json
  bool operator==(const OperationRequestDocument&) const = default;
};

// Detail of an INSUFFICIENT_DISK_SPACE failure.
struct DiskSpaceOutcome {
  std::string Volume;  // DiskSpaceVolume
  int64_t RequiredBytes = 0;
  int64_t AvailableBytes = 0;
  bool operator==(const DiskSpaceOutcome&) const = default;
};

// Why an operation left the straight path.
struct OperationFailure {
  std::string Code;   // FailureCode
  // Kept apart from the phase of the document, which may have moved on: a state in ROLLBACK can
  // still say that the failure happened in INSTALL.
  std::string Phase;  // the phase in which the failure happened
  std::optional<DiskSpaceOutcome> DiskSpace;  // written as null when none
  bool operator==(const OperationFailure&) const = default;
};

// state.json: the persisted state of an operation, rewritten after every step.
struct OperationStateDocument {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  // Ties the state to one exact request.json, so a request exchanged under the same operation ID
  // shows as a different digest.
  std::string RequestDigest;
  int64_t Sequence = 0;
  std::string Phase;
  // Eight bits hold up to 255; one more increment would wrap to 0 and look like no attempt.
  uint8_t InstallAttempts = 0;
  uint8_t RollbackAttempts = 0;
  std::optional<ProcessSnapshot> TargetProcess;    // written as null when none
  std::optional<ProcessSnapshot> RollbackProcess;  // written as null when none
  std::optional<OperationFailure> Failure;         // written as null when none
  int64_t UpdatedAt = 0;                           // ms since the Unix epoch
  bool operator==(const OperationStateDocument&) const = default;
};

// result.json: the final outcome, written once. Optional members are omitted when none/empty.
struct OperationResultDocument {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string RequestDigest;
  int64_t CompletedAt = 0;
  // Equals the terminal phase at the end of the operation. The key phase in this document is not
  // that phase: it belongs to AuthorizationPhase.
  std::string Status;  // ResultStatus
  // Plain strings use empty for none, unlike the processes and the failure, where an optional is
  // needed because a struct has no empty value of its own.
  std::string InstalledVersion;
  std::optional<ProcessSnapshot> TargetProcess;
  std::optional<OperationFailure> Failure;
  std::string AuthorizationPhase;  // key "phase"
  std::string RestoredVersion;
  std::optional<ProcessSnapshot> RollbackProcess;
  std::optional<Artifact> RecoveryArtifact;
  bool operator==(const OperationResultDocument&) const = default;
};

// Sent by the launched application on the health endpoint to prove that it runs.
struct HealthAcknowledgement {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string HealthNonce;
  std::string RunningVersion;
  // The full snapshot and not just a pid, so a process that got the same pid later does not pass
  // for the sender.
  ProcessSnapshot Process;
  bool operator==(const HealthAcknowledgement&) const = default;
};

// Sent by the launched application while it is still starting, to keep the health wait alive.
struct HealthProgress {
  int64_t SchemaVersion = 0;
  std::string Kind;  // HealthProgressKind
  std::string OperationID;
  // The acknowledgement has no such member; a progress message names the request by digest as well
  // as by operation ID and nonce.
  std::string RequestDigest;
  std::string HealthNonce;
  std::string RunningVersion;
  ProcessSnapshot Process;
  int64_t Sequence = 0;
  bool operator==(const HealthProgress&) const = default;
};

// The coordinator's answer on the health endpoint.
struct HealthResponseDocument {
  int64_t SchemaVersion = 0;
  std::string Status;  // HealthResponseStatus
  bool operator==(const HealthResponseDocument&) const = default;
};

// ---- JSON field tables (member order = write order) ----

constexpr auto JSONFields(const ProcessSnapshot*) {
  using strictjson::Field;
  // The pointer only selects the overload by its type and is not read, so a null pointer of the
  // type will do. A member left out of its table would be neither written nor read, so add both
  // together.
  return strictjson::Fields(Field("pid", &ProcessSnapshot::PID),
                            Field("startIdentity", &ProcessSnapshot::StartIdentity));
}

constexpr auto JSONFields(const SourcePrincipal*) {
  using strictjson::Field;
  using strictjson::OmitEmpty;
  // For a posix account with UID 501 and an empty SID this gives the keys kind and uid; sid does
  // not appear.
  return strictjson::Fields(Field("kind", &SourcePrincipal::Kind), Field("uid", &SourcePrincipal::UID, OmitEmpty),
                            Field("sid", &SourcePrincipal::SID, OmitEmpty));
}

// There is no OmitEmpty on relatedProcesses: an absent list is written as null and an empty one as
// [], which keeps the two apart in the document.
constexpr auto JSONFields(const SourceApplication*) {
  using strictjson::Field;
  return strictjson::Fields(Field("principal", &SourceApplication::Principal),
                            Field("mainProcess", &SourceApplication::MainProcess),
                            Field("relatedProcesses", &SourceApplication::RelatedProcesses));
}

constexpr auto JSONFields(const CacheReference*) {
  using strictjson::Field;
  return strictjson::Fields(Field("kind", &CacheReference::Kind), Field("cacheKey", &CacheReference::CacheKey),
                            Field("size", &CacheReference::Size), Field("sha256", &CacheReference::SHA256));
}

constexpr auto JSONFields(const Artifact*) {
  using strictjson::Field;
  return strictjson::Fields(Field("version", &Artifact::Version), Field("installerKind", &Artifact::InstallerKind),
                            Field("releaseManifest", &Artifact::ReleaseManifest),
                            Field("installer", &Artifact::Installer));
}

constexpr auto JSONFields(const ProductIdentity*) {
  using strictjson::Field;
  return strictjson::Fields(Field("product", &ProductIdentity::Product), Field("edition", &ProductIdentity::Edition));
}

constexpr auto JSONFields(const Target*) {
  using strictjson::Field;
  return strictjson::Fields(Field("platform", &Target::Platform), Field("arch", &Target::Arch));
}

// kind and executableName are always written, the rest only when filled: a Linux identity gives
// kind, packageName and executableName.
constexpr auto JSONFields(const InstallationIdentity*) {
  using strictjson::Field;
  using strictjson::OmitEmpty;
  return strictjson::Fields(Field("kind", &InstallationIdentity::Kind),
                            Field("bundleIdentifier", &InstallationIdentity::BundleIdentifier, OmitEmpty),
                            Field("upgradeCode", &InstallationIdentity::UpgradeCode, OmitEmpty),
                            Field("scope", &InstallationIdentity::Scope, OmitEmpty),
                            Field("packageName", &InstallationIdentity::PackageName, OmitEmpty),
                            Field("executableName", &InstallationIdentity::ExecutableName));
}

// Keys are not always the member's name in another case: HealthCheckTimeout is written as
// healthCheckTimeoutMs, which adds the unit. At this level windowsHelperSha256 is the only key
// that may be omitted.
constexpr auto JSONFields(const OperationRequestPayload*) {
  using strictjson::Field;
  using strictjson::OmitEmpty;
  using R = OperationRequestPayload;
  return strictjson::Fields(
      Field("schemaVersion", &R::SchemaVersion), Field("operationId", &R::OperationID),
      Field("createdAt", &R::CreatedAt), Field("product", &R::Product), Field("targetSystem", &R::TargetSystem),
      Field("target", &R::Target), Field("rollback", &R::Rollback), Field("installation", &R::Installation),
      Field("sourceApplication", &R::SourceApplication), Field("coordinatorSha256", &R::CoordinatorSHA256),
      Field("windowsHelperSha256", &R::WindowsHelperSHA256, OmitEmpty), Field("healthNonce", &R::HealthNonce),
      Field("healthCheckTimeoutMs", &R::HealthCheckTimeout));
}

// The digest stands beside the request and not inside it, since adding a digest to the bytes it
// covers would change it.
constexpr auto JSONFields(const OperationRequestDocument*) {
  using strictjson::Field;
  return strictjson::Fields(Field("request", &OperationRequestDocument::Request),
                            Field("requestDigest", &OperationRequestDocument::RequestDigest));
}

constexpr auto JSONFields(const DiskSpaceOutcome*) {
  using strictjson::Field;
  return strictjson::Fields(Field("volume", &DiskSpaceOutcome::Volume),
                            Field("requiredBytes", &DiskSpaceOutcome::RequiredBytes),
                            Field("availableBytes", &DiskSpaceOutcome::AvailableBytes));
}

// diskSpace has no OmitEmpty, so the key is there for each failure and is null unless the detail
// was set.
constexpr auto JSONFields(const OperationFailure*) {
  using strictjson::Field;
  return strictjson::Fields(Field("code", &OperationFailure::Code), Field("phase", &OperationFailure::Phase),
                            Field("diskSpace", &OperationFailure::DiskSpace));
}

// No key is omitted here: both processes and the failure are written as null when none, so a state
// document has the same eleven keys at each step.
constexpr auto JSONFields(const OperationStateDocument*) {
  using strictjson::Field;
  using R = OperationStateDocument;
  return strictjson::Fields(
      Field("schemaVersion", &R::SchemaVersion), Field("operationId", &R::OperationID),
      Field("requestDigest", &R::RequestDigest), Field("sequence", &R::Sequence), Field("phase", &R::Phase),
      Field("installAttempts", &R::InstallAttempts), Field("rollbackAttempts", &R::RollbackAttempts),
      Field("targetProcess", &R::TargetProcess), Field("rollbackProcess", &R::RollbackProcess),
      Field("failure", &R::Failure), Field("updatedAt", &R::UpdatedAt));
}

// The first five keys are always written and the other seven only when set, so a result without
// details has five keys. The state document differs: there the processes and the failure are
// written as null.
constexpr auto JSONFields(const OperationResultDocument*) {
  using strictjson::Field;
  using strictjson::OmitEmpty;
  using R = OperationResultDocument;
  return strictjson::Fields(
      Field("schemaVersion", &R::SchemaVersion), Field("operationId", &R::OperationID),
      Field("requestDigest", &R::RequestDigest), Field("completedAt", &R::CompletedAt), Field("status", &R::Status),
      Field("installedVersion", &R::InstalledVersion, OmitEmpty),
      Field("targetProcess", &R::TargetProcess, OmitEmpty), Field("failure", &R::Failure, OmitEmpty),
      Field("phase", &R::AuthorizationPhase, OmitEmpty), Field("restoredVersion", &R::RestoredVersion, OmitEmpty),
      Field("rollbackProcess", &R::RollbackProcess, OmitEmpty),
      Field("recoveryArtifact", &R::RecoveryArtifact, OmitEmpty));
}

// There is no OmitEmpty here or in the progress table: an empty nonce or version is written as an
// empty string, so a gap shows up as a bad value and not as a missing key.
constexpr auto JSONFields(const HealthAcknowledgement*) {
  using strictjson::Field;
  using R = HealthAcknowledgement;
  return strictjson::Fields(Field("schemaVersion", &R::SchemaVersion), Field("operationId", &R::OperationID),
                            Field("healthNonce", &R::HealthNonce), Field("runningVersion", &R::RunningVersion),
                            Field("process", &R::Process));
}

constexpr auto JSONFields(const HealthProgress*) {
  using strictjson::Field;
  using R = HealthProgress;
  return strictjson::Fields(Field("schemaVersion", &R::SchemaVersion), Field("kind", &R::Kind),
                            Field("operationId", &R::OperationID), Field("requestDigest", &R::RequestDigest),
                            Field("healthNonce", &R::HealthNonce), Field("runningVersion", &R::RunningVersion),
                            Field("process", &R::Process), Field("sequence", &R::Sequence));
}

constexpr auto JSONFields(const HealthResponseDocument*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &HealthResponseDocument::SchemaVersion),
                            Field("status", &HealthResponseDocument::Status));
}

// ---- Errors ----

// The error of every refused document: "updater operation protocol rejected: " + Code.
class ValidationError final : public base::ErrorNode {
 public:
  // The code is stored as given and not compared with ValidationErrorCodes, so callers should pass
  // one of those constants.
  explicit ValidationError(std::string code) : Code(std::move(code)) {}
  std::string Message() const override { return "updater operation protocol rejected: " + Code; }
  std::string_view TypeName() const override { return "protocol.ValidationError"; }

  // Read by ValidationErrorCodeOf, where an empty code would look the same as no ValidationError
  // at all.
  std::string Code;  // ValidationErrorCode
};

// A new ValidationError carrying `code`.
base::Error NewValidationError(std::string_view code);
// The code of the first ValidationError in err's chain, or "" when there is none.
std::string ValidationErrorCodeOf(const base::Error& err);

}  // namespace protocol
