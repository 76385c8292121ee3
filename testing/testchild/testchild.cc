/*
 * Forks real processes for tests and makes their start and end observable without sleeping. Spawn
 * learns through a close-on-exec pipe whether the exec worked, then hands the process to a Child,
 * whose pid_ turns to -1 once it is reaped or moved away. ConnectedPeer forks without an exec and
 * keeps its child blocked on a pipe until End closes the other end; Reap comes after that, since
 * it would otherwise wait for a child nobody released.
 */
#include "testchild/testchild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "base/fd.h"

namespace testchild {

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far must go before its pid is overwritten, or nothing would reap it.
    if (pid_ > 0) KillAndReap();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) KillAndReap();
}

void Child::AwaitZombie() const {
  if (pid_ <= 0) return;
  siginfo_t info{};
  // WNOWAIT leaves the exit status in place, so a later Reap can still collect it.
  base::RetryEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
}

int Child::Reap() {
  int status = 0;
  if (pid_ <= 0) return status;
  base::RetryEintr([&] { return ::waitpid(pid_, &status, 0); });
  // Once reaped, the id may be given to another process; -1 keeps the destructor from killing that
  // one.
  pid_ = -1;
  return status;
}

void Child::KillAndReap() {
  if (pid_ <= 0) return;  // never kill(-1)
  ::kill(pid_, SIGKILL);
  (void)Reap();
}

void BecomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void KillAndReapPid(pid_t pid) {
  if (pid <= 0) return;  // never kill(-1) or a process group
  ::kill(pid, SIGKILL);
  int status = 0;
  base::RetryEintr([&] { return ::waitpid(pid, &status, 0); });
}

base::Result<Child> Spawn(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return base::SyscallErr("execv", EINVAL);
  std::vector<char*> args;
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers borrow from argv.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SyscallErr("pipe2", errno);
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return base::SyscallErr("fork", errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int err = 0;
    if (options.stdin_fd >= 0 && ::dup2(options.stdin_fd, 0) < 0) err = errno;
    if (!err && options.stdout_fd >= 0 && ::dup2(options.stdout_fd, 1) < 0) err = errno;
    if (!err && options.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
    // The group changes first: after giving up a privileged user id the child could no longer
    // change it.
    if (!err && options.gid && ::setresgid(*options.gid, *options.gid, *options.gid) != 0) err = errno;
    if (!err && options.uid && ::setresuid(*options.uid, *options.uid, *options.uid) != 0) err = errno;
    if (!err) {
      ::execv(args[0], args.data());
      err = errno;
    }
    ssize_t ignored = ::write(fds[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // While the parent held its own write end, the read below would never see end of stream after a
  // successful exec.
  write_end.Reset();
  Child child(pid);
  int err = 0;
  // The pipe closes on a successful exec; otherwise the child reports its errno.
  const ssize_t n = base::RetryEintr([&] { return ::read(read_end.get(), &err, sizeof err); });
  if (n == static_cast<ssize_t>(sizeof err)) {
    (void)child.Reap();
    return base::SyscallErr("execv", err);
  }
  return child;
}

base::Result<Child> SpawnSleeper(const Options& options) { return Spawn({"/bin/sleep", "1000"}, options); }

ConnectedPeer::ConnectedPeer() {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract address: nothing is left on disk.
  static int serial = 0;
  const std::string name = "fenra-peer-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  // The first byte of sun_path stays zero, which marks the address as abstract; such a name has no
  // terminator, so the length passed to bind counts exactly its bytes.
  std::copy(name.begin(), name.end(), addr.sun_path + 1);
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0) {
    return;
  }
  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(release[1]);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(1);
    char b;
    (void)!::read(release[0], &b, 1);  // until the test's end closes
    ::_exit(0);
  }
  ::close(release[0]);
  if (pid_ < 0) {
    ::close(release[1]);
    return;
  }
  release_ = release[1];
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

ConnectedPeer::~ConnectedPeer() {
  // Closing the release pipe first ends the child's read; waiting before that would block forever.
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
  if (conn_ >= 0) ::close(conn_);
  if (listener_ >= 0) ::close(listener_);
}

void ConnectedPeer::End() {
  if (release_ >= 0) ::close(release_);
  // Keeps the destructor from closing a descriptor number that may be in use again.
  release_ = -1;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
}

void ConnectedPeer::Reap() {
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

}  // namespace testchild
