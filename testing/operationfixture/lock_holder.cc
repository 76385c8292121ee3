/*
 * Runs the lock-holding program as a child process and talks to it over two pipes. The constructor
 * blocks until the child prints "locked" or its output ends. Release closes the write end of the
 * child's standard input, and that end of file makes the child exit, which frees the lock.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "operationfixture/lock_holder.h"

namespace operationfixture {

LockHolder::LockHolder(const std::string& lockPath) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  testchild::Options options;
  options.stdin_fd = in[0];
  options.stdout_fd = out[1];
  auto child = testchild::Spawn({FENRA_OPERATION_LOCK_HOLDER, lockPath}, options);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the spawn result is checked, so that Release also closes it when the spawn
  // failed.
  stdin_write_ = in[1];
  if (!child.ok()) {
    ADD_FAILURE() << "spawn lock holder: " << child.error().Message();
    ::close(out[0]);
    return;
  }
  child_ = std::move(*child);
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A child that exits early shows up as end of file, which can arrive only because the parent
    // has closed its own copy of the write end.
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  holding_ = line == "locked";
  if (!holding_) { ADD_FAILURE() << "lock holder did not take the lock of " << lockPath; }
}

LockHolder::~LockHolder() { Release(); }

void LockHolder::Release() {
  if (stdin_write_ >= 0) {
    ::close(stdin_write_);
    stdin_write_ = -1;
  }
  if (child_.pid() > 0) {
    int status = child_.Reap();
    if (holding_) { EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status; }
  }
  holding_ = false;
}

}  // namespace operationfixture
