/*
 * Identifies processes by pid plus start time, so that a reused pid is not taken for the process
 * seen earlier. Reads go through a nativeProcessAPI table, and the overloads without one use the
 * native table. Capture builds the identity and IsSame captures again and compares. The tree scan
 * lists a user's pids, then places a path read of each candidate between two identity reads. No
 * process state is kept between calls, so an answer holds only for the moment it was read.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "native/fenra_native.h"
#include "process/process.h"

namespace process {

using base::Error;
using base::Result;

// Function-local statics are built on first use, so these errors can be used even during another
// file's static initialization.
const Error& ErrNotFound() {
  static const Error err = base::NewError("updater process not found");
  return err;
}
const Error& ErrContainerUnverified() {
  static const Error err = base::NewError("updater process container could not be verified");
  return err;
}
const Error& errInvalidSnapshot() {
  static const Error err = base::NewError("updater process snapshot is invalid");
  return err;
}
const Error& ErrWaitTimeout() {
  static const Error err = base::NewError("updater process exit wait timed out");
  return err;
}
const Error& errInvalidWait() {
  static const Error err = base::NewError("updater process exit wait is invalid");
  return err;
}
const Error& errInvalidSourceApplication() {
  static const Error err = base::NewError("updater source application is invalid");
  return err;
}
const Error& errInvalidCurrentUser() {
  static const Error err = base::NewError("current POSIX user is invalid");
  return err;
}

// The upper bound is the largest 32-bit int, so the casts to int after this check cannot change
// the pid.
bool validPID(int64_t pid) { return pid >= 1 && pid <= maxProcessID; }

bool validSnapshot(const ProcessSnapshot& snapshot) {
  return validPID(snapshot.PID) && !snapshot.StartIdentity.empty() &&
         snapshot.StartIdentity.size() <= maxStartIdentityBytes;
}

const nativeProcessAPI& nativeProcesses() {
  static const nativeProcessAPI api{FenraReadProcessStartTime, FenraProcessExecutablePath, FenraListUserProcesses};
  return api;
}

Result<std::string> readStartIdentity(const nativeProcessAPI& api, int64_t pid) {
  uint64_t seconds = 0;
  uint64_t microseconds = 0;
  const int rc = api.readStartTime(static_cast<int>(pid), &seconds, &microseconds);
  // ErrNotFound stays the cause, so base::Is still matches while the message names the pid.
  if (rc == ESRCH) return base::WithCause(ErrNotFound().Message() + ": pid " + base::Itoa(pid), ErrNotFound());
  if (rc != 0) return base::Wrap("read Darwin process start time", base::Errno(rc));
  std::string micro = base::Utoa(microseconds);
  // IsSame compares identities as text, so the padding is part of the format: 1700000000 s and 42
  // us become "linux:1700000000:000042".
  if (micro.size() < 6) micro.insert(0, 6 - micro.size(), '0');
  return std::string(startIdentityPlatform) + ":" + base::Utoa(seconds) + ":" + micro;
}

Result<ProcessSnapshot> Capture(const nativeProcessAPI& api, int64_t pid) {
  if (!validPID(pid)) return errInvalidSnapshot();
  ASSIGN_OR_RETURN(std::string identity, readStartIdentity(api, pid));
  if (identity.empty() || identity.size() > maxStartIdentityBytes) return errInvalidSnapshot();
  return ProcessSnapshot{pid, std::move(identity)};
}

Result<bool> IsSame(const nativeProcessAPI& api, const ProcessSnapshot& snapshot) {
  if (!validSnapshot(snapshot)) return errInvalidSnapshot();
  Result<ProcessSnapshot> fresh = Capture(api, snapshot.PID);
  if (!fresh.ok()) {
    // Gone is an answer, not a failure. Other errors are passed on, so a process that merely could
    // not be read is not reported as exited.
    if (base::Is(fresh.error(), ErrNotFound())) return false;
    return fresh.error();
  }
  return fresh->StartIdentity == snapshot.StartIdentity;
}

namespace {

// A path that could not be read for another reason than the process being gone (a refusal such
// as EACCES): it still counts as not found, and it keeps the reason for the diagnostics.
class unreadablePathError final : public base::ErrorNode {
 public:
  explicit unreadablePathError(int code) : cause_(base::Errno(code)) {}
  std::string Message() const override { return ErrNotFound().Message() + ": " + cause_.Message(); }
  std::string_view TypeName() const override { return "fmt.wrapErrors"; }
  // With two causes the error matches ErrNotFound and still yields its error number.
  std::vector<Error> Causes() const override { return {ErrNotFound(), cause_}; }

 private:
  Error cause_;
};

}  // namespace

Error unreadableExecutablePath(int code) { return Error(std::make_shared<unreadablePathError>(code)); }

// Looks for the node type, because base::Is with ErrNotFound would also match a process that is
// gone.
bool executablePathRefused(const Error& err) { return base::As<unreadablePathError>(err) != nullptr; }

Result<std::string> ExecutablePath(const nativeProcessAPI& api, int64_t pid) {
  if (!validPID(pid)) return errInvalidSnapshot();
  char buffer[FENRA_PROCESS_PATH_MAX_SIZE];
  // The zero fill ends the string even if the call writes no terminator, and strnlen below stops
  // at the buffer's end.
  std::memset(buffer, 0, sizeof buffer);
  // Cleared so that a failure which sets no errno reads as 0, hence not found, and not as a
  // leftover code.
  errno = 0;
  if (!api.executablePath(static_cast<int>(pid), buffer)) {
    const int e = errno;
    if (e == 0 || e == ESRCH || e == ENOENT) return ErrNotFound();
    return unreadableExecutablePath(e);
  }
  const std::string path(buffer, strnlen(buffer, sizeof buffer));
  // An unclean path such as "/a//b" or "/a/b/" is refused, not normalized.
  if (path.empty() || path[0] != '/' || base::CleanPath(path) != path) return errInvalidSnapshot();
  return path;
}

Result<std::vector<int32_t>> darwinUserProcessIDs(const nativeProcessAPI& api, uint32_t uid) {
  // Rooms run 256, 512, up to 65536. With 300 pids the first round is full at 1024 bytes; the
  // second returns 1200 of 2048 and is accepted. Exactly 65536 pids fill the last round too, so
  // the listing ends in ErrContainerUnverified.
  for (int room = minimumDarwinUserProcesses; room <= maximumDarwinUserProcesses; room *= 2) {
    std::vector<int32_t> pids(static_cast<size_t>(room), 0);
    const int size = room * static_cast<int>(sizeof(int32_t));
    const int bytes = api.listUserProcesses(uid, pids.data(), size);
    if (bytes < 0 || bytes % static_cast<int>(sizeof(int32_t)) != 0) return ErrContainerUnverified();
    if (bytes < size) {
      pids.resize(static_cast<size_t>(bytes) / sizeof(int32_t));
      pids.erase(std::remove_if(pids.begin(), pids.end(), [](int32_t pid) { return pid <= 0; }), pids.end());
      return pids;
    }
    // A full buffer may have cut the list short: try again with twice the room.
  }
  return ErrContainerUnverified();
}

bool executableWithinRoot(std::string_view root, std::string_view executable) {
  const std::optional<std::string> rel = base::RelativePath(base::CleanPath(root), base::CleanPath(executable));
  if (!rel) return false;
  // Testing for "../" with the slash keeps a child directory named "..x" inside, while a sibling
  // yields "../Foo.appx/bin" and is outside.
  return *rel != ".." && rel->rfind("../", 0) != 0;
}

Result<std::optional<ProcessSnapshot>> captureExecutableWithinRoot(const nativeProcessAPI& api, int64_t pid,
                                                                   std::string_view root) {
  const std::optional<ProcessSnapshot> skip;
  Result<std::string> path = ExecutablePath(api, pid);
  if (!path.ok()) {
    // The process may have exited or been replaced in between: believe the failure only for a
    // process that is still the same one.
    Result<ProcessSnapshot> snapshot = Capture(api, pid);
    if (!snapshot.ok()) {
      if (base::Is(snapshot.error(), ErrNotFound())) return skip;
      return snapshot.error();
    }
    // Read between Capture and IsSame, so that a failure which remains belongs to the captured
    // process.
    path = ExecutablePath(api, pid);
    const Result<bool> same = IsSame(api, *snapshot);
    // Tested before sameness. Refusals such as EACCES match ErrNotFound as well, so a process
    // whose path is withheld is skipped even while it runs.
    if (!path.ok() && base::Is(path.error(), ErrNotFound())) return skip;
    if (!same.ok() || !*same) return skip;
    if (!path.ok()) return path.error();
  }
  // This path is not yet tied to an identity, so it can only rule a process out. Acceptance rests
  // on the second read below.
  if (!executableWithinRoot(root, *path)) return skip;

  // Snapshot, then path, then identity: a match is a process whose executable was inside the
  // root while that same process was alive.
  Result<ProcessSnapshot> snapshot = Capture(api, pid);
  if (!snapshot.ok()) {
    if (base::Is(snapshot.error(), ErrNotFound())) return skip;
    return snapshot.error();
  }
  const Result<std::string> again = ExecutablePath(api, pid);
  const Result<bool> same = IsSame(api, *snapshot);
  if (!again.ok() && base::Is(again.error(), ErrNotFound())) return skip;
  if (!same.ok() || !*same) return skip;
  if (!again.ok()) return again.error();
  if (!executableWithinRoot(root, *again)) return skip;  // moved out of the root in between
  return std::optional<ProcessSnapshot>(std::move(*snapshot));
}

Result<std::vector<ProcessSnapshot>> ExecutableProcessesWithin(const nativeProcessAPI& api, uint32_t uid,
                                                               std::string_view root) {
  // Refused before any listing; the root must meet the same absolute and clean rule as the paths
  // from ExecutablePath.
  if (root.empty() || root[0] != '/' || base::CleanPath(root) != root) return ErrContainerUnverified();
  ASSIGN_OR_RETURN(std::vector<int32_t> pids, darwinUserProcessIDs(api, uid));
  std::vector<ProcessSnapshot> matched;
  for (int32_t pid : pids) {
    Result<std::optional<ProcessSnapshot>> one = captureExecutableWithinRoot(api, pid, root);
    // One pid that cannot be judged fails the whole scan, so a caller never takes a partial list
    // for a full one. Join keeps both errors matchable.
    if (!one.ok()) return base::Join({ErrContainerUnverified(), one.error()});
    if (*one) matched.push_back(std::move(**one));
  }
  std::sort(matched.begin(), matched.end(),
            [](const ProcessSnapshot& a, const ProcessSnapshot& b) { return a.PID < b.PID; });
  return matched;
}

Result<SourcePrincipal> posixPrincipal(uint64_t uid) {
  // The parameter is 64 bits wide so that too large an id is refused before narrowing: 4294967296
  // would otherwise turn into 0.
  if (uid == 0 || uid > UINT32_MAX) return errInvalidCurrentUser();
  SourcePrincipal principal;
  principal.Kind = std::string(protocol::PrincipalKindPosix);
  principal.UID = static_cast<uint32_t>(uid);
  return principal;
}

Result<SourcePrincipal> currentPrincipal() { return posixPrincipal(static_cast<uint64_t>(::geteuid())); }
Result<SourcePrincipal> CurrentPrincipal() { return currentPrincipal(); }

Result<ProcessSnapshot> Capture(int64_t pid) { return Capture(nativeProcesses(), pid); }
Result<bool> IsSame(const ProcessSnapshot& snapshot) { return IsSame(nativeProcesses(), snapshot); }
Result<std::string> ExecutablePath(int64_t pid) { return ExecutablePath(nativeProcesses(), pid); }
Result<std::vector<ProcessSnapshot>> ExecutableProcessesWithin(uint32_t uid, std::string_view root) {
  return ExecutableProcessesWithin(nativeProcesses(), uid, root);
}

}  // namespace process
