// The workspace controller: launches the installed application (the updated "target" or the
// last-known-good "lkg"), captures its main process and terminates it again, keeping a crash-safe
// launch record per role in the operation directory and serialising each role through its own
// lock file. Every outcome is one snapshot of the main process, a clear "exited" verdict, or an
// ambiguous outcome; the controller never launches a second instance and never signals a process
// its own record does not name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "operation/filecalls.h"
#include "operation/files.h"
#include "operation/store.h"
#include "protocol/documents.h"
#include "strictjson/strictjson.h"

namespace workspace {

using protocol::ProcessSnapshot;

// ---- Errors ----

// "macOS workspace application launch outcome is ambiguous"
const base::Error& errMacosWorkspaceLaunchAmbiguous();
// "macOS workspace application launch exited": the launched process is known to be gone.
const base::Error& errMacosWorkspaceLaunchExited();

// ---- Vocabulary and limits ----

inline constexpr std::string_view macosWorkspaceRoleTarget = "target";
inline constexpr std::string_view macosWorkspaceRoleLKG = "lkg";

inline constexpr std::string_view macosWorkspacePhaseIntent = "intent";
inline constexpr std::string_view macosWorkspacePhaseLaunched = "launched";
inline constexpr std::string_view macosWorkspacePhaseTerminated = "terminated";

// The points at which a step became durable or the launch call returned.
inline constexpr std::string_view macosWorkspaceBoundaryIntentPersisted = "intentPersisted";
inline constexpr std::string_view macosWorkspaceBoundaryLaunchReturned = "launchReturned";
inline constexpr std::string_view macosWorkspaceBoundarySnapshotPersisted = "snapshotPersisted";
inline constexpr std::string_view macosWorkspaceBoundaryTerminationPersisted = "terminationPersisted";

inline constexpr int64_t macosWorkspaceRecordSchemaVersion = 1;
inline constexpr size_t maximumMacosWorkspaceRecordBytes = 8192;
inline constexpr base::Duration macosWorkspaceProcessPollInterval = std::chrono::milliseconds(20);
inline constexpr int macosWorkspaceEmptyPasses = 2;

// ---- The launch record ----

struct macosWorkspaceRecord {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string RequestDigest;
  uint32_t PrincipalUserID = 0;
  std::string Role;
  std::string BootSession;
  int64_t Authorization = 0;
  std::string Phase;
  std::optional<ProcessSnapshot> Process;  // left out when absent
  bool operator==(const macosWorkspaceRecord&) const = default;
};

constexpr auto JSONFields(const macosWorkspaceRecord*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &macosWorkspaceRecord::SchemaVersion),
                            Field("operationId", &macosWorkspaceRecord::OperationID),
                            Field("requestDigest", &macosWorkspaceRecord::RequestDigest),
                            Field("principalUserId", &macosWorkspaceRecord::PrincipalUserID),
                            Field("role", &macosWorkspaceRecord::Role),
                            Field("bootSession", &macosWorkspaceRecord::BootSession),
                            Field("authorizationSequence", &macosWorkspaceRecord::Authorization),
                            Field("phase", &macosWorkspaceRecord::Phase),
                            Field("process", &macosWorkspaceRecord::Process, strictjson::OmitEmpty));
}

// A record read from disk, or none.
struct macosWorkspaceRecordRead {
  macosWorkspaceRecord Record;
  bool Found = false;
};

// ---- Effects: everything the controller does to the platform ----

struct macosWorkspaceEffects {
  std::function<base::Result<std::string>(const base::Context& ctx)> bootSession;
  // Launches the bundle; the pid the workspace service reported.
  std::function<base::Result<int64_t>(const base::Context& ctx, std::string_view role,
                                      const std::string& applicationPath, const std::string& endpoint,
                                      const operation::Reference& reference)>
      launch;
  std::function<base::Result<ProcessSnapshot>(int64_t pid)> capture;
  std::function<base::Result<bool>(const ProcessSnapshot& snapshot)> same;
  std::function<base::Result<std::string>(int64_t pid)> executablePath;
  std::function<base::Result<std::vector<ProcessSnapshot>>(uint32_t uid, const std::string& root)> appProcesses;
  std::function<base::Error(const base::Context& ctx, const ProcessSnapshot& snapshot, base::Duration timeout)>
      terminate;
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  std::function<base::Error(const std::string& path)> remove;
  std::function<base::Error(const std::string& directory)> syncDir;
  // Called with a boundary whenever a step became durable or the launch call returned; its error
  // counts as a failure of that step.
  std::function<base::Error(std::string_view boundary)> after;
};

// Boot session, native launch, the process package, file rename/remove, directory flush, and an
// `after` that does nothing.
macosWorkspaceEffects defaultMacosWorkspaceEffects();

// The boot session identifier of the running system (a lower-case UUID), read by a child process
// bound to the context.
base::Result<std::string> defaultMacosBootSession(const base::Context& ctx);
// The same with another command line; the child is killed when the context ends.
base::Result<std::string> runBootSessionCommand(const base::Context& ctx, const std::vector<std::string>& argv);
// A process handle that becomes readable when the process ends (pidfd_open, Linux 5.3), or -1 with
// errno; the caller closes it.
using processHandleOpener = std::function<int(pid_t pid)>;
int openProcessHandle(pid_t pid);
// The same, awaiting the command's exit through openHandle; without a handle the exit is polled
// for within the context.
base::Result<std::string> runBootSessionCommand(const base::Context& ctx, const std::vector<std::string>& argv,
                                                const processHandleOpener& openHandle);

// Matches the lower-case UUID pattern of boot session identifiers.
bool validBootSession(std::string_view session);

// ---- The role's lock ----

// The open, exclusively locked lock file of a role. Dropping it releases the lock.
class macosWorkspaceLock {
 public:
  macosWorkspaceLock() = default;
  macosWorkspaceLock(operation::FileCalls* calls, operation::ownedFile file, std::string path)
      : calls_(calls), file_(std::move(file)), path_(std::move(path)) {}
  macosWorkspaceLock(macosWorkspaceLock&&) = default;
  macosWorkspaceLock& operator=(macosWorkspaceLock&&) = default;
  ~macosWorkspaceLock();

  bool held() const { return file_.valid(); }
  int fd() const { return file_.get(); }

 private:
  friend base::Error closeMacosWorkspaceLock(macosWorkspaceLock& lock);
  operation::FileCalls* calls_ = nullptr;
  operation::ownedFile file_;
  std::string path_;
};

// Releases the lock and closes the file (the lock file itself stays); both errors joined.
base::Error closeMacosWorkspaceLock(macosWorkspaceLock& lock);

// ---- The controller ----

struct macosWorkspaceController {
  std::string userDataPath;
  std::string applicationPath;
  std::string executablePath;
  std::string healthEndpoint;
  operation::Reference reference;
  uint32_t principalUserID = 0;
  macosWorkspaceEffects effects;
  // The file calls of the lock and of record reads and writes (the system's by default).
  operation::FileCalls* files = &operation::SystemFileCalls();

  // ---- Launch record and lock ----

  std::string operationDirectory() const;
  std::string recordPath(std::string_view role) const;
  std::string lockPath(std::string_view role) const;
  base::Result<macosWorkspaceLock> acquire(std::string_view role) const;
  base::Result<macosWorkspaceRecordRead> readRecord(std::string_view role) const;
  base::Error writeRecord(std::string_view boundary, const macosWorkspaceRecord& record) const;
  bool validMacosWorkspaceRecord(std::string_view expectedRole, const macosWorkspaceRecord& record) const;
  macosWorkspaceRecord newRecord(std::string_view role, const std::string& bootSession, int64_t authorization) const;

  // ---- Launching and capturing ----

  // Launches the role's application (the "target" with this controller's health endpoint, the
  // "lkg" with an empty one), or resumes an earlier launch of this boot.
  base::Result<ProcessSnapshot> launch(const base::Context& ctx, std::string_view role,
                                       const std::string& endpoint) const;
  // A last-known-good launch under authorization sequence n > 0.
  base::Result<ProcessSnapshot> retryLKG(const base::Context& ctx, int64_t authorization) const;
  // Finds the process a record of this boot stands for; never launches.
  base::Result<ProcessSnapshot> resumeRecord(const macosWorkspaceRecord& record) const;
  base::Result<ProcessSnapshot> launchOnce(const base::Context& ctx, const std::string& endpoint,
                                           const macosWorkspaceRecord& intent) const;
  base::Result<ProcessSnapshot> captureLaunchedProcess(const base::Context& ctx, int64_t pid) const;
  // The single process running the bundle's main executable (and, when wanted is given, exactly
  // that process): found or not; two candidates are ambiguous.
  base::Result<std::optional<ProcessSnapshot>> exactMainProcess(const std::optional<ProcessSnapshot>& wanted) const;
  // The principal's processes whose executables lie inside the bundle.
  base::Result<std::vector<ProcessSnapshot>> bundleProcesses() const;

  // ---- Terminating ----

  // Terminates the recorded target process and every process of the bundle, then records
  // "terminated". Only the process the target record names is ever signalled.
  base::Error terminateTarget(const base::Context& ctx, const ProcessSnapshot& snapshot, base::Duration timeout) const;
  // Terminates bundle processes until two consecutive scans find none.
  base::Error terminateBundleProcesses(const base::Context& ctx) const;
};

// Builds the controller for one operation. Every refusal is errMacosWorkspaceLaunchAmbiguous
// (joined with a cause where one exists).
base::Result<macosWorkspaceController> newMacosWorkspaceController(const std::string& userDataPath,
                                                                   const std::string& applicationPath,
                                                                   const std::string& executableName,
                                                                   const operation::Reference& reference,
                                                                   const protocol::OperationRequestDocument& request);
// The same, checking the principal against effectiveUserID instead of the process's own.
base::Result<macosWorkspaceController> newMacosWorkspaceController(const std::string& userDataPath,
                                                                   const std::string& applicationPath,
                                                                   const std::string& executableName,
                                                                   const operation::Reference& reference,
                                                                   const protocol::OperationRequestDocument& request,
                                                                   uint32_t effectiveUserID);

// The user-data directory, its "updater" and "operations" directories and the operation
// directory each exist, belong to uid, are real directories (not links) and are not writable by
// group or others.
base::Error validateMacosWorkspaceOperationPath(const std::string& userDataPath, const std::string& operationID,
                                                const std::string& requestDigest, uint32_t uid);

}  // namespace workspace
