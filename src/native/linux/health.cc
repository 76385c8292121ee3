// Peer credentials of a unix-domain socket through SO_PEERCRED.
#include <errno.h>
#include <sys/socket.h>

#include "native/fenra_native.h"

extern "C" int FenraHealthPeerCredentials(int fd, int32_t* pid, uint32_t* uid) {
  if (pid == nullptr || uid == nullptr) return EINVAL;
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  // The kernel writes back the length it filled in, so an answer of another size is refused before
  // either output is touched.
  if (len != sizeof(cred)) return EPROTO;
  *pid = cred.pid;
  *uid = cred.uid;
  return 0;
}
