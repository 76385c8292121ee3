/*
 * Spawns a program with its output on pipes, reads both streams to end of file, then reaps it and
 * returns the outcome. RunProcess first lifts each descriptor meant for the child to 10 or higher
 * with above, then maps the copies onto 1 to 4 through spawn file actions. The parent must drop
 * its write ends before ReadToEnd, or end of file would never come.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

// Passed to the spawn call, so the child gets this process's environment unchanged.
extern char** environ;

namespace e2e {

namespace {

struct pipeEnds {
  base::UniqueFd read;
  base::UniqueFd write;
};

// The child's descriptors 0 to 4 are set up by number: every descriptor handed to it is first
// moved above them, so that setting up one cannot overwrite another.
constexpr int kFirstFreeDescriptor = 10;

// Returns a close-on-exec duplicate at the lowest free number from 10 up; the descriptor passed in
// stays open and still belongs to the caller.
base::UniqueFd above(int fd) {
  base::UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeDescriptor));
  EXPECT_TRUE(moved.valid()) << std::strerror(errno);
  return moved;
}

pipeEnds makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  // The low-numbered originals close on return, leaving just the lifted copies.
  base::UniqueFd r(fds[0]), w(fds[1]);
  return pipeEnds{above(r.get()), above(w.get())};
}

}  // namespace

// Tries 64000 to 64999. The fallback 0 is root's id, so callers have to check for it before using
// the result as an unprivileged user.
uid_t UnusedUser() {
  for (uid_t uid = 64000; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) {
      // A read error fails the test but still returns what arrived before it.
      EXPECT_EQ(n, 0) << std::strerror(errno);
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

ProcessOutcome RunProcess(const std::string& program, const std::vector<std::string>& args, bool withDescriptor3,
                          int descriptor4) {
  ProcessOutcome outcome;
  pipeEnds out = makePipe(), err = makePipe(), ready = makePipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  if (withDescriptor3) {
    posix_spawn_file_actions_adddup2(&actions, ready.write.get(), 3);
  } else {
    // Open something on 3 first so that closing it cannot fail, then close it.
    posix_spawn_file_actions_addopen(&actions, 3, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, 3);
  }
  base::UniqueFd fourth;
  if (descriptor4 >= 0) {
    fourth = above(descriptor4);
    // The duplicate made in the child loses close-on-exec and survives into the program, while the
    // lifted copy closes there.
    posix_spawn_file_actions_adddup2(&actions, fourth.get(), 4);
  } else {
    posix_spawn_file_actions_addopen(&actions, 4, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, 4);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  out.write.Reset();
  err.write.Reset();
  ready.write.Reset();
  fourth.Reset();
  if (rc != 0) return outcome;

  outcome.out = ReadToEnd(out.read.get());
  outcome.err = ReadToEnd(err.read.get());
  int status = 0;
  EXPECT_EQ(base::RetryEintr([&] { return ::waitpid(pid, &status, 0); }), pid);
  // A child ended by a signal leaves exitCode at -1.
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  // Ownership passes to the caller, who can still read what the child wrote to descriptor 3.
  if (withDescriptor3) outcome.descriptor3Reader = std::move(ready.read);
  return outcome;
}

}  // namespace e2e
