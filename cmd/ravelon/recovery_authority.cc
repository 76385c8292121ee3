/*
 * Decides whether the parent process may start a recovery, using the peer credentials of an
 * inherited socket. The claim at start records the descriptor number; the later authorization
 * takes it out of that record and compares the socket's peer with the current parent. The checks
 * run from open to socket to credentials to identity, and each has its own error.
 */
#include "ravelon/recovery_authority.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/fd.h"
#include "native/fenra_native.h"

namespace ravelon {

const base::Error& errRecoveryAuthorityUnavailable() {
  static const base::Error err = base::NewError("recovery root authority is unavailable");
  return err;
}
const base::Error& errRecoveryAuthorityNotSocket() {
  static const base::Error err = base::NewError("recovery root authority is not a socket");
  return err;
}
const base::Error& errRecoveryAuthorityCredentialUnavailable() {
  static const base::Error err = base::NewError("recovery root authority peer credential is unavailable");
  return err;
}
const base::Error& errRecoveryAuthorityPeerInvalid() {
  static const base::Error err = base::NewError("recovery root authority peer is invalid");
  return err;
}

namespace {

// Descriptor 4 as found at start: -1 when it was not inherited or has been used.
int& claimedAuthority() {
  static int fd = -1;
  return fd;
}

}  // namespace

void claimRecoveryAuthorityDescriptor() {
  const int fd = recoveryAuthorityFileDescriptor;
  int flags = base::RetryEintr([&] { return ::fcntl(fd, F_GETFD); });
  if (flags < 0) {
    claimedAuthority() = -1;
    return;
  }
  (void)base::RetryEintr([&] { return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC); });
  claimedAuthority() = fd;
}

base::Error authorizeRecoveryDescriptor(int fd, int64_t parentPID) {
  // Ownership is taken only after this test, so a number that is not open is never passed to
  // close.
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return errRecoveryAuthorityUnavailable();
  base::UniqueFd authority(fd);  // "recovery-root-authority": closed on every way out

  struct stat st = {};
  if (base::RetryEintr([&] { return ::fstat(authority.get(), &st); }) != 0 || !S_ISSOCK(st.st_mode)) {
    return errRecoveryAuthorityNotSocket();
  }
  int64_t peer_pid = 0;
  uint32_t peer_euid = 0;
  if (FenraRecoveryPeerCredentials(authority.get(), &peer_pid, &peer_euid) != 0) {
    return errRecoveryAuthorityCredentialUnavailable();
  }
  // With parent 500, a peer of pid 500 and user id 0 passes, while pid 501 or user id 1000 is
  // refused. The test for a positive pid matters when getppid returns 0, as it can for a parent
  // outside the pid namespace: two zeros must not count as a match.
  if (peer_euid != 0 || peer_pid <= 0 || peer_pid != parentPID) return errRecoveryAuthorityPeerInvalid();
  return base::Error();
}

base::Error authorizeRecoveryInvocation() {
  // Taking the number out makes the authority usable once; a second call gets -1 and ends as
  // unavailable.
  const int fd = std::exchange(claimedAuthority(), -1);
  return authorizeRecoveryDescriptor(fd, static_cast<int64_t>(::getppid()));
}

}  // namespace ravelon
