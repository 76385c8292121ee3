/*
 * Forwards each file operation to its system call, repeating it when a signal interrupts it, and
 * leaves errno for the caller to read. Sync and Close depart from that pattern, for the reasons
 * given there. The class holds no data, so one shared object serves every user of the real calls.
 */
#include "operation/filecalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "native/fenra_native.h"

namespace operation {

int FileCalls::Lstat(const std::string& path, struct stat* st) {
  return base::RetryEintr([&] { return ::lstat(path.c_str(), st); });
}

int FileCalls::Open(const std::string& path, int flags, mode_t mode) {
  return base::RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

int FileCalls::Fstat(int fd, struct stat* st) {
  return base::RetryEintr([&] { return ::fstat(fd, st); });
}

ssize_t FileCalls::Read(int fd, void* buf, size_t n) {
  return base::RetryEintr([&] { return ::read(fd, buf, n); });
}

ssize_t FileCalls::Pread(int fd, void* buf, size_t n, off_t offset) {
  return base::RetryEintr([&] { return ::pread(fd, buf, n, offset); });
}

// A short count is handed back as it is; writing the rest is up to the caller.
ssize_t FileCalls::Write(int fd, const void* buf, size_t n) {
  return base::RetryEintr([&] { return ::write(fd, buf, n); });
}

int FileCalls::Fchmod(int fd, mode_t mode) {
  return base::RetryEintr([&] { return ::fchmod(fd, mode); });
}

int FileCalls::Sync(int fd) {
  // FenraFullSync returns the error number itself, so it is moved into errno to give the -1 shape
  // of the other calls.
  int e = FenraFullSync(fd);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

int FileCalls::Close(int fd) {
  // Not retried: after EINTR the descriptor is already released.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return -1;
}

int FileCalls::Rename(const std::string& from, const std::string& to) {
  return base::RetryEintr([&] { return ::rename(from.c_str(), to.c_str()); });
}

int FileCalls::Link(const std::string& from, const std::string& to) {
  return base::RetryEintr([&] { return ::link(from.c_str(), to.c_str()); });
}

int FileCalls::Unlink(const std::string& path) {
  return base::RetryEintr([&] { return ::unlink(path.c_str()); });
}

int FileCalls::Flock(int fd, int operation) {
  return base::RetryEintr([&] { return ::flock(fd, operation); });
}

FileCalls& SystemFileCalls() {
  // Created on first use and shared from then on; the caller must not delete it.
  static FileCalls calls;
  return calls;
}

}  // namespace operation
