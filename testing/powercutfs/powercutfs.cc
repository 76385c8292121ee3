/*
 * Runs the powercut-fs program as a child process and takes it through mounts and simulated power
 * cuts. The child's standard output is a pipe: a line on it means mounted, end of file means the
 * child has ended. Sync and Cut both unmount, wait for the child to write its results, make one
 * tree and its inode list the input of the next start, and start again on the same mount point.
 * Failures come back as text, empty on success.
 */
#include "powercutfs/powercutfs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace powercutfs {

namespace {

// Bound of the model's start and end (it mounts, or writes a tree of a few megabytes).
constexpr std::chrono::seconds kBound(60);

// Reads fd until end of file or the deadline; false on the deadline.
bool readUntilEnd(int fd, std::string& text, std::chrono::steady_clock::time_point deadline, bool stopAtLine) {
  char buf[256];
  while (!(stopAtLine && text.find('\n') != std::string::npos)) {
    // Recomputed on each pass, so interrupted or partial reads do not extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as the end too, so callers judge by the text or the exit status.
    if (n <= 0) return true;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void removeIfPresent(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

StrictMount::~StrictMount() {
  if (pid_ > 0) (void)stop();
}

std::string StrictMount::Mount(const std::string& dir) {
  if (::geteuid() != 0) return "mounting the strict power-cut model needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  state_ = dir + "/powercut";
  mount_ = dir + "/mnt";
  // An existing directory is an error, so a second Mount on the same dir fails here.
  if (::mkdir(state_.c_str(), 0700) != 0 || ::mkdir((state_ + "/live").c_str(), 0755) != 0 ||
      ::mkdir(mount_.c_str(), 0755) != 0) {
    return std::string("mkdir: ") + std::strerror(errno);
  }
  return start();
}

std::string StrictMount::start() {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child except for the copy on descriptor 1. The
  // parent closes its write end after the spawn, or end of file would never come.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<std::string> words = {program_, state_, mount_};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return "cannot start " + program_ + ": " + std::strerror(rc);
  }
  pid_ = pid;
  out_ = pipeFds[0];
  std::string said;
  // A child that exits early also makes the read succeed, with other text or none, hence the
  // comparison.
  if (!readUntilEnd(out_, said, std::chrono::steady_clock::now() + kBound, true) || said != "ready\n") {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    pid_ = -1;
    out_ = -1;
    (void)::umount2(mount_.c_str(), MNT_DETACH);
    return "powercut-fs did not mount: " + said;
  }
  return "";
}

std::string StrictMount::stop() {
  if (pid_ < 0) return "not mounted";
  std::string why;
  // Fails with EBUSY while a file under the mount is open; the error is kept even though the mount
  // is then detached.
  if (::umount2(mount_.c_str(), 0) != 0) {
    why = std::string("umount: ") + std::strerror(errno);
    (void)::umount2(mount_.c_str(), MNT_DETACH);
  }
  std::string rest;
  if (!readUntilEnd(out_, rest, std::chrono::steady_clock::now() + kBound, false)) {
    ::kill(pid_, SIGKILL);
    why += " powercut-fs did not end";
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(out_);
  pid_ = -1;
  out_ = -1;
  // The message shows the raw wait status: exit code 71 appears as 18176 (71 * 256).
  if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    why = "powercut-fs could not write the durable tree (status " + std::to_string(status) + ")";
  }
  return why;
}

// The tree the model starts on again, and the numbers its files keep (see powercut_fs.cc).
std::string StrictMount::Sync() {
  std::string why = stop();
  // The model refuses to start while grave/, shadow/ or durable/ exist. live/ stays, so everything
  // in it counts as durable from the next start.
  for (const char* d : {"/grave", "/shadow", "/durable", "/durable.inodes"}) removeIfPresent(state_ + d);
  if (why.empty() && ::rename((state_ + "/live.inodes").c_str(), (state_ + "/inodes").c_str()) != 0) {
    why = std::string("rename live.inodes: ") + std::strerror(errno);
  }
  return why.empty() ? start() : why;
}

std::string StrictMount::Cut() {
  std::string why = stop();
  if (!why.empty()) return why;
  // live/ has to go first, since a rename cannot replace a directory that has entries.
  for (const char* d : {"/live", "/grave", "/shadow", "/live.inodes"}) removeIfPresent(state_ + d);
  if (::rename((state_ + "/durable").c_str(), (state_ + "/live").c_str()) != 0 ||
      ::rename((state_ + "/durable.inodes").c_str(), (state_ + "/inodes").c_str()) != 0) {
    return std::string("rename durable: ") + std::strerror(errno);
  }
  return start();
}

}  // namespace powercutfs
