/*
 * Checks the peer-credential query against a socket pair held by the test process itself, and
 * against descriptors that are not sockets or not open.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "native/fenra_native.h"

namespace {

TEST(FenraHealthPeerCredentials, ReadsThePeerOfAConnectedSocket) {
  int fds[2];
  // Both ends are created here, so the recorded peer is this very process and its own ids are the
  // expected answer.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int32_t pid = -1;
  uint32_t uid = 12345;
  EXPECT_EQ(FenraHealthPeerCredentials(fds[0], &pid, &uid), 0);
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FenraHealthPeerCredentials, ReportsTheErrorNumberForWhatIsNotASocket) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int32_t pid = 0;
  uint32_t uid = 0;
  EXPECT_EQ(FenraHealthPeerCredentials(fds[0], &pid, &uid), ENOTSOCK);
  EXPECT_EQ(FenraHealthPeerCredentials(-1, &pid, &uid), EBADF);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
