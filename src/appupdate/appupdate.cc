/*
 * Keeps an application's update files below its user data directory and runs the coordinator
 * program to inspect processes and operations. Before an update, files are copied into the cache,
 * the running processes are inspected, and the payload from BuildRequest is written by
 * PrepareOperation as a new operation directory. The SHA-256 of the encoded request then ties the
 * steps together: ReadResult, InspectOperation and ReadLaunchRequest refuse documents that do not
 * match it. The relaunched application parses its arguments, reads the request for its nonce and
 * reports its health through deliverOwnFrame.
 */
#include "appupdate/appupdate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "appupdate/child.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "base/tree.h"
#include "health/endpoint.h"
#include "native/fenra_native.h"
#include "operation/files.h"
#include "operation/store.h"
#include "process/process.h"
#include "protocol/protocol.h"
#include "strictjson/strictjson.h"

namespace appupdate {

const base::Error& ErrInvalidInput() {
  static const base::Error err = base::NewError("application update input is invalid");
  return err;
}
const base::Error& ErrCacheEntryInvalid() {
  static const base::Error err = base::NewError("application update cache entry is invalid");
  return err;
}
const base::Error& ErrOperationExists() {
  static const base::Error err = base::NewError("application update operation already exists");
  return err;
}
const base::Error& ErrCoordinatorCommandFailed() {
  static const base::Error err = base::NewError("coordinator command failed");
  return err;
}
const base::Error& ErrCoordinatorOutputInvalid() {
  static const base::Error err = base::NewError("coordinator output is invalid");
  return err;
}
const base::Error& ErrReadinessInvalid() {
  static const base::Error err = base::NewError("coordinator readiness signal is invalid");
  return err;
}
const base::Error& ErrHealthArgumentsInvalid() {
  static const base::Error err = base::NewError("health launch arguments are invalid");
  return err;
}

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
// Output of the coordinator's inspection commands: one line of a few kilobytes at most.
constexpr size_t kCommandOutputLimit = 1 << 20;
constexpr size_t kCommandErrorLimit = 1 << 16;
// How often a health report is tried again while its endpoint is gone (see deliverOwnFrame).
constexpr base::Duration kHealthRetryInterval = std::chrono::milliseconds(50);

bool absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

base::Error syncPath(const std::string& dir) {
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return base::PathErr("open", dir, errno);
  if (FenraFullSync(fd.get()) != 0) return base::PathErr("sync", dir, errno);
  return base::Error();
}

// Creates the directory (mode 0700) when missing; an existing entry must be a real directory.
// A directory created here is flushed into its parent: what is later flushed inside it (a cache
// entry, an operation) is reachable after a power cut only through its name.
base::Error ensureDirectory(const std::string& path) {
  // A failed mkdir with EEXIST is not yet an answer: the lstat below decides whether the entry is
  // a directory. A symbolic link to a directory is refused, because lstat does not follow it.
  bool created = ::mkdir(path.c_str(), kDirectoryMode) == 0;
  if (!created && errno != EEXIST) return base::PathErr("mkdir", path, errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Wrap(path, ErrInvalidInput());
  if (created) return syncPath(base::DirName(path));
  return base::Error();
}

// write may take fewer bytes than asked, so the loop goes on from what was taken: of 10 bytes, a
// write of 4 leaves done at 4 and the next call offers 6. Empty data makes no call and succeeds.
base::Error writeAllFd(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = base::RetryEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) return base::SyscallErr("write", errno);
    if (n == 0) return base::NewError("short write");
    done += static_cast<size_t>(n);
  }
  return base::Error();
}

// Creates dir/name exclusively (never through a symbolic link) with mode 0600, writes the bytes
// and flushes them.
base::Error createFile(const std::string& path, std::string_view data) {
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode); }));
  if (!fd) return base::PathErr("create", path, errno);
  // The umask can clear bits from the mode given to open; fchmod sets exactly 0600 on the file
  // just created.
  if (::fchmod(fd.get(), kFileMode) != 0) return base::PathErr("chmod", path, errno);
  RETURN_IF_ERROR(writeAllFd(fd.get(), data));
  if (FenraFullSync(fd.get()) != 0) return base::PathErr("sync", path, errno);
  return fd.Close();
}

std::string randomHex(size_t bytes) {
  auto r = base::Random32();
  if (!r.ok()) return {};
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(r->data()), std::min<size_t>(bytes, 32)));
}

// Any kind but the release manifest gets the artifact limit. The callers pass a kind only after
// CacheDirectory has accepted it, so an unknown kind does not reach this.
int64_t cacheLimit(std::string_view kind) {
  return kind == protocol::CacheEntryKindReleaseManifest ? protocol::releaseManifestMaxBytes : protocol::artifactMaxBytes;
}

// Opens a regular file that is not a symbolic link and is the entry looked at (device, inode).
base::Result<base::UniqueFd> openExaminedFile(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Wrap(path, ErrCacheEntryInvalid());
    return base::PathErr("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::Wrap(path, ErrCacheEntryInvalid());
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return base::PathErr("open", path, errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::PathErr("stat", path, errno);
  // The path could name another file by the time it is opened. Comparing device and inode with the
  // earlier lstat ties the descriptor to the entry that was examined; from here on only the
  // descriptor is read.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return base::Wrap(path, ErrCacheEntryInvalid());
  }
  st = opened;
  return fd;
}

struct digestOutcome {
  int64_t size = 0;
  std::string sha256;
};

// Hashes the whole file; the number of bytes read must be the size it had when opened.
base::Result<digestOutcome> digestFile(const std::string& path, int64_t limit) {
  struct stat st {};
  ASSIGN_OR_RETURN(base::UniqueFd fd, openExaminedFile(path, st));
  if (st.st_size <= 0 || st.st_size > limit) return base::Wrap(path, ErrCacheEntryInvalid());
  base::Sha256 hash;
  int64_t total = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return base::PathErr("read", path, errno);
    if (n == 0) break;
    total += n;
    // A file that grows while it is read is stopped here, before the extra bytes are hashed; one
    // that shrinks is caught by the comparison after the loop. With a size of 100, reading 101
    // bytes fails here and 99 fails below.
    if (total > st.st_size) return base::Wrap(path, ErrCacheEntryInvalid());
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (total != st.st_size) return base::Wrap(path, ErrCacheEntryInvalid());
  return digestOutcome{total, hash.HexDigest()};
}

// The inspect-source request: the hints with the creation times read now.
base::Result<std::string> inspectSourceArgument(const ProcessHint& main, const std::vector<ProcessHint>& related) {
  std::string json;
  strictjson::Writer w(json);
  // Writes one process. A creation time that cannot be read ends the whole request, and the JSON
  // written so far is dropped with it.
  auto hint = [&](const ProcessHint& h) -> base::Error {
    ASSIGN_OR_RETURN(std::string creation, CreationTimeText(h.PID));
    w.BeginObject();
    w.Key("pid");
    w.Int(h.PID);
    w.Key("type");
    w.String(h.Type);
    w.Key("creationTime");
    // Raw because the text is already a number with up to three decimals; passing it through a
    // floating-point value could change its digits.
    w.Raw(creation);
    w.Key("sandboxed");
    if (h.Sandboxed) {
      w.Bool(*h.Sandboxed);
    } else {
      w.Null();
    }
    w.Key("integrityLevel");
    if (h.IntegrityLevel) {
      w.String(*h.IntegrityLevel);
    } else {
      w.Null();
    }
    w.EndObject();
    return base::Error();
  };
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(1);
  w.Key("mainProcess");
  RETURN_IF_ERROR(hint(main));
  w.Key("relatedProcesses");
  w.BeginArray();
  for (const ProcessHint& h : related) RETURN_IF_ERROR(hint(h));
  w.EndArray();
  w.EndObject();
  return base::EncodeBase64URL(json);
}

base::Error commandFailure(const commandOutput& output) {
  std::string text = "exit " + base::Itoa(output.exitCode);
  const std::string line = firstLine(output.err);
  if (!line.empty()) text += ": " + line;
  return base::Wrap(ErrCoordinatorCommandFailed().Message() + ": " + text, ErrCoordinatorCommandFailed());
}

// Exactly one line of output: the document without its newline.
base::Result<std::string> singleLine(const std::string& out) {
  // The first newline must also be the last byte. One line with its newline passes, two lines fail
  // because the first newline comes earlier, and output cut off before its newline fails too.
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return ErrCoordinatorOutputInvalid();
  return out.substr(0, out.size() - 1);
}

bool validSnapshot(const protocol::ProcessSnapshot& p) {
  return p.PID >= 1 && p.PID <= protocol::maxProcessID && protocol::displayIdentifier(p.StartIdentity);
}

base::Result<protocol::HealthResponseDocument> exchangeOwnFrame(const base::Context& ctx, const HealthLaunch& launch,
                                                                const std::string& frame) {
  return ExchangeHealthFrame(ctx, launch.EndpointAddress, frame);
}

// The launch's endpoint is the one the coordinator derives from the request digest.
bool derivedEndpoint(const HealthLaunch& launch) {
  base::Result<std::string> derived = health::RestartUnixEndpointAddress(launch.RequestDigest);
  return derived.ok() && *derived == launch.EndpointAddress;
}

// The frame delivered until it is answered: a coordinator that ends without answering (killed,
// say) leaves the operation to a coordinator started again for it, which re-creates the endpoint
// at the same address so that the application's report still arrives. An endpoint of another
// user at the address is no coordinator's: as good as gone. Until ctx ends.
base::Result<protocol::HealthResponseDocument> deliverOwnFrame(const base::Context& ctx, const HealthLaunch& launch,
                                                               const std::string& frame) {
  // Checked before the first send so that the frame, which holds the request's nonce, goes to no
  // other address.
  if (!derivedEndpoint(launch)) return ErrHealthArgumentsInvalid();
  base::Result<protocol::HealthResponseDocument> response = exchangeOwnFrame(ctx, launch, frame);
  // ENOENT means that the socket path is missing, ECONNREFUSED that it exists but nothing listens;
  // both can pass once an endpoint is made again. Errors outside the four listed here are returned
  // at once.
  while (!response.ok() &&
         (base::Is(response.error(), ErrNoHealthResponse()) || base::Is(response.error(), ErrHealthEndpointForeign()) ||
          base::IsErrno(response.error(), ENOENT) || base::IsErrno(response.error(), ECONNREFUSED))) {
    // While the endpoint stays gone, only the end of ctx stops the loop. The error of the sleep is
    // then joined with the last delivery error, so that the caller sees why no answer came.
    if (base::Error err = ctx.Sleep(kHealthRetryInterval)) return base::Join({err, response.error()});
    response = exchangeOwnFrame(ctx, launch, frame);
  }
  return response;
}

base::Result<HealthAnswer> answerOf(const protocol::HealthResponseDocument& response) {
  if (response.Status == protocol::HealthResponseStatusAccepted) return HealthAnswer::Accepted;
  if (response.Status == protocol::HealthResponseStatusRejected) return HealthAnswer::Rejected;
  if (response.Status == protocol::HealthResponseStatusProgress) return HealthAnswer::Progress;
  return ErrInvalidHealthResponse();
}

}  // namespace

// ---- Layout ----

base::Result<std::string> CacheDirectory(std::string_view userDataPath, std::string_view kind) {
  if (!absolute(userDataPath)) return ErrInvalidInput();
  if (kind == protocol::CacheEntryKindReleaseManifest) return base::JoinPath(userDataPath, "updater/cache/manifests");
  if (kind == protocol::CacheEntryKindArtifact) return base::JoinPath(userDataPath, "updater/cache/artifacts");
  return ErrInvalidInput();
}

std::string OperationDirectory(std::string_view userDataPath, std::string_view operationId) {
  return base::JoinPath(userDataPath, "updater/operations", operationId);
}

std::string CoordinatorPath(std::string_view bundlePath) {
  return base::JoinPath(bundlePath, "Contents/Resources/updater/ravelon");
}

base::Result<std::string> CurrentBundlePath() {
  char buffer[FENRA_PROCESS_PATH_MAX_SIZE];
  if (!FenraProcessExecutablePath(static_cast<int>(::getpid()), buffer)) return ErrInvalidInput();
  // For /Applications/A.app/Contents/MacOS/A the steps give the MacOS directory, then Contents,
  // and at the end /Applications/A.app. An executable outside that layout, such as
  // /usr/local/bin/a, is an error because its directory is not named MacOS.
  const std::string executable = base::CleanPath(buffer);
  const std::string macos = base::DirName(executable);
  const std::string contents = base::DirName(macos);
  if (!absolute(executable) || base::BaseName(macos) != "MacOS" || base::BaseName(contents) != "Contents") {
    return ErrInvalidInput();
  }
  return base::DirName(contents);
}

// ---- Cache ----

base::Result<protocol::CacheReference> DescribeCacheEntry(const std::string& userDataPath, std::string_view kind,
                                                          const std::string& cacheKey) {
  ASSIGN_OR_RETURN(std::string dir, CacheDirectory(userDataPath, kind));
  if (!protocol::IsValidCacheKey(cacheKey)) return ErrInvalidInput();
  ASSIGN_OR_RETURN(digestOutcome d, digestFile(base::JoinPath(dir, cacheKey), cacheLimit(kind)));
  return protocol::CacheReference{std::string(kind), cacheKey, d.size, d.sha256};
}

namespace {

// O_NOFOLLOW refuses a symbolic link and O_DIRECTORY anything that is not a directory, so
// TidyUserData gets no descriptor for such an entry and passes over it.
base::UniqueFd openDirectoryAt(int parent, const std::string& name) {
  return base::UniqueFd(
      base::RetryEintr([&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// A lock no other open file holds, on the regular file name under dirFd: the descriptor holding
// it, or none.
base::UniqueFd lockIfUnused(int dirFd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting on something like a FIFO; the fstat check then refuses
  // whatever is not a regular file.
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::UniqueFd();
  // Does not wait: a lock held elsewhere gives no descriptor at once. The lock lasts as long as
  // the returned descriptor, so callers keep it until they have finished removing.
  if (base::RetryEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return base::UniqueFd();
  return fd;
}

// AddCacheEntry takes no lock on its temporary copy, so the time since its last change is the only
// sign of whether it is still being written.
constexpr auto kCacheCopyGrace = std::chrono::hours(1);

}  // namespace

// Clears old files from both cache directories, then old finished operations. A failure on one
// entry is collected and the rest goes on. When anything was collected, the joined errors are
// returned in place of the counts, although other entries may have been removed.
base::Result<TidyReport> TidyUserData(const std::string& userDataPath, const std::vector<protocol::CacheReference>& keep,
                                      const std::vector<std::string>& keepOperations, int keepFinished) {
  if (!absolute(userDataPath)) return ErrInvalidInput();
  TidyReport report;
  std::vector<base::Error> errors;
  const auto now = std::chrono::system_clock::now();
  for (std::string_view kind : {protocol::CacheEntryKindReleaseManifest, protocol::CacheEntryKindArtifact}) {
    ASSIGN_OR_RETURN(std::string path, CacheDirectory(userDataPath, kind));
    base::UniqueFd dir(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!dir) {
      if (errno != ENOENT) errors.push_back(base::PathErr("open", path, errno));
      continue;
    }
    std::set<std::string> kept;
    for (const protocol::CacheReference& k : keep) {
      if (k.Kind == kind) {
        kept.insert(k.CacheKey);
        kept.insert("." + k.SHA256 + ".partial");  // the next update's download, resumed
      }
    }
    std::vector<std::string> names;
    if (base::Error err = base::ListNames(dir.get(), path, &names)) errors.push_back(err);
    for (const std::string& name : names) {
      if (kept.count(name)) continue;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      base::UniqueFd held;
      // The length test must come first: for a name of 7 bytes, size() - 8 wraps round to npos,
      // which is also what rfind gives when it finds nothing, and the name would pass as a match.
      // The same holds for .tmp and a name of 3 bytes.
      if (name.size() > 8 && name.rfind(".partial") == name.size() - 8) {
        held = lockIfUnused(dir.get(), name);  // a download writing it holds its lock
        if (!held) continue;
      } else if (name.size() > 4 && name.rfind(".tmp") == name.size() - 4) {
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        // A modification time in the future gives a negative age and so counts as recent.
        if (now - modified < kCacheCopyGrace) continue;  // a copy into the cache may be under way
      }
      if (base::Error err = base::RemoveBelow(dir.get(), name, base::JoinPath(path, name))) {
        errors.push_back(err);
      } else {
        ++report.CacheFiles;
      }
    }
  }

  const std::string operations = base::JoinPath(base::CleanPath(userDataPath), "updater/operations");
  base::UniqueFd opsDir(
      base::RetryEintr([&] { return ::open(operations.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!opsDir && errno != ENOENT) errors.push_back(base::PathErr("open", operations, errno));
  if (opsDir) {
    struct finished {
      std::string id;
      struct timespec published;
    };
    std::vector<finished> done;
    std::vector<std::string> ids;
    if (base::Error err = base::ListNames(opsDir.get(), operations, &ids)) errors.push_back(err);
    for (const std::string& id : ids) {
      // Skipped before the finished ones are gathered, so an operation kept by its id does not use
      // up one of the keepFinished places.
      if (std::find(keepOperations.begin(), keepOperations.end(), id) != keepOperations.end()) continue;
      struct stat st {};
      base::UniqueFd op = openDirectoryAt(opsDir.get(), id);
      // The presence of result.json marks an operation as finished, and its modification time
      // gives the order below. An operation without it is never removed here.
      if (!op || ::fstatat(op.get(), "result.json", &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // not finished
      done.push_back({id, st.st_mtim});
    }
    std::sort(done.begin(), done.end(), [](const finished& a, const finished& b) {
      return a.published.tv_sec != b.published.tv_sec ? a.published.tv_sec > b.published.tv_sec
                                                      : a.published.tv_nsec > b.published.tv_nsec;
    });
    // The list is sorted newest first. With keepFinished 2 and five entries, indexes 2, 3 and 4
    // are up for removal, the three oldest. A negative count is taken as 0, which spares none by
    // age.
    for (size_t i = static_cast<size_t>(std::max(keepFinished, 0)); i < done.size(); ++i) {
      base::UniqueFd op = openDirectoryAt(opsDir.get(), done[i].id);
      if (!op) continue;
      // A coordinator still holding the operation (finalizing after its result) keeps it.
      struct stat st {};
      base::UniqueFd lock;
      // An operation without a lock file has no holder to respect and is removed; one whose lock
      // is taken is passed over and left for a later run. The descriptor stays open during the
      // removal so that no other process can take the lock meanwhile.
      if (::fstatat(op.get(), "operation.lock", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        lock = lockIfUnused(op.get(), "operation.lock");
        if (!lock) continue;
      }
      if (base::Error err = base::RemoveBelow(opsDir.get(), done[i].id, base::JoinPath(operations, done[i].id))) {
        errors.push_back(err);
      } else {
        ++report.Operations;
      }
    }
  }
  if (!errors.empty()) return base::Join(errors);
  return report;
}

base::Result<protocol::CacheReference> AddCacheEntry(const std::string& userDataPath, std::string_view kind,
                                                     const std::string& cacheKey, const std::string& sourcePath) {
  ASSIGN_OR_RETURN(std::string dir, CacheDirectory(userDataPath, kind));
  if (!protocol::IsValidCacheKey(cacheKey)) return ErrInvalidInput();
  const std::string root = base::CleanPath(userDataPath);
  // Parent before child, because ensureDirectory makes one level only. The user data directory
  // itself must already exist.
  for (const std::string& d : {base::JoinPath(root, "updater"), base::JoinPath(root, "updater/cache"), dir}) {
    RETURN_IF_ERROR(ensureDirectory(d));
  }

  base::UniqueFd source(base::RetryEintr([&] { return ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!source) return base::PathErr("open", sourcePath, errno);
  // The random part keeps two copies of the same key apart, and the .tmp ending is what
  // TidyUserData looks for when a copy was left behind. The file lies in the target directory, so
  // that the rename stays within one directory.
  const std::string tmp = base::JoinPath(dir, "." + cacheKey + "." + randomHex(8) + ".tmp");
  base::UniqueFd out(base::RetryEintr(
      [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode); }));
  if (!out) return base::PathErr("create", tmp, errno);
  base::ScopeGuard remove_tmp([&] { ::unlink(tmp.c_str()); });
  std::string buf(1 << 16, '\0');
  int64_t total = 0;
  for (;;) {
    const ssize_t n = base::RetryEintr([&] { return ::read(source.get(), buf.data(), buf.size()); });
    if (n < 0) return base::PathErr("read", sourcePath, errno);
    if (n == 0) break;
    total += n;
    // Checked before the write, so the copy never grows past the limit even when the source is
    // larger or still growing.
    if (total > cacheLimit(kind)) return base::Wrap(sourcePath, ErrCacheEntryInvalid());
    RETURN_IF_ERROR(writeAllFd(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  // The bytes are flushed before the rename and the directory after it. The other way round, a
  // power cut could leave the final name on a file whose contents had not reached the disk.
  if (FenraFullSync(out.get()) != 0) return base::PathErr("sync", tmp, errno);
  RETURN_IF_ERROR(out.Close());
  const std::string final_path = base::JoinPath(dir, cacheKey);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return base::LinkErr("rename", tmp, final_path, errno);
  remove_tmp.Dismiss();
  RETURN_IF_ERROR(syncPath(dir));
  // Reads the entry again, so the size and digest returned are those of the file in the cache and
  // not of the source.
  return DescribeCacheEntry(userDataPath, kind, cacheKey);
}

base::Result<std::string> FileSha256(const std::string& path) {
  // Sets no practical size limit, but the other rules of digestFile hold: an empty file, a
  // symbolic link or a file that changes size while it is read is refused.
  ASSIGN_OR_RETURN(digestOutcome d, digestFile(path, INT64_MAX));
  return d.sha256;
}

// ---- Processes ----

base::Result<std::string> CreationTimeText(int64_t pid) {
  if (pid < 1 || pid > protocol::maxProcessID) return ErrInvalidInput();
  // The start time counts from boot, so the boot time is added below to get the time since the
  // epoch.
  uint64_t seconds = 0, micros = 0, boot = 0;
  if (int rc = FenraReadProcessStartTime(static_cast<int>(pid), &seconds, &micros); rc != 0) {
    return base::Wrap("read process start time", base::Errno(rc));
  }
  if (int rc = FenraReadBootTime(&boot); rc != 0) return base::Wrap("read boot time", base::Errno(rc));
  // Microseconds since the epoch, written as milliseconds with their exact fraction.
  uint64_t total = 0;
  // The total is built with an overflow check at each step, each using the result of the one
  // before. The last two tests refuse a millisecond value above maxSafeInteger and a total under
  // 1000 microseconds, so the whole part is at least 1.
  if (micros > 999999 || __builtin_add_overflow(boot, seconds, &total) ||
      __builtin_mul_overflow(total, 1000000u, &total) || __builtin_add_overflow(total, micros, &total) ||
      total / 1000 > static_cast<uint64_t>(protocol::maxSafeInteger) || total < 1000) {
    return ErrInvalidInput();
  }
  std::string text = base::Utoa(total / 1000);
  if (const uint64_t fraction = total % 1000; fraction != 0) {
    std::string digits = base::Utoa(fraction);
    // Example: boot 1700000000, seconds 12 and micros 345600 give 1700000012345600, so the whole
    // part is 1700000012345 and the fraction 600 is written as .6. A fraction of 50 is padded to
    // 050 first and becomes .05; without the padding it would read .5.
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

base::Result<SourceInspection> InspectSource(const base::Context& ctx, const std::string& coordinatorPath,
                                             const ProcessHint& main, const std::vector<ProcessHint>& related) {
  ASSIGN_OR_RETURN(std::string argument, inspectSourceArgument(main, related));
  ASSIGN_OR_RETURN(commandOutput output, runCommand(ctx, {coordinatorPath, "inspect-source", "v1", argument},
                                                    kCommandOutputLimit, kCommandErrorLimit));
  if (output.exitCode != 0) return commandFailure(output);
  ASSIGN_OR_RETURN(std::string line, singleLine(output.out));

  SourceInspection inspection;
  if (strictjson::Decode(line, &inspection.Application, strictjson::DefaultMaximumDepth)) {
    return ErrCoordinatorOutputInvalid();
  }
  // The capture must be of this user and of exactly the processes asked about.
  const protocol::SourceApplication& app = inspection.Application;
  std::set<int64_t> asked;
  for (const ProcessHint& h : related) asked.insert(h.PID);
  // The principal must be the effective user and carry no SID, the main process must be the one
  // asked about, and RelatedProcesses must be present even when it is empty.
  bool valid = app.Principal.Kind == protocol::PrincipalKindPosix && app.Principal.UID &&
               *app.Principal.UID == static_cast<uint32_t>(::geteuid()) && app.Principal.SID.empty() &&
               app.MainProcess.PID == main.PID && validSnapshot(app.MainProcess) && app.RelatedProcesses.has_value();
  if (valid) {
    std::set<int64_t> seen;
    for (const protocol::ProcessSnapshot& p : *app.RelatedProcesses) {
      // A related process must be valid, must have been asked about and may appear only once:
      // insert reports false for a second one with the same PID. A process asked about may be
      // missing from the answer.
      valid = valid && validSnapshot(p) && asked.count(p.PID) == 1 && seen.insert(p.PID).second;
    }
  }
  if (!valid) return ErrCoordinatorOutputInvalid();
  size_t start = 0;
  // Splits the error output into lines and drops the empty ones; a last line without a newline
  // counts. The text a, an empty line and b give two entries, a and b.
  while (start < output.err.size()) {
    size_t end = output.err.find('\n', start);
    if (end == std::string::npos) end = output.err.size();
    if (end > start) inspection.Diagnostics.push_back(output.err.substr(start, end - start));
    start = end + 1;
  }
  return inspection;
}

// ---- Request ----

base::Result<std::string> NewOperationID() {
  uint8_t b[16];
  RETURN_IF_ERROR(base::RandomFill(b, sizeof b));
  // Bytes 6 and 8 carry the version and variant of a random UUID (version 4): 0xab becomes 0x4b in
  // the first and 0xff becomes 0xbf in the second. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Each call draws a new nonce and reads the clock, so building twice from the same input does not
// give the same digest. A caller that needs the digest later must keep the returned payload and
// not build it again.
base::Result<protocol::OperationRequestPayload> BuildRequest(const UpdateRequest& update) {
  protocol::OperationRequestPayload r;
  r.SchemaVersion = protocol::Version;
  if (update.OperationID.empty()) {
    ASSIGN_OR_RETURN(r.OperationID, NewOperationID());
  } else {
    r.OperationID = update.OperationID;
  }
  r.CreatedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  r.Product = {update.Product, update.Edition};
  r.TargetSystem = {std::string(protocol::PlatformMacOS), std::string(protocol::ArchitectureUniversal)};
  r.Target = {update.TargetVersion, std::string(protocol::InstallerKindPkg), update.TargetManifest,
              update.TargetInstaller};
  r.Rollback = {update.RollbackVersion, std::string(protocol::InstallerKindPkg), update.RollbackManifest,
                update.RollbackInstaller};
  r.Installation.Kind = std::string(protocol::InstallationKindMacOS);
  r.Installation.BundleIdentifier = update.BundleIdentifier;
  r.Installation.ExecutableName = update.ExecutableName;
  r.SourceApplication = update.Source;
  r.CoordinatorSHA256 = update.CoordinatorSHA256;
  auto nonce = base::Random32();
  if (!nonce.ok()) return nonce.error();
  r.HealthNonce = base::HexEncode(std::string_view(reinterpret_cast<const char*>(nonce->data()), nonce->size()));
  r.HealthCheckTimeout = update.HealthCheckTimeoutMs;
  if (!protocol::ParseOperationRequestPayload(protocol::EncodeOperationRequestPayload(r)).ok()) {
    return ErrInvalidInput();
  }
  return r;
}

// ---- Operation directory ----

base::Result<PreparedOperation> PrepareOperation(const std::string& userDataPath,
                                                 const protocol::OperationRequestPayload& request,
                                                 const PrepareOptions& options) {
  if (!absolute(userDataPath)) return ErrInvalidInput();
  const std::string bytes = protocol::EncodeOperationRequestPayload(request);
  if (!protocol::ParseOperationRequestPayload(bytes).ok()) return ErrInvalidInput();

  PreparedOperation op;
  op.UserDataPath = base::CleanPath(userDataPath);
  op.OperationID = request.OperationID;
  // Taken over the same bytes that are written to request.json below. ReadLaunchRequest hashes
  // that file and compares, so the digest and the file must come from one encoding.
  op.RequestDigest = base::Sha256Hex(bytes);
  op.Request = request;
  op.Directory = OperationDirectory(op.UserDataPath, op.OperationID);

  protocol::OperationStateDocument state;
  state.SchemaVersion = protocol::Version;
  state.OperationID = op.OperationID;
  state.RequestDigest = op.RequestDigest;
  state.Sequence = 0;
  state.Phase = std::string(protocol::PhasePrepareToQuit);
  state.UpdatedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string state_bytes = protocol::EncodeOperationStateDocument(state);
  if (!protocol::ParseOperationStateDocument(state_bytes).ok()) return ErrInvalidInput();

  const std::string operations = base::JoinPath(op.UserDataPath, "updater/operations");
  RETURN_IF_ERROR(ensureDirectory(base::JoinPath(op.UserDataPath, "updater")));
  RETURN_IF_ERROR(ensureDirectory(operations));
  // mkdir is the claim on the operation id: of two calls with the same id one succeeds and the
  // other gets EEXIST. The undo below is set up only afterwards, so a directory that already
  // existed is left alone.
  if (::mkdir(op.Directory.c_str(), kDirectoryMode) != 0) {
    if (errno == EEXIST) return base::Wrap(op.Directory, ErrOperationExists());
    return base::PathErr("mkdir", op.Directory, errno);
  }
  std::vector<std::string> created;
  // Runs on each failure from here until Dismiss. The files go in reverse order, then the
  // directory; rmdir removes only an empty directory, so a file not listed in created would keep
  // it.
  base::ScopeGuard undo([&] {
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::unlink(it->c_str());
    ::rmdir(op.Directory.c_str());
  });
  if (::chmod(op.Directory.c_str(), kDirectoryMode) != 0) return base::PathErr("chmod", op.Directory, errno);

  std::vector<std::pair<std::string, std::string>> files = {
      {"request.json", bytes}, {"state.json", state_bytes}, {"operation.lock", ""}};
  if (options.Journal) files.emplace_back("journal.jsonl", "");
  for (const auto& [name, content] : files) {
    const std::string path = base::JoinPath(op.Directory, name);
    base::Error err = createFile(path, content);
    // createFile can fail after the file exists, for example in the write or the flush; access
    // finds it so that the undo removes it too.
    if (!err || ::access(path.c_str(), F_OK) == 0) created.push_back(path);
    if (err) return err;
  }
  // First the names inside the operation directory are flushed, then the directory's own name in
  // its parent. The undo is dismissed only after both, so a failed flush takes the operation back.
  RETURN_IF_ERROR(syncPath(op.Directory));
  RETURN_IF_ERROR(syncPath(operations));
  undo.Dismiss();
  return op;
}

// ---- Outcome ----

base::Result<std::optional<protocol::OperationResultDocument>> ReadResult(const std::string& userDataPath,
                                                                          const std::string& operationId,
                                                                          const std::string& requestDigest) {
  operation::FileCalls& calls = operation::SystemFileCalls();
  ASSIGN_OR_RETURN(std::string dir, operation::operationDirectory(calls, userDataPath, {operationId, requestDigest}));
  const std::string path = base::JoinPath(dir, "result.json");
  struct stat st {};
  // A missing result is an empty value and not an error, since the operation may still be running;
  // looking first keeps that case apart from a failed read.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<protocol::OperationResultDocument>();
    return base::PathErr("lstat", path, errno);
  }
  ASSIGN_OR_RETURN(std::string bytes, operation::readBoundedFile(calls, path, protocol::ResultMaxBytes));
  ASSIGN_OR_RETURN(protocol::OperationResultDocument result, protocol::ParseOperationResultDocument(bytes));
  if (result.OperationID != operationId || result.RequestDigest != requestDigest) {
    return operation::ErrRequestSubstitution();
  }
  return std::optional<protocol::OperationResultDocument>(std::move(result));
}

namespace {

struct inspectionDocument {
  std::string Status;
  std::string CoordinatorSHA256;
  // Kept as raw text so that ParseOperationStateDocument can apply its own rules to it; absent for
  // a completed operation.
  std::optional<strictjson::RawValue> State;
};
constexpr auto JSONFields(const inspectionDocument*) {
  using strictjson::Field;
  return strictjson::Fields(Field("status", &inspectionDocument::Status),
                            Field("coordinatorSha256", &inspectionDocument::CoordinatorSHA256),
                            Field("state", &inspectionDocument::State));
}

}  // namespace

base::Result<OperationInspection> InspectOperation(const base::Context& ctx, const std::string& coordinatorPath,
                                                   const std::string& userDataPath, const std::string& operationId,
                                                   const std::string& requestDigest) {
  ASSIGN_OR_RETURN(commandOutput output,
                   runCommand(ctx, {coordinatorPath, "inspect-operation", userDataPath, operationId, requestDigest},
                              kCommandOutputLimit, kCommandErrorLimit));
  if (output.exitCode != 0) return commandFailure(output);
  ASSIGN_OR_RETURN(std::string line, singleLine(output.out));
  inspectionDocument doc;
  if (strictjson::Decode(line, &doc, strictjson::DefaultMaximumDepth)) return ErrCoordinatorOutputInvalid();
  OperationInspection inspection{doc.Status, doc.CoordinatorSHA256, std::nullopt};
  const bool completed = doc.Status == "COMPLETED";
  if (!completed && doc.Status != "LIVE" && doc.Status != "RESUMABLE") return ErrCoordinatorOutputInvalid();
  // A completed operation must have neither state nor coordinator digest, a live or resumable one
  // must have both. LIVE without a state gives false != true in the first comparison and is
  // refused.
  if (completed != !doc.State.has_value() || completed != doc.CoordinatorSHA256.empty()) {
    return ErrCoordinatorOutputInvalid();
  }
  if (doc.State) {
    auto state = protocol::ParseOperationStateDocument(doc.State->Text);
    if (!state.ok() || state->OperationID != operationId || state->RequestDigest != requestDigest) {
      return ErrCoordinatorOutputInvalid();
    }
    inspection.State = std::move(state).value();
  }
  return inspection;
}

// ---- Relaunch ----

base::Result<std::optional<HealthLaunch>> ParseHealthArguments(const std::vector<std::string>& args) {
  std::optional<std::string> values[3];
  const std::string_view prefixes[3] = {healthEndpointArgument, operationIdArgument, requestDigestArgument};
  // Arguments that match no prefix are passed over. A second one with the same prefix is an error,
  // so which of two values counts is never left open.
  for (const std::string& arg : args) {
    for (int i = 0; i < 3; ++i) {
      if (arg.compare(0, prefixes[i].size(), prefixes[i]) != 0) continue;
      if (values[i]) return ErrHealthArgumentsInvalid();
      values[i] = arg.substr(prefixes[i].size());
    }
  }
  // No health argument at all is an ordinary launch and gives an empty value; one or two of the
  // three is an error.
  if (!values[0] && !values[1] && !values[2]) return std::optional<HealthLaunch>();
  // The endpoint must already be in clean form: /a/../b is refused because CleanPath makes /b of
  // it.
  if (!values[0] || !values[1] || !values[2] || !absolute(*values[0]) ||
      base::CleanPath(*values[0]) != *values[0] || !protocol::IsValidOperationID(*values[1]) ||
      !protocol::IsValidSHA256(*values[2])) {
    return ErrHealthArgumentsInvalid();
  }
  HealthLaunch launch{*values[0], *values[1], *values[2]};
  if (!derivedEndpoint(launch)) return ErrHealthArgumentsInvalid();
  return std::optional<HealthLaunch>(std::move(launch));
}

base::Result<protocol::OperationRequestPayload> ReadLaunchRequest(const std::string& userDataPath,
                                                                  const HealthLaunch& launch) {
  operation::FileCalls& calls = operation::SystemFileCalls();
  ASSIGN_OR_RETURN(std::string dir,
                   operation::operationDirectory(calls, userDataPath, {launch.OperationID, launch.RequestDigest}));
  ASSIGN_OR_RETURN(std::string bytes,
                   operation::readBoundedFile(calls, base::JoinPath(dir, "request.json"), protocol::RequestMaxBytes));
  // Compared before parsing, so the parser sees only the bytes the digest stands for. The id
  // inside the request can be checked only after that.
  if (base::Sha256Hex(bytes) != launch.RequestDigest) return operation::ErrRequestSubstitution();
  ASSIGN_OR_RETURN(protocol::OperationRequestPayload request, protocol::ParseOperationRequestPayload(bytes));
  if (request.OperationID != launch.OperationID) return operation::ErrRequestSubstitution();
  return request;
}

// Sends one progress report about this process and waits for the answer, possibly over several
// attempts while the endpoint is gone. PROGRESS is a valid answer here, unlike in
// AcknowledgeHealth. The sequence number is sent as given, so advancing it is up to the caller.
base::Result<HealthAnswer> ReportHealthProgress(const base::Context& ctx, const HealthLaunch& launch,
                                                const protocol::OperationRequestPayload& request,
                                                std::string_view runningVersion, int64_t sequence) {
  protocol::HealthProgress progress;
  progress.SchemaVersion = protocol::Version;
  progress.Kind = std::string(protocol::HealthProgressKindProgress);
  progress.OperationID = launch.OperationID;
  progress.RequestDigest = launch.RequestDigest;
  progress.HealthNonce = request.HealthNonce;
  progress.RunningVersion = std::string(runningVersion);
  ASSIGN_OR_RETURN(progress.Process, process::Capture(::getpid()));
  progress.Sequence = sequence;
  if (!protocol::IsValidHealthProgress(progress)) return ErrInvalidInput();
  ASSIGN_OR_RETURN(protocol::HealthResponseDocument response,
                   deliverOwnFrame(ctx, launch, protocol::EncodeHealthProgress(progress)));
  return answerOf(response);
}

base::Result<HealthAnswer> AcknowledgeHealth(const base::Context& ctx, const HealthLaunch& launch,
                                             const protocol::OperationRequestPayload& request,
                                             std::string_view runningVersion) {
  protocol::HealthAcknowledgement ack;
  ack.SchemaVersion = protocol::Version;
  ack.OperationID = launch.OperationID;
  ack.HealthNonce = request.HealthNonce;
  ack.RunningVersion = std::string(runningVersion);
  ASSIGN_OR_RETURN(ack.Process, process::Capture(::getpid()));
  if (!protocol::IsValidHealthAcknowledgement(ack)) return ErrInvalidInput();
  ASSIGN_OR_RETURN(protocol::HealthResponseDocument response,
                   deliverOwnFrame(ctx, launch, protocol::EncodeHealthAcknowledgement(ack)));
  ASSIGN_OR_RETURN(HealthAnswer answer, answerOf(response));
  // A held acknowledgement is answered ACCEPTED or REJECTED, never PROGRESS.
  if (answer == HealthAnswer::Progress) return ErrInvalidHealthResponse();
  return answer;
}

std::string_view HealthAnswerName(HealthAnswer answer) {
  // No default case, so that a compiler with switch warnings on can point out an enumerator added
  // later; the empty text after the switch serves a value outside the enumeration.
  switch (answer) {
    case HealthAnswer::Accepted:
      return protocol::HealthResponseStatusAccepted;
    case HealthAnswer::Rejected:
      return protocol::HealthResponseStatusRejected;
    case HealthAnswer::Progress:
      return protocol::HealthResponseStatusProgress;
  }
  return "";
}

}  // namespace appupdate
