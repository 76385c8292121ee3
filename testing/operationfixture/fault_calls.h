// Test support: FileCalls that fail exactly one step of a temporary-file write (once), so tests
// can check what every failure leaves on disk, and that count the directory flushes done.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>

#include "operation/filecalls.h"

namespace operationfixture {

// Several of these share one FaultCalls override: Open serves CreateTemp and OpenDirectory, while
// Sync and Close each serve a temporary-file step and a directory step. The open flags, or the set
// that holds the descriptor, tell them apart.
enum class FaultStep {
  CreateTemp,
  ChmodTemp,
  WriteTemp,
  SyncTemp,
  CloseTemp,
  Rename,
  Link,
  RemoveTemp,
  OpenDirectory,
  SyncDirectory,
  CloseDirectory,
};

inline const char* FaultStepName(FaultStep s) {
  switch (s) {
    case FaultStep::CreateTemp: return "create temp";
    case FaultStep::ChmodTemp: return "chmod temp";
    case FaultStep::WriteTemp: return "write temp";
    case FaultStep::SyncTemp: return "sync temp";
    case FaultStep::CloseTemp: return "close temp";
    case FaultStep::Rename: return "rename";
    case FaultStep::Link: return "link";
    case FaultStep::RemoveTemp: return "remove temp";
    case FaultStep::OpenDirectory: return "open directory";
    case FaultStep::SyncDirectory: return "sync directory";
    case FaultStep::CloseDirectory: return "close directory";
  }
  return "?";
}

// Open sorts new descriptors into a temporary-file set and a directory set, and the overrides that
// take a descriptor look it up there, so calls on other descriptors go straight through. A step
// chosen to fail returns -1 with errno set and skips the real call, except in Close. With an empty
// step nothing is made to fail and the object only counts directory flushes.
class FaultCalls : public operation::FileCalls {
 public:
  explicit FaultCalls(std::optional<FaultStep> step, int error = EIO) : step_(step), error_(error) {}

  bool fired() const { return fired_; }
  // Successful flushes of a directory so far.
  int directorySyncs() const { return directory_syncs_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    // Exclusive creation and the suffix must both hold: "state.json.tmp" opened with O_EXCL counts
    // as temporary, while reopening it without that flag does not.
    const bool temp = (flags & O_EXCL) && path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0;
    const bool dir = (flags & O_DIRECTORY) != 0;
    if ((temp && Fire(FaultStep::CreateTemp)) || (dir && Fire(FaultStep::OpenDirectory))) return -1;
    int fd = operation::FileCalls::Open(path, flags, mode);
    if (fd >= 0 && temp) temp_fds_.insert(fd);
    if (fd >= 0 && dir) dir_fds_.insert(fd);
    return fd;
  }
  int Fchmod(int fd, mode_t mode) override {
    if (temp_fds_.count(fd) && Fire(FaultStep::ChmodTemp)) return -1;
    return operation::FileCalls::Fchmod(fd, mode);
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (temp_fds_.count(fd) && Fire(FaultStep::WriteTemp)) return -1;
    return operation::FileCalls::Write(fd, buf, n);
  }
  int Sync(int fd) override {
    if ((temp_fds_.count(fd) && Fire(FaultStep::SyncTemp)) || (dir_fds_.count(fd) && Fire(FaultStep::SyncDirectory)))
      return -1;
    int r = operation::FileCalls::Sync(fd);
    if (r == 0 && dir_fds_.count(fd)) ++directory_syncs_;
    return r;
  }
  int Close(int fd) override {
    // Forget the number before closing. The system may give the same number to the next open, and
    // a stale entry would make an unrelated file look like a temporary file or a directory.
    const bool temp = temp_fds_.erase(fd) > 0;
    const bool dir = dir_fds_.erase(fd) > 0;
    int r = operation::FileCalls::Close(fd);  // the descriptor is released either way
    if ((temp && Fire(FaultStep::CloseTemp)) || (dir && Fire(FaultStep::CloseDirectory))) return -1;
    return r;
  }
  int Rename(const std::string& from, const std::string& to) override {
    // No path is checked here or in Link, so the fault hits the first such call whatever it names.
    if (Fire(FaultStep::Rename)) return -1;
    return operation::FileCalls::Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    if (Fire(FaultStep::Link)) return -1;
    return operation::FileCalls::Link(from, to);
  }
  int Unlink(const std::string& path) override {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0 && Fire(FaultStep::RemoveTemp)) return -1;
    return operation::FileCalls::Unlink(path);
  }

 private:
  // Answers true at most once per object. Callers check the kind of descriptor or path before
  // calling, because a call with the chosen step uses up the single fault.
  bool Fire(FaultStep s) {
    if (fired_ || !step_ || *step_ != s) return false;
    fired_ = true;
    errno = error_;
    return true;
  }

  std::optional<FaultStep> step_;
  int error_;
  bool fired_ = false;
  int directory_syncs_ = 0;
  std::set<int> temp_fds_;
  std::set<int> dir_fds_;
};

}  // namespace operationfixture
