/*
 * Follows a process descriptor, taken from a connected socket, while its peer runs, exits and is
 * reaped, then checks the error numbers given for a pipe and a negative descriptor.
 */
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "native/fenra_native.h"
#include "testchild/testchild.h"

namespace {

TEST(FenraRecoveryPeerProcessHandle, NamesThePeerUntilItIsGone) {
  testchild::ConnectedPeer child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_GE(child.Connection(), 0);
  int handle = -1;
  ASSERT_EQ(FenraRecoveryPeerProcessHandle(child.Connection(), &handle), 0);
  EXPECT_EQ(FenraRecoveryProcessHandleHolds(handle, child.pid()), 0);
  EXPECT_EQ(FenraRecoveryProcessHandleHolds(handle, ::getpid()), ESRCH);  // another process's id
  child.End();
  EXPECT_EQ(FenraRecoveryProcessHandleHolds(handle, child.pid()), 0);  // a zombie still holds its id
  // Once reaped, fdinfo reads "Pid:\t-1", which can't equal the positive id passed in, so the
  // result turns from 0 to ESRCH.
  child.Reap();
  EXPECT_EQ(FenraRecoveryProcessHandleHolds(handle, child.pid()), ESRCH);  // the id is free for reuse
  ::close(handle);
}

TEST(FenraRecoveryPeerProcessHandle, RefusesWhatIsNotASocketOrAProcessHandle) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int handle = -1;
  EXPECT_EQ(FenraRecoveryPeerProcessHandle(fds[0], &handle), ENOTSOCK);
  // A pipe's fdinfo opens and reads normally but has no "Pid:" line, so EINVAL comes from the
  // parse; -1 is refused before any path is built.
  EXPECT_EQ(FenraRecoveryProcessHandleHolds(fds[0], ::getpid()), EINVAL);
  EXPECT_EQ(FenraRecoveryProcessHandleHolds(-1, ::getpid()), EINVAL);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
