// Peer credentials of a local socket on this build: SO_PEERCRED (pid and effective uid), and
// SO_PEERPIDFD for a process descriptor of the peer (its "Pid:" line in fdinfo tells whether the
// process still holds its id).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

#include "native/fenra_native.h"

namespace {

// The peer's credentials as the system recorded them when it connected.
int peerCredentials(int fd, struct ucred* cred) {
  socklen_t len = sizeof *cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0) return errno;
  if (len != sizeof *cred) return EINVAL;
  // An unconnected socket reports no peer (pid 0): there are no credentials to give.
  if (cred->pid == 0) return ENOTCONN;
  return 0;
}

}  // namespace

extern "C" int FenraRecoveryPeerCredentials(int fd, int64_t* pid, uint32_t* euid) {
  if (pid == nullptr || euid == nullptr) return EINVAL;
  struct ucred cred = {};
  if (int e = peerCredentials(fd, &cred)) return e;
  *pid = cred.pid;
  *euid = cred.uid;
  return 0;
}

extern "C" int FenraRecoveryPeerGroup(int fd, uint32_t* egid) {
  if (egid == nullptr) return EINVAL;
  struct ucred cred = {};
  if (int e = peerCredentials(fd, &cred)) return e;
  *egid = cred.gid;
  return 0;
}

extern "C" int FenraRecoveryPeerProcessHandle(int fd, int* handle) {
  if (handle == nullptr) return EINVAL;
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) return errno;
  if (len != sizeof pidfd || pidfd < 0) return ENOPROTOOPT;
  *handle = pidfd;
  return 0;
}

extern "C" int FenraRecoveryProcessHandleHolds(int handle, int64_t pid) {
  if (handle < 0 || pid <= 0) return EINVAL;
  const std::string path = "/proc/self/fdinfo/" + std::to_string(handle);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  int readErr = errno;
  ::close(fd);
  if (n < 0) return readErr;
  buf[n] = '\0';
  // "Pid:\t<id>" names the process while it exists (a zombie included); -1 once it is gone.
  const char* line = std::strstr(buf, "\nPid:\t");
  if (line == nullptr) return EINVAL;  // not a process descriptor
  char* end = nullptr;
  long long held = std::strtoll(line + 6, &end, 10);
  if (end == line + 6) return EINVAL;
  return held == pid ? 0 : ESRCH;
}
