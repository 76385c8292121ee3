/*
 * Inspects, reads, replaces, publishes, appends to and locks files through FileCalls.
 * openRegularFile is the gate to files that already exist: readBoundedFile and appendJournalLine
 * go through it, and openOrCreateAppendFile does when the name is taken. writeAtomicFile and
 * writeImmutableFile share writeTemp, differ in how the finished file gets its final name, and end
 * with syncDirectory. An ownedFile carries the descriptor through these steps, so an early return
 * closes it. Data must be flushed before it gets its name, and the directory after, or a crash
 * could leave a name without its content.
 */
#include "operation/files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "operation/streamio.h"

namespace operation {

const base::Error& errNotOwnedFile() {
  static const base::Error err = base::NewError("updater operation path is not an owned file");
  return err;
}

const base::Error& errFileChanged() {
  static const base::Error err = base::NewError("updater operation file changed while opening");
  return err;
}

const base::Error& errDocumentSize() {
  static const base::Error err = base::NewError("updater operation document size is invalid");
  return err;
}

const base::Error& errDocumentChanged() {
  static const base::Error err = base::NewError("updater operation document changed while reading");
  return err;
}

const base::Error& errDiagnosticNotOwned() {
  static const base::Error err = base::NewError("updater diagnostic path is not an owned file");
  return err;
}

// The close result is dropped because destructors and move assignment have no way to report it;
// use Close when a failure matters. Setting fd_ to -1 makes a second Drop do nothing.
void ownedFile::Drop() {
  if (fd_ >= 0 && calls_ != nullptr) calls_->Close(fd_);
  fd_ = -1;
}

// Ownership is given up before the call, so the destructor cannot close the same descriptor number
// again, even when this close fails. An empty or already closed object reports success.
base::Error ownedFile::Close(const std::string& path) {
  if (fd_ < 0) return base::Error();
  int fd = Release();
  if (calls_->Close(fd) != 0) return base::PathErr("close", path, errno);
  return base::Error();
}

namespace {

// Inode numbers are unique only within one file system, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Exclusive creation of dir/<prefix><random>.tmp with mode 0600.
base::Result<std::pair<ownedFile, std::string>> createTemp(FileCalls& calls, const std::string& dir,
                                                            std::string_view prefix) {
  // Only a name collision is worth another attempt with fresh random bytes; any other open error
  // ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[12];
    if (base::Error err = base::RandomFill(random, sizeof random)) return err;
    std::string path = base::JoinPath(dir, std::string(prefix) +
                                               base::HexEncode(std::string_view(reinterpret_cast<char*>(random),
                                                                                sizeof random)) +
                                               ".tmp");
    int fd = calls.Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(ownedFile(&calls, fd), std::move(path));
    if (errno != EEXIST) return base::PathErr("open", path, errno);
  }
  // No single path is to blame after 100 collisions, so the error names the pattern instead.
  return base::PathErr("open", base::JoinPath(dir, std::string(prefix) + "*.tmp"), EEXIST);
}

// Creates the temporary file and leaves it written, flushed and closed. On failure the
// temporary name is already removed.
base::Result<std::string> writeTemp(FileCalls& calls, const std::string& dir, std::string_view prefix,
                                    std::string_view data) {
  ASSIGN_OR_RETURN(auto created, createTemp(calls, dir, prefix));
  ownedFile file = std::move(created.first);
  std::string path = std::move(created.second);
  // Armed as soon as the file exists, so each early return below removes it. The guard is declared
  // after file and therefore runs first, possibly while the descriptor is still open, which POSIX
  // allows.
  base::ScopeGuard remove([&] { calls.Unlink(path); });

  // The mode given to open is reduced by the process umask; fchmod sets exactly 0600.
  if (calls.Fchmod(file.get(), 0600) != 0) return base::PathErr("chmod", path, errno);
  callsWriter writer(calls, file.get(), path);
  base::Error write_err = streamio::WriteAll(&writer, data);
  // The flush is skipped after a failed write, but the close below still runs, so its error is
  // joined to the first one.
  if (!write_err && calls.Sync(file.get()) != 0) write_err = base::PathErr("sync", path, errno);
  base::Error close_err = file.Close(path);
  if (base::Error err = base::Join({write_err, close_err})) return err;
  remove.Dismiss();
  return path;
}

}  // namespace

base::Result<size_t> callsWriter::Write(const char* buf, size_t len) {
  // A short count is passed on as it is; continuing with the rest is left to streamio::WriteAll.
  ssize_t n = calls_.Write(fd_, buf, len);
  if (n < 0) return base::PathErr("write", path_, errno);
  return static_cast<size_t>(n);
}

base::Result<openedFile> openRegularFile(FileCalls& calls, const std::string& path, int flags) {
  struct stat inspected = {};
  if (calls.Lstat(path, &inspected) != 0) return base::PathErr("lstat", path, errno);
  if (!S_ISREG(inspected.st_mode)) return errNotOwnedFile();
  // A symbolic link swapped in after the inspection is refused by O_NOFOLLOW (ELOOP), and
  // O_NONBLOCK keeps a FIFO swapped in from blocking the open; both count as a changed file.
  int fd = calls.Open(path, flags | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ELOOP) return errFileChanged();
    return base::PathErr("open", path, errno);
  }
  // The descriptor gets its owner before Fstat, so both failure returns below close it.
  openedFile opened{ownedFile(&calls, fd), {}};
  if (calls.Fstat(fd, &opened.info) != 0) return base::PathErr("stat", path, errno);
  // Fstat describes what was really opened. Another regular file renamed onto the path passes the
  // type check and is caught only by its different identity.
  if (!S_ISREG(opened.info.st_mode) || !sameFile(opened.info, inspected)) return errFileChanged();
  return opened;
}

base::Result<std::string> readBoundedFile(FileCalls& calls, const std::string& path, int64_t limit) {
  ASSIGN_OR_RETURN(openedFile opened, openRegularFile(calls, path, O_RDONLY));
  const int64_t size = opened.info.st_size;
  if (size <= 0 || size > limit) return errDocumentSize();
  // The extra byte makes growth past the limit visible. With limit 16, a file of 16 bytes that
  // grows to 20 fills all 17 bytes, and 17 differs from the recorded 16.
  std::string data(static_cast<size_t>(limit) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = calls.Read(opened.file.get(), data.data() + got, data.size() - got);
    if (n < 0) return base::PathErr("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Catches shrinking as well as growth: the loop stops early at end of file and got falls below
  // size.
  if (static_cast<int64_t>(got) != size) return errDocumentChanged();
  data.resize(got);
  return data;
}

base::Error syncDirectory(FileCalls& calls, const std::string& dir) {
  int fd = calls.Open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return base::PathErr("open", dir, errno);
  ownedFile file(&calls, fd);
  base::Error sync_err;
  // errno is turned into an error here because the close below may overwrite it.
  if (calls.Sync(fd) != 0) sync_err = base::PathErr("sync", dir, errno);
  return base::Join({sync_err, file.Close(dir)});
}

base::Error writeAtomicFile(FileCalls& calls, const std::string& dir, const std::string& name,
                            std::string_view tmp_prefix, std::string_view data) {
  ASSIGN_OR_RETURN(std::string tmp, writeTemp(calls, dir, tmp_prefix, data));
  // After a successful rename the temporary name no longer exists and this finds nothing.
  base::ScopeGuard remove([&] { calls.Unlink(tmp); });
  const std::string target = base::JoinPath(dir, name);
  if (calls.Rename(tmp, target) != 0) return base::LinkErr("rename", tmp, target, errno);
  return syncDirectory(calls, dir);
}

base::Error writeImmutableFile(FileCalls& calls, const std::string& dir, const std::string& name,
                               std::string_view tmp_prefix, std::string_view data) {
  ASSIGN_OR_RETURN(std::string tmp, writeTemp(calls, dir, tmp_prefix, data));
  base::ScopeGuard remove([&] { calls.Unlink(tmp); });
  const std::string target = base::JoinPath(dir, name);
  // A hard link fails with EEXIST on a taken name, where a rename would silently replace it.
  if (calls.Link(tmp, target) != 0) return base::LinkErr("link", tmp, target, errno);
  // From here the final name exists. The removal is done by hand because, unlike the guard, it has
  // to report a failure.
  remove.Dismiss();
  if (calls.Unlink(tmp) != 0) {
    // The second attempt may change errno, so the first error is kept; it is returned even if that
    // attempt succeeds.
    int e = errno;
    calls.Unlink(tmp);
    return base::PathErr("remove", tmp, e);
  }
  return syncDirectory(calls, dir);
}

void appendJournalLine(FileCalls& calls, const std::string& path, std::string_view data) {
  // Read access is needed for the Pread of the last byte, and O_APPEND puts the write at the
  // current end of the file.
  auto opened = openRegularFile(calls, path, O_RDWR | O_APPEND);
  if (!opened.ok()) return;
  const int fd = opened->file.get();
  std::string line;
  // Room for a possible leading newline and the closing one.
  line.reserve(data.size() + 2);
  if (opened->info.st_size > 0) {
    char last = 0;
    // If the last byte cannot be read, nothing is appended, since the new line might run into an
    // unterminated one.
    if (calls.Pread(fd, &last, 1, opened->info.st_size - 1) != 1) return;
    if (last != '\n') line.push_back('\n');
  }
  line.append(data);
  line.push_back('\n');
  callsWriter writer(calls, fd, path);
  if (!streamio::WriteAll(&writer, line)) calls.Sync(fd);
}

base::Result<ownedFile> openOrCreateAppendFile(FileCalls& calls, const std::string& path) {
  // O_CREAT with O_EXCL also fails with EEXIST on a symbolic link, even a dangling one. Links
  // therefore reach openRegularFile, which refuses them, and nothing is created at their target.
  int fd = calls.Open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno != EEXIST) return base::PathErr("open", path, errno);
    ASSIGN_OR_RETURN(openedFile existing, openRegularFile(calls, path, O_WRONLY | O_APPEND));
    return std::move(existing.file);
  }
  ownedFile file(&calls, fd);
  struct stat info = {};
  if (calls.Fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // Assigning an empty ownedFile closes the descriptor before the name is removed.
    file = ownedFile();
    calls.Unlink(path);
    return errDiagnosticNotOwned();
  }
  return file;
}

base::Error lockExclusive(FileCalls& calls, int fd) {
  // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting. The bare errno lets the
  // caller tell that case from other failures.
  if (calls.Flock(fd, LOCK_EX | LOCK_NB) != 0) return base::Errno(errno);
  return base::Error();
}

base::Error unlock(FileCalls& calls, int fd) {
  if (calls.Flock(fd, LOCK_UN) != 0) return base::SyscallErr("flock", errno);
  return base::Error();
}

}  // namespace operation
