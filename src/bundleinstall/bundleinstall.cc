/*
 * Installs an application bundle from an archive by unpacking it beside the installed one and
 * exchanging the two with a rename. Prepare measures the archives and the free space, Stage has a
 * child process unpack one role's bundle and verifies it, and Swap exchanges it with the installed
 * bundle; JudgeSwap, RestoreBackup and Finalize then judge, undo or clear up. What the steps share
 * lives on disk: a work directory named after bundle and transaction, with a directory per role
 * and a "<role>.swap" marker. Swap writes the marker before its rename, and Stage refuses a role
 * that has one, because that role's directory may by then hold the replaced bundle.
 */
#include "bundleinstall/bundleinstall.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "base/tree.h"
#include "bundleinstall/archive_rules.h"
#include "native/fenra_native.h"
#include "protocol/protocol.h"

namespace bundleinstall {

// Each of these accessors returns one object built on first use, so it is ready whenever it is
// called. The functions below attach it to a more detailed error with WithCause or Join, and
// callers recognise it with base::Is instead of comparing text.
const base::Error& ErrUnsafeApplicationsDirectory() {
  static const base::Error err = base::NewError("applications directory is unsafe");
  return err;
}
const base::Error& ErrInvalidArchive() {
  static const base::Error err = base::NewError("installer archive is invalid");
  return err;
}
const base::Error& ErrExtractionFailed() {
  static const base::Error err = base::NewError("installer extraction failed");
  return err;
}
// Joined to a verifier's own error when the bundle is wrong, as opposed to when it could not be
// read; see the end of Stage.
const base::Error& ErrStagedBundleMismatch() {
  static const base::Error err = base::NewError("staged application does not match");
  return err;
}
const base::Error& ErrSwapStarted() {
  static const base::Error err = base::NewError("application swap already started");
  return err;
}
const base::Error& ErrCoordinatorGroupMissing() {
  static const base::Error err = base::NewError("coordinator group does not exist");
  return err;
}

// Resolves a group name to its number. The record's strings point into buf, but only the number
// leaves the function. A missing group shows either as success with a null result or as ENOENT,
// and both become ErrCoordinatorGroupMissing; other codes, such as ERANGE for a record larger than
// buf, are system call errors.
base::Result<gid_t> LookUpGroup(const std::string& name) {
  std::vector<char> buf(16384);
  struct group entry {};
  struct group* found = nullptr;
  int e = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (e != 0 && e != ENOENT) return base::SyscallErr("getgrnam_r", e);
  if (found == nullptr) return base::WithCause("group \"" + name + "\"", ErrCoordinatorGroupMissing());
  return found->gr_gid;
}

// Covers every way a swap or its undoing lacks its starting point: no work directory, no staged
// bundle, no marker, or an installed bundle that is not the transaction's.
const base::Error& ErrNotStaged() {
  static const base::Error err = base::NewError("no staged application");
  return err;
}
const base::Error& ErrInvalidLayout() {
  static const base::Error err = base::NewError("install layout is invalid");
  return err;
}

namespace {

// 9007199254740991, the largest value up to which a double holds every integer exactly. Sizes are
// capped to it before they are reported, which also keeps their conversion to int64_t from turning
// negative.
constexpr uint64_t maxSafeInteger = (uint64_t{1} << 53) - 1;
constexpr uint64_t entryOverheadBytes = 4096;  // a block of slack per entry
// Larger files are not parsed by InspectInstalled; the bound also keeps the size within the 32-bit
// length the property-list parser is given.
constexpr size_t infoPlistMaxBytes = size_t{1} << 20;
// Bounds the per-entry overhead as well: 500000 entries of 4096 bytes come to 2048000000, so the
// product in Prepare cannot overflow.
constexpr uint64_t maxArchiveEntries = 500000;

// The comparison is made by subtraction, which cannot wrap. With a = UINT64_MAX - 1 and b = 2, a
// exceeds UINT64_MAX - 2 and the result stays at UINT64_MAX, so an absurd total still fails the
// size limits instead of wrapping to a small number.
uint64_t addSaturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Accepts 1 to 64 lower-case letters, digits and hyphens. With no slash the name stays within one
// path component, and with no dot RemoveWorkDirectories can tell where the transaction begins in a
// work directory's name.
bool validTransaction(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Opens a directory without judging its owner or mode, unlike openApplications. O_NOFOLLOW
// concerns the last component of path only.
base::Result<base::UniqueFd> openDirectory(const std::string& path) {
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return base::PathErr("open", path, errno);
  return fd;
}

// Holds the hook that removeBelow hands to each removal; it is empty until
// SetRemovalHookForTesting sets it.
std::function<void(const std::string&)>& removalHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Flushes every file and directory under the directory dirFd (path names it in errors), each
// directory after what it holds, without following symbolic links (a link's entry is flushed with
// its directory). dirFd itself is not flushed: that is its parent's business (see Stage). File by
// file is the flush every file system honours: a flush of a whole file system is not passed on by
// some (FUSE among them) and does not exist on every platform. The archive rules bound the depth;
// maxFlushDepth only keeps a tree that changed from recursing without end.
constexpr int maxFlushDepth = 256;

base::Error flushTree(int dirFd, const std::string& path, int depth) {
  if (depth > maxFlushDepth) return base::PathErr("flush", path, ELOOP);
  // Opening "." gives a descriptor with a read position of its own. The directory stream takes it
  // over and closes it, while dirFd stays open for the lookups below.
  base::UniqueFd listFd(base::RetryEintr([&] { return ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!listFd) return base::PathErr("open", path, errno);
  DIR* d = ::fdopendir(listFd.get());
  if (d == nullptr) return base::PathErr("opendir", path, errno);
  // The stream owns the descriptor from here and closedir closes it; keeping it in listFd as well
  // would close it twice.
  listFd.Release();
  // The names are collected first so that the stream is closed before the recursion, which keeps
  // down the descriptors held open per level.
  std::vector<std::string> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be zero beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
  }
  // Saved before closedir, which may change errno.
  const int listErr = errno;
  ::closedir(d);
  if (listErr != 0) return base::PathErr("readdir", path, listErr);
  for (const std::string& name : entries) {
    const std::string child = base::JoinPath(path, name);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::PathErr("lstat", child, errno);
    // Symbolic links and special files have no contents to flush here; opening a device or FIFO
    // could even have effects of its own.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    // The entry may have been exchanged since fstatat: O_NOFOLLOW refuses a link, O_DIRECTORY a
    // non-directory, and O_NONBLOCK keeps the open from waiting on a FIFO.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    base::UniqueFd fd(base::RetryEintr([&] { return ::openat(dirFd, name.c_str(), flags); }));
    if (!fd) return base::PathErr("open", child, errno);
    // The contents go first and the directory's own flush follows on the next line, so a directory
    // is flushed after what it names.
    if (S_ISDIR(st.st_mode)) RETURN_IF_ERROR(flushTree(fd.get(), child, depth + 1));
    if (int e = FenraFullSync(fd.get())) return base::PathErr("fsync", child, e);
  }
  return {};
}

// Removes name below parentFd; shown is the path used in messages. A directory exchanged during
// the removal is reported as ErrInvalidLayout, so callers need to know only this module's errors.
base::Error removeBelow(int parentFd, const std::string& name, const std::string& shown) {
  base::Error err = base::RemoveBelow(parentFd, name, shown, removalHook());
  if (base::Is(err, base::ErrDirectoryReplaced())) {
    return base::WithCause("directory was replaced while it was removed: " + shown, ErrInvalidLayout());
  }
  return err;
}

// The applications directory, opened once and checked through its descriptor: a directory (not a
// symbolic link) of owner that nobody else may write, group included.
base::Result<base::UniqueFd> openApplications(const std::string& dir, uid_t owner) {
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    // errno is copied at once, because building the errors below may change it.
    int code = errno;
    // These three codes mean that the path itself is unsuitable: missing, not a directory, or a
    // symbolic link. Others, such as running out of descriptors, say nothing about the directory
    // and are passed on without the "unsafe" error.
    if (code == ENOENT || code == ENOTDIR || code == ELOOP) {
      return base::Join({ErrUnsafeApplicationsDirectory(), base::PathErr("open", dir, code)});
    }
    return base::PathErr("open", dir, code);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", dir, errno);
  // Mode 0755 passes; 0775 has the group write bit and is refused, and so is a world-writable
  // directory even with the sticky bit. Whoever can write here could exchange the bundle or the
  // work directory between two steps.
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ErrUnsafeApplicationsDirectory();
  }
  return fd;
}

// For bundle "Demo.app" and transaction "t1" this is ".Demo.app.t1". It must stay equal to the
// last component of WorkDirectory and to the prefix that RemoveWorkDirectories looks for.
std::string workName(const Layout& layout) { return "." + layout.BundleName + "." + layout.Transaction; }

// The work directory below the applications directory's descriptor (created when create and
// absent): a directory of owner that only owner may enter, on the same file system.
base::Result<base::UniqueFd> openWork(int appsFd, const Layout& layout, uid_t owner, bool create) {
  const std::string name = workName(layout);
  // An existing directory is accepted, so Prepare and Stage can both ask for creation and a retry
  // works; the checks below apply to it just as to a new one.
  if (create && ::mkdirat(appsFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::PathErr("mkdir", WorkDirectory(layout), errno);
  }
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::openat(appsFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return base::PathErr("open", WorkDirectory(layout), errno);
  struct stat st {}, apps {};
  if (::fstat(fd.get(), &st) != 0 || ::fstat(appsFd, &apps) != 0) return base::PathErr("stat", WorkDirectory(layout), errno);
  // Mode 0700 passes, while 0750 & 0077 leaves 0050 and is refused. The device must match because
  // the rename in Swap cannot cross file systems.
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & 0077) != 0 || st.st_dev != apps.st_dev) {
    return base::WithCause("install work directory is not private: " + WorkDirectory(layout), ErrInvalidLayout());
  }
  return fd;
}

// Opens one level down. Callers pass a single component, so O_NOFOLLOW covers the whole of name;
// shown serves error messages only.
base::Result<base::UniqueFd> openSubdirectory(int parentFd, const std::string& name, const std::string& shown) {
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return base::PathErr("open", shown, errno);
  return fd;
}

// Looks at the entry itself, so a dangling symbolic link counts as present. After false, errno
// tells absence (ENOENT) from a failed lookup, and Stage relies on that.
bool entryExists(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Makes the coordinator of the bundle directory bundleName below stagingFd owner:gid, mode 02755, reached
// through descriptors only (no symbolic link followed) and checked to be a regular file.
base::Error makeCoordinatorSetgid(int stagingFd, const std::string& bundleName, const std::string& staged, uid_t owner,
                                  gid_t gid) {
  // A duplicate, because the walk below replaces dir at each level and that closes the old
  // descriptor; the caller's stagingFd must survive.
  base::UniqueFd dir(base::RetryEintr([&] { return ::fcntl(stagingFd, F_DUPFD_CLOEXEC, 0); }));
  if (!dir) return base::SyscallErr("fcntl", errno);
  const std::string full = staged + "/" + std::string(CoordinatorPath);
  const std::string below = bundleName + "/" + std::string(CoordinatorPath);
  size_t start = 0;
  // Opens each directory component in turn and leaves the file name for the end. For "A.app/x/y"
  // the first slash is at 5 and opens "A.app", start becomes 6, the slash at 7 opens "x", start
  // becomes 8, and "y" remains.
  for (size_t slash = below.find('/'); slash != std::string::npos; slash = below.find('/', start)) {
    ASSIGN_OR_RETURN(base::UniqueFd next, openSubdirectory(dir.get(), below.substr(start, slash - start), full));
    dir = std::move(next);
    start = slash + 1;
  }
  const std::string name = below.substr(start);
  base::UniqueFd file(base::RetryEintr(
      [&] { return ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!file) return base::PathErr("open", full, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return base::PathErr("fstat", full, errno);
  // Checked on the open descriptor, so the object examined is the very one whose owner and mode
  // change below.
  if (!S_ISREG(st.st_mode)) return base::PathErr("open", full, EINVAL);
  // The owner change comes first: it clears a set-id bit, which the mode then sets.
  if (::fchown(file.get(), owner, gid) != 0) return base::PathErr("chown", full, errno);
  if (::fchmod(file.get(), CoordinatorMode) != 0) return base::PathErr("chmod", full, errno);
  return base::Error();
}

// Device and inode number together name a file system object. A rename within a file system keeps
// both, which lets JudgeSwap and RestoreBackup recognise a bundle wherever the exchange has put
// it.
FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// ---- The extractor child ----

std::string sanitizeOutput(std::string_view raw, size_t max, bool* truncated) {
  *truncated = false;
  // What remains is made into valid text below, with each unwanted byte replaced by one '?'.
  if (raw.size() > max) {
    // Keep the end: the last lines say why an extraction stopped.
    raw = raw.substr(raw.size() - max);
    *truncated = true;
  }
  std::string out;
  out.reserve(raw.size());
  // Unsigned, since with a signed char the bytes from 0x80 up would be negative and pass the ASCII
  // test.
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      bool safe = (c >= 0x20 && c != 0x7f) || c == '\t' || c == '\n' || c == '\r';
      out.push_back(safe ? static_cast<char>(c) : '?');
      ++p;
      continue;
    }
    // A complete multi-byte character is copied as a whole. Length 0 marks a byte that starts
    // none; it becomes '?' and the scan resumes at the next byte. Cutting the front can cause
    // this: if C3 A9 loses its first byte, the A9 left over becomes one '?'.
    size_t len = base::Utf8SequenceLength(p, end);
    if (len == 0) {
      out.push_back('?');
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  if (out.size() > max) {  // replacement never grows the text, but keep the bound obvious
    out.resize(max);
    *truncated = true;
  }
  return out;
}

// The diagnostics are filled in for failures too, so the caller can report the child's output
// alongside err.
struct childResult {
  helperwire::InstallerDiagnostics diagnostics;
  base::Error err;  // empty when the child exited 0
};

// The result for a child that never ran. Exit code -1 cannot be mistaken for a real one, which is
// 0 to 255 or 128 plus a signal number. Stage also takes its initial diagnostics from here, with
// an empty error.
childResult notStarted(std::string_view outcome, base::Error err) {
  childResult r;
  r.diagnostics.Started = false;
  r.diagnostics.ExitCode = -1;
  r.diagnostics.NativeOutcome = std::string(outcome);
  r.err = std::move(err);
  return r;
}

// Runs argv with fd 3 the archive, fd 4 the staging directory, standard output and error into a
// pipe and standard input from /dev/null, until it ends or ctx ends (then it is killed).
childResult runChild(const base::Context& ctx, const std::vector<std::string>& argv, int archiveFd, int stagingFd,
                     size_t maxOutput) {
  // posix_spawn does not search PATH, so a relative name would depend on the daemon's current
  // directory.
  if (argv.empty() || !base::IsAbsolutePath(argv[0])) {
    return notStarted("startFailed", base::WithCause("extractor command is not absolute", ErrExtractionFailed()));
  }
  if (base::Error err = ctx.Err()) return notStarted("notStarted", err);
  int pipeFds[2];
  // Close-on-exec from the start: a process spawned meanwhile by another thread would otherwise
  // inherit the write end and hold back the end of the output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return notStarted("startFailed", base::SyscallErr("pipe2", errno));
  base::UniqueFd readEnd(pipeFds[0]);
  base::UniqueFd writeEnd(pipeFds[1]);
  // Descriptors above the ones the child gets, so that dup2 always makes a new descriptor.
  base::UniqueFd writeHigh(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 10));
  // If the caller's staging descriptor were itself 3, placing the archive on 3 would overwrite it
  // before it was copied to 4. Sources numbered 10 or more cannot collide with the targets 0 to 4.
  base::UniqueFd archiveHigh(::fcntl(archiveFd, F_DUPFD_CLOEXEC, 10));
  base::UniqueFd stagingHigh(::fcntl(stagingFd, F_DUPFD_CLOEXEC, 10));
  if (!writeHigh || !archiveHigh || !stagingHigh) return notStarted("startFailed", base::SyscallErr("fcntl", errno));
  writeEnd.Reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  base::ScopeGuard freeActions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeHigh.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeHigh.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, archiveHigh.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, stagingHigh.get(), 4);
  // Has to be the last action, since the dup2 steps read from the high descriptors that this one
  // closes. It also keeps from the child whatever the daemon has open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::ScopeGuard freeAttr([&] { posix_spawnattr_destroy(&attr); });
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // dispositions instead of the daemon's.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to the strings in argv, which outlives the spawn; the cast only satisfies
  // the parameter type. The list has to end with a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An empty environment: none of the daemon's variables, such as loader or locale settings,
  // influence the extractor.
  char* env[] = {nullptr};

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env);
  // The parent's copies go at once. While it held the write end itself, reading the pipe would
  // never reach the end of the output.
  writeHigh.Reset();
  archiveHigh.Reset();
  stagingHigh.Reset();
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) {
    return notStarted("startFailed", base::Join({ErrExtractionFailed(), base::PathErr("posix_spawn", argv[0], spawned)}));
  }

  // Becomes readable when the child ends, so one poll can wait for output, exit and cancellation
  // together. If the call fails the descriptor is negative, and poll ignores such entries.
  base::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string output;
  base::Error ended;  // the context's error when it ended the child
  bool exited = false;
  while (!exited) {
    struct pollfd fds[3] = {{readEnd.get(), POLLIN, 0}, {pidFd.get(), POLLIN, 0}, {ctx.CancelFd(), POLLIN, 0}};
    int timeout = -1;
    // Rounded up: 0.4 ms left gives a timeout of 1, where 0 would make the loop spin until the
    // deadline. Without a deadline -1 waits until something happens.
    if (auto remaining = ctx.Remaining()) {
      timeout = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*remaining).count(), INT_MAX));
    }
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;  // cannot wait any more: the child is killed below
    // Handles a wake-up that may mean the end of the context. An interrupted wait is repeated; if
    // the context has ended, its error is kept and the loop left, which leads to the kill below;
    // otherwise the wait starts again with the remaining time.
    if (n <= 0 || (fds[2].revents & POLLIN) != 0 || ctx.Done()) {
      if (n < 0 && errno == EINTR) continue;
      if (base::Error err = ctx.Err()) {
        ended = err;
        break;
      }
      continue;
    }
    // Tests for any event, because a closed pipe may report only a hang-up; the read then returns
    // 0 and the descriptor is dropped.
    if (fds[0].revents != 0 && readEnd) {
      char buf[8192];
      ssize_t got = base::RetryEintr([&] { return ::read(readEnd.get(), buf, sizeof buf); });
      if (got > 0) {
        output.append(buf, static_cast<size_t>(got));
        // Bounds the memory for a talkative child. With maxOutput 1000 the text is cut once it
        // passes 10192 bytes, down to its last 5096. That is still more than maxOutput, so
        // sanitizeOutput notices the truncation.
        if (output.size() > 2 * maxOutput + 8192) output.erase(0, output.size() - maxOutput - 4096);
      } else {
        readEnd.Reset();  // end of output; the child may still run
      }
    }
    if ((fds[1].revents & POLLIN) != 0) exited = true;
    // Without a process descriptor (an old kernel) the end of the output stands for the end of
    // the child; waitpid below then waits for it.
    if (!pidFd && !readEnd) exited = true;
  }
  if (!exited) ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still this child's
  int status = 0;
  // Reaps the child and fetches its status, also after the kill, so no zombie is left behind.
  base::RetryEintr([&] { return ::waitpid(pid, &status, 0); });
  // The child is gone: whatever it wrote is in the pipe now. A descendant it left behind may
  // still hold the pipe open, so only what is there is read.
  if (readEnd) ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  // Ends at the end of the pipe, when it is empty (the read then fails with EAGAIN), or at the
  // size bound, so a descendant that keeps writing cannot hold the loop forever.
  while (readEnd) {
    char buf[8192];
    ssize_t got = base::RetryEintr([&] { return ::read(readEnd.get(), buf, sizeof buf); });
    if (got <= 0 || output.size() > 2 * maxOutput + 8192) break;
    output.append(buf, static_cast<size_t>(got));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  childResult r;
  r.diagnostics.Started = true;
  r.diagnostics.DurationMs = std::clamp<int64_t>(elapsed.count(), 0, helperwire::maxInstallerDurationMs);
  r.diagnostics.Output = sanitizeOutput(output, maxOutput, &r.diagnostics.OutputTruncated);
  if (WIFEXITED(status)) {
    r.diagnostics.ExitCode = WEXITSTATUS(status);
    r.diagnostics.NativeOutcome = "exited." + base::Itoa(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.diagnostics.Signaled = true;
    // The shell's convention: a child killed by SIGKILL, signal 9, gets 137.
    r.diagnostics.ExitCode = 128 + WTERMSIG(status);
    r.diagnostics.NativeOutcome = "signaled." + base::Itoa(WTERMSIG(status));
  }
  // The context's end takes precedence over the wait status. The kill would otherwise appear as
  // "signaled.9", and a child that finished with 0 at the same moment would count as a success
  // after the caller had given up.
  if (ended) {
    r.diagnostics.NativeOutcome = base::Is(ended, base::ErrCancelled()) ? "cancelled" : "timedOut";
    r.err = ended;
  } else if (!exited) {
    r.diagnostics.NativeOutcome = "waitFailed";
    r.err = base::WithCause("extractor wait failed", ErrExtractionFailed());
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.err = base::WithCause("installer extraction failed: " + r.diagnostics.NativeOutcome, ErrExtractionFailed());
  }
  return r;
}

// Reads a string value of a property-list dictionary.
std::string plistString(plist_t dict, const char* key) {
  // The node belongs to the dictionary and is not freed here, while the string value is a copy
  // that is. A missing key and a value of another type both give an empty string.
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value == nullptr ? std::string() : std::string(value);
  free(value);  // NOLINT: allocated by the property-list library
  return out;
}

}  // namespace

// These words are directory names on disk as well as text. Changing one would hide the staged
// bundles and markers of transactions already under way.
std::string_view RoleName(Role role) { return role == Role::kTarget ? "target" : "rollback"; }

// Every path and name below is built from these three fields, so the functions that act on a
// Layout call this before touching the disk. An applications directory that CleanPath would alter
// is refused, leaving one spelling for each path.
bool ValidLayout(const Layout& layout) {
  return base::IsAbsolutePath(layout.ApplicationsDir) && base::CleanPath(layout.ApplicationsDir) == layout.ApplicationsDir &&
         appbundle::validBundleName(layout.BundleName) && validTransaction(layout.Transaction);
}

std::string ApplicationPath(const Layout& layout) { return base::JoinPath(layout.ApplicationsDir, layout.BundleName); }
std::string WorkDirectory(const Layout& layout) {
  return base::JoinPath(layout.ApplicationsDir, "." + layout.BundleName + "." + layout.Transaction);
}
std::string StagingDirectory(const Layout& layout, Role role) {
  return base::JoinPath(WorkDirectory(layout), RoleName(role));
}
// With "/Applications", "Demo.app", "t1" and the target role this is
// "/Applications/.Demo.app.t1/target/Demo.app". The bundle keeps its own name there, so the
// exchange uses the same name on both sides.
std::string StagedBundlePath(const Layout& layout, Role role) {
  return base::JoinPath(StagingDirectory(layout, role), layout.BundleName);
}

// The marker lies beside the role's directory, not in it, so neither the exchange nor the removal
// of that directory touches it.
std::string SwapMarkerPath(const Layout& layout, Role role) {
  return base::JoinPath(WorkDirectory(layout), std::string(RoleName(role)) + ".swap");
}

// Uses f_bavail, the blocks open to unprivileged users, which leaves out the reserve kept for
// root. It is counted in units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
VolumeSpaceFn SystemVolumeSpace() {
  return [](const std::string& path) -> base::Result<VolumeSpace> {
    struct statvfs vfs {};
    if (base::RetryEintr([&] { return ::statvfs(path.c_str(), &vfs); }) != 0) {
      return base::PathErr("statvfs", path, errno);
    }
    return VolumeSpace{static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize)};
  };
}

// Adds up what an archive would unpack to by walking its headers, and applies the entry rules on
// the way, so an unacceptable archive is refused before anything is written. Of the digest only
// the form is checked here; the value is passed to the extractor by Stage.
base::Result<ArchiveSize> MeasureArchive(const base::Context& ctx, const Archive& archive,
                                         std::string_view bundleName, uint64_t maxBytes) {
  if (archive.Fd < 0 || !protocol::IsValidSHA256(archive.Sha256) || !appbundle::validBundleName(bundleName)) {
    return ErrInvalidArchive();
  }
  archiveFileReader reader(archive.Fd);
  // libarchive reports a failed read like a damaged archive. The errno kept by the reader's
  // callback is therefore asked first, or a disk error would be blamed on the archive.
  auto readError = [&]() -> base::Error {
    if (reader.readErrno() != 0) return base::SyscallErr("pread", reader.readErrno());
    return {};
  };
  if (!reader.Open()) {
    if (base::Error err = readError()) return err;
    return base::WithCause("installer archive is invalid: not a tar or gzip tar archive", ErrInvalidArchive());
  }
  // One object for the whole archive, since each entry is checked against the ones accepted before
  // it.
  entryRules rules{std::string(bundleName)};
  ArchiveSize size;
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so warnings pass and only failures stop the walk.
    if (r < ARCHIVE_WARN) {
      if (base::Error err = readError()) return err;
      return base::WithCause("installer archive is invalid: damaged", ErrInvalidArchive());
    }
    std::string reason = rules.Check(entry);
    if (!reason.empty()) {
      return base::WithCause("installer archive is invalid: entry " +
                                 quoteForOutput(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "") +
                                 ": " + reason,
                             ErrInvalidArchive());
    }
    ++size.Entries;
    // A hard link names data already counted, and directories and symbolic links carry none; they
    // add to the entry count only.
    if (archive_entry_hardlink(entry) == nullptr && archive_entry_filetype(entry) == AE_IFREG) {
      size.Bytes = addSaturating(size.Bytes, static_cast<uint64_t>(archive_entry_size(entry)));
    }
    // Tested after each entry, so an oversized archive is refused early instead of being walked to
    // its end. A total of exactly maxBytes passes.
    if (size.Bytes > maxBytes || size.Entries > maxArchiveEntries) {
      return base::WithCause("installer archive is invalid: unpacks to more than " + std::to_string(maxBytes) +
                                 " bytes or " + std::to_string(maxArchiveEntries) + " entries",
                             ErrInvalidArchive());
    }
    if (archive_read_data_skip(reader.get()) < ARCHIVE_WARN) {
      if (base::Error err = readError()) return err;
      return base::WithCause("installer archive is invalid: damaged", ErrInvalidArchive());
    }
  }
  if (size.Entries == 0) return base::WithCause("installer archive is invalid: empty", ErrInvalidArchive());
  return size;
}

// Runs the checks of openApplications and closes the descriptor again, so a later step has to
// repeat them on its own.
base::Error CheckApplicationsDirectory(const std::string& dir, uid_t owner) {
  return openApplications(dir, owner).error();
}

// Decides whether all the archives fit before any is unpacked. A shortage is not an error: it
// comes back in outcome.Insufficient, with no work directory created by this call.
base::Result<PrepareOutcome> Prepare(const base::Context& ctx, const Settings& settings, const Layout& layout,
                                     const std::vector<Archive>& archives) {
  if (!ValidLayout(layout) || !settings.VolumeSpace) return ErrInvalidLayout();
  ASSIGN_OR_RETURN(base::UniqueFd appsFd, openApplications(layout.ApplicationsDir, settings.Owner));
  uint64_t required = settings.MarginBytes;
  for (const Archive& archive : archives) {
    ASSIGN_OR_RETURN(ArchiveSize size, MeasureArchive(ctx, archive, layout.BundleName, settings.MaxUnpackedBytes));
    // A margin of 1000000 and one archive of 10000 bytes in 3 entries need 1000000 + 10000 + 12288
    // = 1022288 bytes.
    required = addSaturating(required, size.Bytes);
    required = addSaturating(required, size.Entries * entryOverheadBytes);
  }
  // The lower bound means that even without a margin or archives at least one free byte is
  // required; the upper one keeps the conversions below exact.
  required = std::clamp<uint64_t>(required, 1, maxSafeInteger);
  ASSIGN_OR_RETURN(VolumeSpace space, settings.VolumeSpace(layout.ApplicationsDir));
  PrepareOutcome outcome;
  outcome.RequiredBytes = required;
  outcome.AvailableBytes = std::min(space.AvailableBytes, maxSafeInteger);
  if (outcome.AvailableBytes < required) {
    outcome.Insufficient = protocol::DiskSpaceOutcome{std::string(protocol::DiskSpaceVolumeDestination),
                                                      static_cast<int64_t>(required),
                                                      static_cast<int64_t>(outcome.AvailableBytes)};
    return outcome;
  }
  // Creates and checks the directory; the descriptor closes right away, and Stage opens the
  // directory anew.
  RETURN_IF_ERROR(openWork(appsFd.get(), layout, settings.Owner, true).error());
  return outcome;
}

// Unpacks one role's bundle into a fresh staging directory and returns its identity once it is
// complete, flushed and verified. Repeating it is allowed until Swap has written the role's
// marker; each run discards what the previous one left.
StageOutcome Stage(const base::Context& ctx, const Settings& settings, const Layout& layout, Role role,
                   const Archive& archive, const Expectation& expectation) {
  StageOutcome outcome;
  // An early return then reports truthfully that no extractor ran.
  outcome.Diagnostics = notStarted("notStarted", {}).diagnostics;
  if (!ValidLayout(layout) || expectation.Bundle.BundleName != layout.BundleName || archive.Fd < 0 ||
      !protocol::IsValidSHA256(archive.Sha256)) {
    outcome.Error = ErrInvalidLayout();
    return outcome;
  }
  const std::string roleName(RoleName(role));
  const std::string staging = StagingDirectory(layout, role);
  const std::string staged = StagedBundlePath(layout, role);
  auto apps = openApplications(layout.ApplicationsDir, settings.Owner);
  if (!apps.ok()) {
    outcome.Error = apps.error();
    return outcome;
  }
  auto work = openWork(apps->get(), layout, settings.Owner, true);
  if (!work.ok()) {
    outcome.Error = work.error();
    return outcome;
  }
  const int workFd = work->get();
  // For failures once the old staging directory has been dealt with: removes the partial result
  // but returns the original error. The returns further up avoid it, because with a marker present
  // the directory may hold the only copy of the replaced bundle.
  auto fail = [&](base::Error err) {
    (void)removeBelow(workFd, roleName, staging);  // best effort: a later Stage or cleanup removes what is left
    outcome.Error = std::move(err);
    return outcome;
  };
  // Only ENOENT counts as "no marker". Any other lookup failure stops here, since the next step
  // deletes the role's directory.
  if (entryExists(workFd, roleName + ".swap")) {
    outcome.Error = ErrSwapStarted();
    return outcome;
  } else if (errno != ENOENT) {
    outcome.Error = base::PathErr("lstat", SwapMarkerPath(layout, role), errno);
    return outcome;
  }
  if (base::Error err = removeBelow(workFd, roleName, staging)) {
    outcome.Error = err;
    return outcome;
  }
  // Without its group the coordinator could not be installed as the install helper authenticates
  // it: nothing is unpacked.
  base::Result<gid_t> group = gid_t{0};
  if (!settings.CoordinatorGroup.empty()) {
    group = LookUpGroup(settings.CoordinatorGroup);
    if (!group.ok()) return fail(group.error());
  }
  // Unlike in openWork, an existing directory is an error: it was removed just above, so something
  // else has created it.
  if (::mkdirat(workFd, roleName.c_str(), 0700) != 0) return fail(base::PathErr("mkdir", staging, errno));
  auto stagingFd = openSubdirectory(workFd, roleName, staging);
  if (!stagingFd.ok()) return fail(stagingFd.error());

  std::vector<std::string> argv = settings.ExtractorCommand;
  // The numbers 3 and 4 must match the descriptors that runChild sets up. The byte limit is capped
  // so that its conversion to a signed number stays positive.
  argv.insert(argv.end(), {"--archive-fd", "3", "--staging-fd", "4", "--bundle-name", layout.BundleName, "--sha256",
                           archive.Sha256, "--max-bytes", base::Itoa(static_cast<int64_t>(
                                                              std::min(settings.MaxUnpackedBytes, maxSafeInteger)))});
  childResult child = runChild(ctx, argv, archive.Fd, stagingFd->get(), settings.MaxOutputBytes);
  // Copied before the error is looked at, so the output of a failed extraction reaches the caller.
  outcome.Diagnostics = child.diagnostics;
  if (child.err) return fail(child.err);
  // Done before the flush, so the new owner and mode become durable too, and before Verify, so
  // that it judges the bundle in its final state.
  if (!settings.CoordinatorGroup.empty()) {
    if (base::Error err = makeCoordinatorSetgid(stagingFd->get(), layout.BundleName, staged, settings.Owner, *group)) return fail(err);
  }

  // Everything unpacked reaches stable storage before the bundle can be swapped in: the staged
  // bundle and all it holds. The staging directory itself (the bundle's name in it) is not
  // flushed here, as the directory of a temporary file is not flushed before the file is renamed
  // into place: nothing reads the staged bundle there after a restart. A restarted daemon never
  // swaps in what an earlier life staged (its record says "staging": it stages anew; "swapping":
  // the outcome is judged by the installed bundle's identity), and the swap's flush of the
  // applications directory makes the bundle's new name durable; the staging directory is flushed
  // after the swap, for the bundle it then holds.
  // Write-back of the whole file system first, where the platform has it: each file's own flush
  // then finds its data on the device already and costs little (the flushes file by file are what
  // the outcome relies on; this one only makes them cheap, and its failure changes nothing).
  (void)::syncfs(stagingFd->get());
  if (base::Error err = flushTree(stagingFd->get(), staging, 0)) return fail(err);
  if (base::Error err = appbundle::Verify(staged, expectation.Bundle, settings.Owner)) {
    // Only a verdict that the bundle is invalid counts as a mismatch; a read failure passes
    // unchanged, so callers can tell a wrong bundle from a failing disk.
    if (base::Is(err, appbundle::ErrInvalidInstalledApplication())) err = base::Join({ErrStagedBundleMismatch(), err});
    return fail(err);
  }
  if (base::Error err = updatecapability::VerifyInstalled(staged, expectation.Capability)) {
    if (base::Is(err, updatecapability::ErrInvalidInstalledCapability())) {
      err = base::Join({ErrStagedBundleMismatch(), err});
    }
    return fail(err);
  }
  // Taken once the bundle has passed its checks. The caller needs this identity later for
  // JudgeSwap and RestoreBackup.
  struct stat st {};
  if (::fstatat(stagingFd->get(), layout.BundleName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(base::PathErr("lstat", staged, errno));
  }
  outcome.Staged = identityOf(st);
  return outcome;
}

// Puts the staged bundle in place of the installed one, which ends up in the staging directory
// under the same name. The order is marker, flush, rename, flush of both directories.
base::Result<SwapOutcome> Swap(const Layout& layout, Role role) {
  if (!ValidLayout(layout)) return ErrInvalidLayout();
  const std::string roleName(RoleName(role));
  const std::string staging = StagingDirectory(layout, role);
  const char* name = layout.BundleName.c_str();
  ASSIGN_OR_RETURN(base::UniqueFd appsFd, openDirectory(layout.ApplicationsDir));
  base::UniqueFd workFd(base::RetryEintr([&] {
    return ::openat(appsFd.get(), workName(layout).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!workFd) {
    // A missing work or role directory means that nothing was staged; other failures keep their
    // own error.
    if (errno == ENOENT) return base::Join({ErrNotStaged(), base::PathErr("open", WorkDirectory(layout), errno)});
    return base::PathErr("open", WorkDirectory(layout), errno);
  }
  auto stagingFd = openSubdirectory(workFd.get(), roleName, staging);
  if (!stagingFd.ok()) {
    if (base::IsErrno(stagingFd.error(), ENOENT)) return base::Join({ErrNotStaged(), stagingFd.error()});
    return stagingFd.error();
  }
  struct stat st {};
  if (::fstatat(stagingFd->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ErrNotStaged();
    return base::PathErr("lstat", StagedBundlePath(layout, role), errno);
  }
  // fstatat did not follow links, so a symbolic link to a bundle is refused as well.
  if (!S_ISDIR(st.st_mode)) return ErrNotStaged();

  // From here on staging this role again could remove the replaced bundle: say so first.
  {
    // Only the marker's existence matters, so the file stays empty, and without O_EXCL a repeated
    // Swap accepts the one already there.
    const std::string marker = roleName + ".swap";
    base::UniqueFd fd(base::RetryEintr([&] {
      return ::openat(workFd.get(), marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    }));
    if (!fd) return base::PathErr("open", SwapMarkerPath(layout, role), errno);
    // The marker must be durable before the rename. After a crash the exchange could otherwise be
    // on disk without it, and the next Stage would delete the replaced bundle.
    if (int e = FenraFullSync(workFd.get())) return base::PathErr("fsync", WorkDirectory(layout), e);
  }
  SwapOutcome outcome;
  // The exchange is atomic, so the application's path always names a whole bundle. ENOENT means
  // that one side is missing; the staged side was seen just above, so the installed one is taken
  // to be absent.
  if (::renameat2(stagingFd->get(), name, appsFd.get(), name, RENAME_EXCHANGE) == 0) {
    outcome.Replaced = true;
  } else if (errno == ENOENT) {
    // Nothing installed: a rename that never replaces what may appear meanwhile.
    if (::renameat2(stagingFd->get(), name, appsFd.get(), name, RENAME_NOREPLACE) != 0) {
      return base::LinkErr("rename", StagedBundlePath(layout, role), ApplicationPath(layout), errno);
    }
  } else {
    return base::LinkErr("exchange", StagedBundlePath(layout, role), ApplicationPath(layout), errno);
  }
  // The rename changed both directories, so both are flushed. An error from here on comes after
  // the exchange has happened; JudgeSwap finds out which bundle is in place.
  if (int e = FenraFullSync(appsFd.get())) return base::PathErr("fsync", layout.ApplicationsDir, e);
  if (int e = FenraFullSync(stagingFd->get())) return base::PathErr("fsync", staging, e);
  return outcome;
}

// Lifts the block on staging this role again, after which Stage deletes whatever the role's
// directory holds, a replaced bundle included. A missing work directory or marker counts as done,
// so the call can be repeated.
base::Error ClearSwapMarker(const Layout& layout, Role role) {
  if (!ValidLayout(layout)) return ErrInvalidLayout();
  ASSIGN_OR_RETURN(base::UniqueFd appsFd, openDirectory(layout.ApplicationsDir));
  base::UniqueFd workFd(base::RetryEintr([&] {
    return ::openat(appsFd.get(), workName(layout).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!workFd) {
    if (errno == ENOENT) return {};
    return base::PathErr("open", WorkDirectory(layout), errno);
  }
  const std::string marker = std::string(RoleName(role)) + ".swap";
  if (::unlinkat(workFd.get(), marker.c_str(), 0) != 0 && errno != ENOENT) {
    return base::PathErr("unlink", SwapMarkerPath(layout, role), errno);
  }
  return {};
}

// Describes whatever stands at the application's path. Present and Identity are set for any kind
// of entry; the version and identifier stay empty when the property list is missing, unsuitable or
// unreadable as a dictionary, and that is no error.
base::Result<InstalledBundle> InspectInstalled(const Layout& layout) {
  if (!ValidLayout(layout)) return ErrInvalidLayout();
  const std::string app = ApplicationPath(layout);
  InstalledBundle bundle;
  struct stat st {};
  // lstat, so that a symbolic link is reported with its own identity and not that of its target.
  if (::lstat(app.c_str(), &st) != 0) {
    if (errno == ENOENT) return bundle;
    return base::PathErr("lstat", app, errno);
  }
  bundle.Present = true;
  bundle.Identity = identityOf(st);
  if (!S_ISDIR(st.st_mode)) return bundle;

  const std::string plistPath = base::JoinPath(app, "Contents/Info.plist");
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(plistPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return bundle;
    return base::PathErr("open", plistPath, errno);
  }
  struct stat pst {};
  if (::fstat(fd.get(), &pst) != 0) return base::PathErr("stat", plistPath, errno);
  // Empty files and those over 1 MiB are left unparsed, and so is anything but a regular file.
  if (!S_ISREG(pst.st_mode) || pst.st_size <= 0 || static_cast<size_t>(pst.st_size) > infoPlistMaxBytes) {
    return bundle;
  }
  std::string bytes(static_cast<size_t>(pst.st_size), '\0');
  size_t have = 0;
  // A read may return less than asked for. If the file has shrunk since fstat the loop ends at 0,
  // and the resize below drops the zero bytes never filled.
  while (have < bytes.size()) {
    ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), bytes.data() + have, bytes.size() - have); });
    if (n < 0) return base::PathErr("read", plistPath, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  plist_t root = nullptr;
  // root stays null when the data cannot be parsed, hence the null tests below.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root != nullptr && plist_get_node_type(root) == PLIST_DICT) {
    bundle.Version = plistString(root, "CFBundleShortVersionString");
    bundle.BundleIdentifier = plistString(root, "CFBundleIdentifier");
  }
  // Frees the whole tree; the strings taken from it above are copies.
  if (root != nullptr) plist_free(root);
  return bundle;
}

// Finds out after an interruption whether the exchange took place. Say the staged bundle has inode
// 70 and the old one 50: 70 installed means kSwapped, 70 still at the staged path means
// kNotSwapped, and 70 at neither means kUnknown.
base::Result<SwapState> JudgeSwap(const Layout& layout, Role role, const FileIdentity& staged) {
  if (!ValidLayout(layout)) return ErrInvalidLayout();
  ASSIGN_OR_RETURN(InstalledBundle installed, InspectInstalled(layout));
  if (installed.Present && installed.Identity == staged) return SwapState::kSwapped;
  const std::string stagedPath = StagedBundlePath(layout, role);
  struct stat st {};
  if (::lstat(stagedPath.c_str(), &st) == 0) {
    if (identityOf(st) == staged) return SwapState::kNotSwapped;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return base::PathErr("lstat", stagedPath, errno);
  }
  return SwapState::kUnknown;
}

// Ends a transaction. "cleanup" removes the work directory; "preserve" keeps the replaced bundle
// if a swap has started and otherwise removes everything too. Any other policy is refused before
// anything is touched.
base::Error Finalize(const Layout& layout, std::string_view policy) {
  if (!ValidLayout(layout)) return ErrInvalidLayout();
  if (policy != "cleanup" && policy != "preserve") return ErrInvalidLayout();
  auto apps = openDirectory(layout.ApplicationsDir);
  if (!apps.ok() && base::IsErrno(apps.error(), ENOENT)) return {};  // nothing was ever unpacked
  ASSIGN_OR_RETURN(base::UniqueFd appsFd, std::move(apps));
  const std::string name = workName(layout);
  if (policy == "preserve") {
    base::UniqueFd workFd(base::RetryEintr([&] {
      return ::openat(appsFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!workFd && errno != ENOENT) return base::PathErr("open", WorkDirectory(layout), errno);
    if (workFd) {
      // The backup is what the transaction's first swap replaced; everything else goes.
      std::string keep;
      // The order matters: with both markers present the target wins, because its directory holds
      // the bundle from before the transaction, while the rollback's holds what the second swap
      // displaced.
      for (Role role : {Role::kTarget, Role::kRollback}) {
        if (entryExists(workFd.get(), std::string(RoleName(role)) + ".swap")) {
          keep = std::string(RoleName(role));
          break;
        }
      }
      if (!keep.empty()) {
        std::vector<std::string> names;
        if (base::Error err = base::ListNames(workFd.get(), WorkDirectory(layout), &names)) return err;
        for (const std::string& n : names) {
          // The marker stays with the backup because RestoreBackup refuses to work without it.
          if (n == keep || n == keep + ".swap") continue;
          RETURN_IF_ERROR(removeBelow(workFd.get(), n, WorkDirectory(layout) + "/" + n));
        }
        if (int e = FenraFullSync(workFd.get())) return base::PathErr("fsync", WorkDirectory(layout), e);
        return {};
      }
    }
  }
  // Reached for "cleanup", and for "preserve" when no marker was found.
  RETURN_IF_ERROR(removeBelow(appsFd.get(), name, WorkDirectory(layout)));
  if (int e = FenraFullSync(appsFd.get())) return base::PathErr("fsync", layout.ApplicationsDir, e);
  return {};
}

// Removes the work directories of one bundle across transactions, except those for which keep
// returns true; an empty keep spares none. The first failed removal ends the sweep.
base::Error RemoveWorkDirectories(const std::string& applicationsDir, const std::string& bundleName,
                                  const std::function<bool(std::string_view transaction)>& keep) {
  if (!appbundle::validBundleName(bundleName)) return ErrInvalidLayout();
  ASSIGN_OR_RETURN(base::UniqueFd appsFd, openDirectory(applicationsDir));
  std::vector<std::string> names;
  RETURN_IF_ERROR(base::ListNames(appsFd.get(), applicationsDir, &names));
  const std::string prefix = "." + bundleName + ".";
  bool removed = false;
  for (const std::string& n : names) {
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    if (n.rfind(prefix, 0) != 0) continue;
    const std::string transaction = n.substr(prefix.size());
    // For "Demo.app", the name ".Demo.app.t1" gives "t1" and qualifies; ".Demo.app.x.t1" gives
    // "x.t1", whose dot is not allowed, so that entry is left alone.
    if (!validTransaction(transaction) || (keep && keep(transaction))) continue;
    RETURN_IF_ERROR(removeBelow(appsFd.get(), n, base::JoinPath(applicationsDir, n)));
    removed = true;
  }
  if (removed) {
    if (int e = FenraFullSync(appsFd.get())) return base::PathErr("fsync", applicationsDir, e);
  }
  return {};
}

// Undoes a swap by exchanging the installed bundle with the one it replaced. staged is the
// identity the transaction put in place, and backup describes the bundle expected in the role's
// directory.
base::Error RestoreBackup(const Settings& settings, const Layout& layout, Role role, const FileIdentity& staged,
                          const appbundle::Identity& backup) {
  if (!ValidLayout(layout) || backup.BundleName != layout.BundleName) return ErrInvalidLayout();
  const std::string roleName(RoleName(role));
  const char* name = layout.BundleName.c_str();
  ASSIGN_OR_RETURN(base::UniqueFd appsFd, openApplications(layout.ApplicationsDir, settings.Owner));
  ASSIGN_OR_RETURN(base::UniqueFd workFd, openWork(appsFd.get(), layout, settings.Owner, false));
  // Without the marker the role's directory holds a bundle that was staged but not swapped, which
  // is no backup.
  if (!entryExists(workFd.get(), roleName + ".swap")) return ErrNotStaged();
  ASSIGN_OR_RETURN(base::UniqueFd roleFd, openSubdirectory(workFd.get(), roleName, StagingDirectory(layout, role)));
  struct stat installed {};
  // Refuses when something else has been installed since, so a later version is not displaced. It
  // also stops a second call: after a successful one the backup is installed and its identity
  // differs from staged.
  if (::fstatat(appsFd.get(), name, &installed, AT_SYMLINK_NOFOLLOW) != 0 || !(identityOf(installed) == staged)) {
    return base::WithCause("the installed application is not the one the transaction put in place", ErrNotStaged());
  }
  // The backup is verified before the exchange, so a damaged one never replaces a working
  // installation.
  if (base::Error err = appbundle::Verify(StagedBundlePath(layout, role), backup, settings.Owner)) {
    return base::Join({ErrStagedBundleMismatch(), err});
  }
  if (::renameat2(roleFd.get(), name, appsFd.get(), name, RENAME_EXCHANGE) != 0) {
    return base::LinkErr("exchange", StagedBundlePath(layout, role), ApplicationPath(layout), errno);
  }
  // As in Swap, both directories changed, and an error here comes after the exchange.
  if (int e = FenraFullSync(appsFd.get())) return base::PathErr("fsync", layout.ApplicationsDir, e);
  if (int e = FenraFullSync(roleFd.get())) return base::PathErr("fsync", StagingDirectory(layout, role), e);
  return {};
}

// Takes effect for later removals; an empty function restores the initial state.
void SetRemovalHookForTesting(std::function<void(const std::string& path)> hook) { removalHook() = std::move(hook); }

}  // namespace bundleinstall
