// Peer credentials of a local socket on this build: SO_PEERCRED (pid and effective uid).
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "native/fenra_native.h"

extern "C" int FenraRecoveryPeerCredentials(int fd, int64_t* pid, uint32_t* euid) {
  if (pid == nullptr || euid == nullptr) return EINVAL;
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  if (len != sizeof cred) return EINVAL;
  // An unconnected socket reports no peer (pid 0): there are no credentials to give.
  if (cred.pid == 0) return ENOTCONN;
  *pid = cred.pid;
  *euid = cred.uid;
  return 0;
}
