// The application's side of an update.
//
// Before it quits for an update the application
//   1. places the release manifests and installers of the target and the last known good version
//      in its cache (AddCacheEntry, or DescribeCacheEntry for files already there),
//   2. has the coordinator capture its processes (InspectSource),
//   3. builds the request (BuildRequest) and prepares the operation directory (PrepareOperation),
//   4. starts the coordinator (Coordinator::Start) and learns from one readiness byte whether it
//      took the operation (AwaitReadiness); after Ready it quits by itself.
// The relaunched target finds its operation in its launch arguments (ParseHealthArguments) and
// acknowledges its health (AcknowledgeHealth), optionally after progress reports. The outcome is
// read from the result document (ReadResult) or from the coordinator (InspectOperation).
//
// Every blocking call takes a context and ends with its error when it ends first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appupdate/healthclient.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/documents.h"

namespace appupdate {

// ---- Errors ----

const base::Error& ErrInvalidInput();            // "application update input is invalid"
const base::Error& ErrCacheEntryInvalid();       // "application update cache entry is invalid"
const base::Error& ErrOperationExists();         // "application update operation already exists"
// A coordinator command ended with another exit code than 0; wrapped with the code and the
// command's error line: "coordinator command failed: exit 65: ...".
const base::Error& ErrCoordinatorCommandFailed();  // "coordinator command failed"
const base::Error& ErrCoordinatorOutputInvalid();  // "coordinator output is invalid"
const base::Error& ErrReadinessInvalid();        // "coordinator readiness signal is invalid"
const base::Error& ErrHealthArgumentsInvalid();  // "health launch arguments are invalid"

// ---- Layout under the user-data directory ----

// <userData>/updater/cache/manifests for release manifests, .../artifacts for installers.
base::Result<std::string> CacheDirectory(std::string_view userDataPath, std::string_view kind);
// <userData>/updater/operations/<operationId>
std::string OperationDirectory(std::string_view userDataPath, std::string_view operationId);
// The coordinator inside an application bundle: Contents/Resources/updater/ravelon.
std::string CoordinatorPath(std::string_view bundlePath);
// The bundle the running executable belongs to (<bundle>/Contents/MacOS/<executable>).
base::Result<std::string> CurrentBundlePath();

// ---- Cache ----

// Size and SHA-256 of the cache entry, read through a descriptor that must be the regular file
// (not a symbolic link) found at the entry's path. Refused (ErrCacheEntryInvalid): a missing,
// empty, oversized or non-regular entry, or one that changes while it is read.
base::Result<protocol::CacheReference> DescribeCacheEntry(const std::string& userDataPath, std::string_view kind,
                                                          const std::string& cacheKey);
// Copies a downloaded file into the cache under cacheKey (replacing an older entry atomically)
// and describes it. The cache directories are created (mode 0700) as needed.
base::Result<protocol::CacheReference> AddCacheEntry(const std::string& userDataPath, std::string_view kind,
                                                     const std::string& cacheKey, const std::string& sourcePath);
// What TidyUserData removed.
struct TidyReport {
  int CacheFiles = 0;  // cache entries, stale partial downloads and copies left by an interrupted one
  int Operations = 0;  // directories of finished operations
};
// Bounds what updates leave in the user data, which otherwise grows by an installer and an
// operation directory per update, for good. Keeps the cache entries named in keep (the files of
// the next update: the target's and this version's, its rollback), every operation without a
// published result, the operations in keepOperations, and the newest keepFinished of those with
// one (newest by their result). Removes the rest of the updater's cache and finished operations,
// except what is in use: a partial download or an operation whose lock another process holds
// stays for a later call, as does a copy into the cache younger than an hour. Symbolic links are
// removed, never followed. Call it when no update is pending.
base::Result<TidyReport> TidyUserData(const std::string& userDataPath, const std::vector<protocol::CacheReference>& keep,
                                      const std::vector<std::string>& keepOperations = {}, int keepFinished = 3);
// SHA-256 of a regular file (the coordinator executable the request expects).
base::Result<std::string> FileSha256(const std::string& path);

// ---- The application's processes ----

struct ProcessHint {
  int64_t PID = 0;
  std::string Type = "Browser";  // Browser, GPU, Tab, Zygote, Utility, Unknown, ...
  std::optional<bool> Sandboxed;
  std::optional<std::string> IntegrityLevel;  // low, medium, high, unknown, untrusted
};

// The process's creation time in milliseconds since the Unix epoch as exact decimal text (the
// coordinator compares it exactly with its own reading of the same native start time).
base::Result<std::string> CreationTimeText(int64_t pid);

struct SourceInspection {
  protocol::SourceApplication Application;
  // The coordinator's lines about left-out related processes.
  std::vector<std::string> Diagnostics;
};

// Runs `<coordinator> inspect-source v1 <request>` for the hints, with creation times read just
// before the command starts, and returns the verified source application. Must run as the
// application's (non-root) user. A refused request or a failed capture is
// ErrCoordinatorCommandFailed; output that is not one valid source application for these hints
// is ErrCoordinatorOutputInvalid.
base::Result<SourceInspection> InspectSource(const base::Context& ctx, const std::string& coordinatorPath,
                                             const ProcessHint& main, const std::vector<ProcessHint>& related = {});

// ---- The request ----

struct UpdateRequest {
  std::string OperationID;  // empty: a fresh one
  std::string Product;      // e.g. "zantor-document"
  std::string Edition;      // "public" or "testing"
  std::string BundleIdentifier;
  std::string ExecutableName;
  std::string TargetVersion;
  protocol::CacheReference TargetManifest;
  protocol::CacheReference TargetInstaller;
  std::string RollbackVersion;
  protocol::CacheReference RollbackManifest;
  protocol::CacheReference RollbackInstaller;
  protocol::SourceApplication Source;
  std::string CoordinatorSHA256;
  int64_t HealthCheckTimeoutMs = 60000;
};

// A fresh lower-case UUID.
base::Result<std::string> NewOperationID();

// The macOS request for an update: a fresh health nonce, the creation time now, installer kind
// "pkg". Refused (ErrInvalidInput) unless the request passes the coordinator's request rules.
base::Result<protocol::OperationRequestPayload> BuildRequest(const UpdateRequest& update);

// ---- The operation directory ----

struct PreparedOperation {
  std::string UserDataPath;  // cleaned
  std::string Directory;
  std::string OperationID;
  std::string RequestDigest;  // SHA-256 of request.json's bytes
  protocol::OperationRequestPayload Request;
};

struct PrepareOptions {
  bool Journal = true;  // create an empty journal.jsonl, to which the coordinator appends each state
};

// Creates <userData>/updater/operations/<operationId> (mode 0700; updater and operations are
// created 0700 when missing and must be real directories) with request.json, the first
// state.json (PREPARE_TO_QUIT, sequence 0), an empty operation.lock and optionally journal.jsonl,
// each created exclusively with mode 0600 and flushed. An existing operation directory is
// ErrOperationExists; a failure removes what this call created.
base::Result<PreparedOperation> PrepareOperation(const std::string& userDataPath,
                                                 const protocol::OperationRequestPayload& request,
                                                 const PrepareOptions& options = {});

// ---- The coordinator ----

enum class Readiness {
  Ready,     // the coordinator took the operation: quit now
  Rejected,  // the update did not start; the result is already published
  Stopped,   // the coordinator ended before signalling
};
std::string_view ReadinessName(Readiness readiness);  // "ready", "rejected", "stopped"

// How long AwaitReadiness waits, after the rejected byte, for the coordinator to end: it has
// published the result and only closes its files before it exits.
inline constexpr base::Duration coordinatorExitAfterRejectedWait = std::chrono::seconds(10);

struct CoordinatorOptions {
  // Descriptors the coordinator gets as standard output and error; -1: /dev/null.
  int StdoutFd = -1;
  int StderrFd = -1;
  // The bound of the wait for the coordinator's exit after a Rejected readiness.
  base::Duration ExitAfterRejectedWait = coordinatorExitAfterRejectedWait;
};

// A started coordinator. It runs in a session of its own so that it outlives the application; the
// object never stops it. Dropping it reaps the process if it has already ended.
class Coordinator {
 public:
  // Starts `<coordinator> <userData> <operationId> <digest> --readiness-fd 3` with the write end
  // of a pipe as descriptor 3 and no other descriptor of the application but its standard output
  // and error (options).
  static base::Result<Coordinator> Start(const std::string& coordinatorPath, const PreparedOperation& operation,
                                         const CoordinatorOptions& options = {});

  Coordinator(Coordinator&&) noexcept;
  Coordinator& operator=(Coordinator&&) noexcept;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  ~Coordinator();

  pid_t PID() const { return pid_; }

  // Waits for the readiness byte: Ready (1), Rejected (2), or Stopped when the pipe ends without
  // a byte (the exit code is then collected too, under the same context). After Rejected, which
  // leaves the application running, the coordinator's exit is collected as well, for at most
  // ExitAfterRejectedWait (and within ctx); one that outlasts it is left running, and Rejected is
  // still the answer. Another byte is ErrReadinessInvalid. Asked again, it returns the first
  // answer.
  base::Result<Readiness> AwaitReadiness(const base::Context& ctx);
  // Waits for the coordinator to end: its exit code, or 128 + the signal that ended it.
  base::Result<int> Wait(const base::Context& ctx);
  // The exit code once Wait or AwaitReadiness has collected it.
  std::optional<int> ExitCode() const { return exitCode_; }

 private:
  Coordinator(pid_t pid, int readiness, base::Duration exitAfterRejected)
      : pid_(pid), readiness_(readiness), exitAfterRejected_(exitAfterRejected) {}
  void reset();

  pid_t pid_ = -1;
  int readiness_ = -1;  // read end of the readiness pipe, closed once read
  base::Duration exitAfterRejected_{};
  std::optional<Readiness> answer_;
  std::optional<int> exitCode_;
};

// ---- The outcome ----

// result.json of the operation, or none while the operation runs. A result naming another
// operation or digest is refused.
base::Result<std::optional<protocol::OperationResultDocument>> ReadResult(const std::string& userDataPath,
                                                                          const std::string& operationId,
                                                                          const std::string& requestDigest);

struct OperationInspection {
  std::string Status;  // "LIVE", "RESUMABLE" or "COMPLETED"
  std::string CoordinatorSHA256;
  std::optional<protocol::OperationStateDocument> State;
};

// `<coordinator> inspect-operation <userData> <operationId> <digest>`. An operation the
// coordinator cannot inspect is ErrCoordinatorCommandFailed (exit 65 with its error line).
base::Result<OperationInspection> InspectOperation(const base::Context& ctx, const std::string& coordinatorPath,
                                                   const std::string& userDataPath, const std::string& operationId,
                                                   const std::string& requestDigest);

// ---- After a relaunch ----

inline constexpr std::string_view healthEndpointArgument = "--fenra-updater-health-endpoint=";
inline constexpr std::string_view operationIdArgument = "--fenra-updater-operation-id=";
inline constexpr std::string_view requestDigestArgument = "--fenra-updater-request-digest=";

struct HealthLaunch {
  std::string EndpointAddress;
  std::string OperationID;
  std::string RequestDigest;
};

// The three health arguments among the application's arguments (argv without the program name).
// None of them: nullopt (an ordinary start). Some but not all, one given twice, or a value that
// is empty or malformed: ErrHealthArgumentsInvalid.
base::Result<std::optional<HealthLaunch>> ParseHealthArguments(const std::vector<std::string>& args);

// The application's own request for the launch, read without the coordinator's lock: its bytes
// must hash to the launch's digest and name the launch's operation.
base::Result<protocol::OperationRequestPayload> ReadLaunchRequest(const std::string& userDataPath,
                                                                  const HealthLaunch& launch);

enum class HealthAnswer { Accepted, Rejected, Progress };
std::string_view HealthAnswerName(HealthAnswer answer);  // "ACCEPTED", "REJECTED", "PROGRESS"

// One progress report (sequence 1, 2, ... rising) with this process's snapshot. Like the
// acknowledgement below, delivered again while the endpoint is gone or ends without an answer.
base::Result<HealthAnswer> ReportHealthProgress(const base::Context& ctx, const HealthLaunch& launch,
                                                const protocol::OperationRequestPayload& request,
                                                std::string_view runningVersion, int64_t sequence);
// The acknowledgement with this process's snapshot; waits on the connection for the answer the
// coordinator gives once the operation is decided: Accepted (committed) or Rejected. When the
// coordinator ends without an answer, or its endpoint is gone, the acknowledgement is delivered
// again (a coordinator started again for the operation re-creates the endpoint) until ctx ends.
base::Result<HealthAnswer> AcknowledgeHealth(const base::Context& ctx, const HealthLaunch& launch,
                                             const protocol::OperationRequestPayload& request,
                                             std::string_view runningVersion);

}  // namespace appupdate
