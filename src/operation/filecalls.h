// The file-system calls of the operation store, behind one small seam so that tests can make any
// single step fail. Each call has POSIX shape: -1 (or a negative count) with errno set on failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace operation {

class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int Lstat(const std::string& path, struct stat* st);
  // Always adds O_CLOEXEC.
  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual int Fstat(int fd, struct stat* st);
  virtual ssize_t Read(int fd, void* buf, size_t n);
  virtual ssize_t Pread(int fd, void* buf, size_t n, off_t offset);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual int Fchmod(int fd, mode_t mode);
  // Flush to stable storage (the platform's full flush).
  virtual int Sync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
  // Never replaces an existing name.
  virtual int Link(const std::string& from, const std::string& to);
  virtual int Unlink(const std::string& path);
  virtual int Flock(int fd, int operation);
};

// The real calls; restartable ones retry EINTR.
FileCalls& SystemFileCalls();

}  // namespace operation
