// Construction, the launch record (location, validity, bounded reading, durable writing) and the
// role's lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/path.h"
#include "health/endpoint.h"
#include "operation/streamio.h"
#include "operation/transactionstore.h"
#include "process/process.h"
#include "protocol/protocol.h"
#include "workspace/controller.h"
#include "workspace/launch.h"

namespace workspace {

// The static is built on first use, so the error is ready even when another file's static
// initialization asks for it, and callers share one object.
const base::Error& errMacosWorkspaceLaunchAmbiguous() {
  static const base::Error err = base::NewError("macOS workspace application launch outcome is ambiguous");
  return err;
}

// Kept apart from the ambiguous outcome: resumeRecord returns it when the record says terminated
// or no matching main process is found.
const base::Error& errMacosWorkspaceLaunchExited() {
  static const base::Error err = base::NewError("macOS workspace application launch exited");
  return err;
}

namespace {

base::Error ambiguous(base::Error cause = {}) { return base::Join({std::move(cause), errMacosWorkspaceLaunchAmbiguous()}); }

// System calls take the path through c_str() and stop at the first zero byte, so a string "a\0b"
// would name the file "a" there while comparisons here see three characters.
bool hasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Requires the one cleaned spelling of a path: "/a/./b" and "/a/b/" are refused, since paths are
// later joined and compared as plain strings.
bool cleanAbsolute(std::string_view path) {
  return !path.empty() && base::IsAbsolutePath(path) && base::CleanPath(path) == path;
}

// The size test comes first because the subtraction is unsigned: for a path of 1 character and the
// suffix ".app", 1 - 4 would wrap to a huge position.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Device and inode together identify a file, so a replacement with the same name and the same
// bytes still counts as another file.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An owned, private regular file: the checks of lock files and records.
bool ownedPrivateFile(const struct stat& st, uint32_t uid) {
  // The mask 07777 also covers the setuid, setgid and sticky bits, so 04600 is refused just like
  // 0644 or 0400.
  return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0600;
}

}  // namespace

// A boot session is held to the same form as an operation ID, which spares a second parser for the
// format.
bool validBootSession(std::string_view session) { return protocol::IsValidOperationID(session); }

// ---- Construction ----

base::Error validateMacosWorkspaceOperationPath(const std::string& userDataPath, const std::string& operationID,
                                                [[maybe_unused]] const std::string& requestDigest, uint32_t uid) {
  const std::string updater = base::JoinPath(userDataPath, "updater");
  const std::string operations = base::JoinPath(updater, "operations");
  const std::string directory = base::JoinPath(operations, operationID);
  // Goes from the outermost directory inwards and stops at the first one that does not fit. lstat
  // looks at the entry itself, so a symbolic link is refused even when it leads to a fitting
  // directory.
  for (const std::string& path : {userDataPath, updater, operations, directory}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ambiguous(base::PathErr("lstat", path, errno));
    // 0022 holds the write bits of group and others: 0755 passes, 0770 and 0703 do not. A user
    // with write access could swap the entries below.
    if (st.st_uid != uid || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || (st.st_mode & 0022) != 0) {
      return ambiguous();
    }
  }
  return base::Error();
}

base::Result<macosWorkspaceController> newMacosWorkspaceController(const std::string& userDataPath,
                                                                   const std::string& applicationPath,
                                                                   const std::string& executableName,
                                                                   const operation::Reference& reference,
                                                                   const protocol::OperationRequestDocument& request) {
  return newMacosWorkspaceController(userDataPath, applicationPath, executableName, reference, request,
                                     static_cast<uint32_t>(::geteuid()));
}

// Refuses unless the request, the reference, the paths and the directories on disk agree, and
// builds the controller only after that. The overload above passes the process's effective user;
// this one takes it as an argument, so tests can use another.
base::Result<macosWorkspaceController> newMacosWorkspaceController(const std::string& userDataPath,
                                                                   const std::string& applicationPath,
                                                                   const std::string& executableName,
                                                                   const operation::Reference& reference,
                                                                   const protocol::OperationRequestDocument& request,
                                                                   uint32_t effectiveUserID) {
  if (!protocol::IsValidOperationRequestDocument(request) || request.Request.OperationID != reference.OperationID ||
      request.RequestDigest != reference.RequestDigest) {
    return ambiguous();
  }
  const protocol::SourcePrincipal& principal = request.Request.SourceApplication.Principal;
  // The files this process creates belong to its effective user, while acquire and readRecord
  // demand that the principal owns them. With two different users, the controller would refuse its
  // own lock file.
  if (principal.Kind != protocol::PrincipalKindPosix || !principal.UID.has_value() || *principal.UID != effectiveUserID) {
    return ambiguous();
  }
  if (!cleanAbsolute(userDataPath) || hasZero(userDataPath)) return ambiguous();
  if (!cleanAbsolute(applicationPath) || hasZero(applicationPath) || !endsWith(applicationPath, ".app")) {
    return ambiguous();
  }
  // The name must be a single path component. "a/b" differs from its base name "b" and is refused;
  // "." and ".." are named because they may equal their own base name and yet are directories.
  if (executableName.empty() || base::BaseName(executableName) != executableName || hasZero(executableName) ||
      executableName == "." || executableName == "..") {
    return ambiguous();
  }
  if (base::Error err = validateMacosWorkspaceOperationPath(userDataPath, reference.OperationID,
                                                            reference.RequestDigest, *principal.UID)) {
    return err;
  }
  // The endpoint follows from the request digest, so each controller for the same request computes
  // the same address, and launch can compare the caller's endpoint with it.
  auto endpoint = health::RestartUnixEndpointAddress(reference.RequestDigest);
  if (!endpoint.ok()) return ambiguous(endpoint.error());

  macosWorkspaceController controller;
  controller.userDataPath = userDataPath;
  controller.applicationPath = applicationPath;
  // For "/Applications/Document.app" and "Document" this gives
  // "/Applications/Document.app/Contents/MacOS/Document". exactMainProcess compares it as a string
  // with the path of a running process.
  controller.executablePath = base::JoinPath(applicationPath, "Contents", "MacOS") + "/" + executableName;
  controller.healthEndpoint = std::move(endpoint).value();
  controller.reference = reference;
  controller.principalUserID = *principal.UID;
  controller.effects = defaultMacosWorkspaceEffects();
  return controller;
}

// Binds the replaceable operations to the real system. They are plain callables, so a test can
// swap a single one and leave the others as they are.
macosWorkspaceEffects defaultMacosWorkspaceEffects() {
  macosWorkspaceEffects effects;
  effects.bootSession = defaultMacosBootSession;
  effects.launch = defaultMacosWorkspaceLaunch;
  effects.capture = [](int64_t pid) { return process::Capture(pid); };
  effects.same = [](const ProcessSnapshot& snapshot) { return process::IsSame(snapshot); };
  effects.executablePath = [](int64_t pid) { return process::ExecutablePath(pid); };
  effects.appProcesses = [](uint32_t uid, const std::string& root) {
    return process::ExecutableProcessesWithin(uid, root);
  };
  effects.terminate = [](const base::Context& ctx, const ProcessSnapshot& snapshot, base::Duration timeout) {
    return process::Terminate(ctx, snapshot, timeout);
  };
  effects.rename = [](const std::string& from, const std::string& to) -> base::Error {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::LinkErr("rename", from, to, errno);
    return base::Error();
  };
  effects.remove = [](const std::string& path) -> base::Error {
    if (::unlink(path.c_str()) != 0) return base::PathErr("remove", path, errno);
    return base::Error();
  };
  effects.syncDir = [](const std::string& directory) { return transactionstore::SyncDirectory(directory); };
  // By default no boundary does anything. A hook that returns an error stops the caller at that
  // boundary, as if the coordinator had ended there.
  effects.after = [](std::string_view) { return base::Error(); };
  return effects;
}

// ---- Paths ----

std::string macosWorkspaceController::operationDirectory() const {
  // Must name the same directory that validateMacosWorkspaceOperationPath checked during
  // construction.
  return base::JoinPath(base::JoinPath(userDataPath, "updater", "operations"), reference.OperationID);
}

std::string macosWorkspaceController::recordPath(std::string_view role) const {
  return base::JoinPath(operationDirectory(), "workspace-launch-" + std::string(role) + ".json");
}

// Swaps the 5 characters of ".json" for ".lock", giving "workspace-launch-target.lock" for the
// target. The lock needs its own file because writeRecord replaces the record by rename, and a
// lock on the record would stay with the old file.
std::string macosWorkspaceController::lockPath(std::string_view role) const {
  std::string path = recordPath(role);
  path.resize(path.size() - std::string_view(".json").size());
  return path + ".lock";
}

// ---- Lock ----

macosWorkspaceLock::~macosWorkspaceLock() {
  // A destructor cannot return the error, so a caller that wants it calls closeMacosWorkspaceLock
  // itself beforehand.
  if (file_.valid()) (void)closeMacosWorkspaceLock(*this);
}

// Does nothing on a lock without a valid file, so it may be called again after a close. The file
// is closed even when the unlock fails, and both errors are reported.
base::Error closeMacosWorkspaceLock(macosWorkspaceLock& lock) {
  if (!lock.file_.valid()) return base::Error();
  base::Error unlock_err = operation::unlock(*lock.calls_, lock.file_.get());
  base::Error close_err = lock.file_.Close(lock.path_);
  return base::Join({unlock_err, close_err});
}

base::Result<macosWorkspaceLock> macosWorkspaceController::acquire(std::string_view role) const {
  const std::string path = lockPath(role);
  // Without O_EXCL an existing lock file is reused, as it stays in place between runs. O_NOFOLLOW
  // makes the open fail if the last component is a symbolic link.
  const int fd = files->Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return ambiguous(base::PathErr("open", path, errno));
  // From here on the descriptor has an owner, so the early returns below do not leak it.
  operation::ownedFile file(files, fd);
  struct stat st {};
  if (files->Fstat(fd, &st) != 0) return ambiguous(base::PathErr("stat", path, errno));
  // Checks the opened file and not the path, so the file that was checked is the one that gets
  // locked. The mode given to open applies only to a new file; an existing one keeps its own and
  // can fail here.
  if (!ownedPrivateFile(st, principalUserID)) return ambiguous();
  if (base::Error err = operation::lockExclusive(*files, fd)) return ambiguous(err);
  return macosWorkspaceLock(files, std::move(file), path);
}

// ---- Record ----

bool macosWorkspaceController::validMacosWorkspaceRecord(std::string_view expectedRole,
                                                         const macosWorkspaceRecord& record) const {
  // Ties the record to this operation, request, user and role, so a valid record copied from
  // elsewhere is refused.
  if (record.SchemaVersion != macosWorkspaceRecordSchemaVersion || record.OperationID != reference.OperationID ||
      record.RequestDigest != reference.RequestDigest || record.PrincipalUserID != principalUserID ||
      record.Role != expectedRole) {
    return false;
  }
  // Needed although the role was compared above: writeRecord passes the record's own role as the
  // expected one, which makes that comparison always hold.
  if (record.Role != macosWorkspaceRoleTarget && record.Role != macosWorkspaceRoleLKG) return false;
  // Only the LKG role can be retried, so a target record must carry 0.
  if (record.Authorization < 0 || (record.Role == macosWorkspaceRoleTarget && record.Authorization != 0)) return false;
  if (!validBootSession(record.BootSession)) return false;
  // The intent is written before the launch, when no process can be known yet; the two later
  // phases must name one.
  if (record.Phase == macosWorkspacePhaseIntent) return !record.Process.has_value();
  if (record.Phase == macosWorkspacePhaseLaunched || record.Phase == macosWorkspacePhaseTerminated) {
    return record.Process.has_value() && record.Process->PID >= 1 && record.Process->PID <= process::maxProcessID &&
           !record.Process->StartIdentity.empty() &&
           record.Process->StartIdentity.size() <= process::maxStartIdentityBytes;
  }
  return false;
}

macosWorkspaceRecord macosWorkspaceController::newRecord(std::string_view role, const std::string& bootSession,
                                                         int64_t authorization) const {
  macosWorkspaceRecord record;
  record.SchemaVersion = macosWorkspaceRecordSchemaVersion;
  record.OperationID = reference.OperationID;
  record.RequestDigest = reference.RequestDigest;
  record.PrincipalUserID = principalUserID;
  record.Role = std::string(role);
  record.BootSession = bootSession;
  record.Authorization = authorization;
  record.Phase = std::string(macosWorkspacePhaseIntent);
  return record;
}

// Gives three outcomes: no file is a normal answer with Found false, an unfit file is an error,
// and a fitting one is returned. The file is looked at before the open, after it and after the
// read, to notice a change in between.
base::Result<macosWorkspaceRecordRead> macosWorkspaceController::readRecord(std::string_view role) const {
  const std::string path = recordPath(role);
  struct stat inspected {};
  if (files->Lstat(path, &inspected) != 0) {
    if (errno == ENOENT) return macosWorkspaceRecordRead{};
    return ambiguous(base::PathErr("lstat", path, errno));
  }
  if (!ownedPrivateFile(inspected, principalUserID) || inspected.st_size < 1 ||
      inspected.st_size > static_cast<off_t>(maximumMacosWorkspaceRecordBytes)) {
    return ambiguous();
  }
  // If a FIFO took the file's place after the look above, O_NONBLOCK keeps the open from waiting
  // for a writer.
  const int fd = files->Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return base::PathErr("open", path, errno);
  operation::ownedFile file(files, fd);

  struct stat before {};
  struct stat after {};
  base::Error before_err;
  base::Error read_err;
  base::Error after_err;
  if (files->Fstat(fd, &before) != 0) before_err = base::PathErr("stat", path, errno);
  // The buffer bounds the read: however large the file has become, no more than one byte above the
  // limit is taken in.
  std::string data(maximumMacosWorkspaceRecordBytes + 1, '\0');
  size_t got = 0;
  if (!before_err) {
    // A read may return fewer bytes than asked for, so reading goes on until the end of the file
    // or a full buffer.
    while (got < data.size()) {
      const ssize_t n = files->Read(fd, data.data() + got, data.size() - got);
      if (n < 0) {
        read_err = base::PathErr("read", path, errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (files->Fstat(fd, &after) != 0) after_err = base::PathErr("stat", path, errno);
  }
  base::Error close_err = file.Close(path);
  // The entry looked at, the file opened and the file after reading must be the same one, and its
  // final size must equal the bytes read. A file of 300 bytes that grows to 301 after the last
  // read is refused.
  if (before_err || read_err || after_err || close_err || !sameFile(inspected, before) || !sameFile(before, after) ||
      static_cast<off_t>(got) != after.st_size) {
    return ambiguous(base::Join({before_err, read_err, after_err, close_err}));
  }
  data.resize(got);

  macosWorkspaceRecordRead read;
  if (strictjson::Decode(data, &read.Record, strictjson::DefaultMaximumDepth) ||
      !validMacosWorkspaceRecord(role, read.Record)) {
    return ambiguous();
  }
  read.Found = true;
  return read;
}

// Replaces the record durably: write a temporary file, sync it, rename it over the old record,
// sync the directory, then run the hook. An error before the rename leaves the previous record as
// it was.
base::Error macosWorkspaceController::writeRecord(std::string_view boundary, const macosWorkspaceRecord& record) const {
  if (!validMacosWorkspaceRecord(record.Role, record)) return ambiguous();
  std::string data = strictjson::Encode(record);
  if (data.empty() || data.size() > maximumMacosWorkspaceRecordBytes) return ambiguous();
  data.push_back('\n');

  const std::string path = recordPath(record.Role);
  const std::string tmp = path + ".tmp";
  // A crash can leave the temporary file behind, and O_EXCL below would then fail on each later
  // write. Normally there is none, hence ENOENT is accepted.
  if (base::Error err = effects.remove(tmp); err && !base::IsErrno(err, ENOENT)) return err;

  const int fd = files->Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathErr("open", tmp, errno);
  operation::ownedFile file(files, fd);
  operation::callsWriter writer(*files, fd, tmp);
  base::Error write_err = streamio::WriteAll(&writer, data);
  base::Error sync_err;
  // The content must reach the disk before the rename; otherwise a crash could leave the record's
  // name pointing to an empty or partial file.
  if (files->Sync(fd) != 0) sync_err = base::PathErr("sync", tmp, errno);
  base::Error close_err = file.Close(tmp);
  if (base::Error err = base::Join({write_err, sync_err, close_err})) {
    (void)effects.remove(tmp);
    return err;
  }
  // rename replaces the old record in one step, so a reader finds either the old or the new one,
  // never a mixture.
  if (base::Error err = effects.rename(tmp, path)) {
    (void)effects.remove(tmp);
    return err;
  }
  // The rename itself lasts through a crash only once the directory is synced. If this fails, an
  // error is returned although the new record is already in place.
  RETURN_IF_ERROR(effects.syncDir(operationDirectory()));
  return effects.after(boundary);
}

}  // namespace workspace
