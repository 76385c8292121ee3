/*
 * Starts a child process with its three standard streams on pipes and lets a test read its lines,
 * wait for its end and collect the rest. The constructor keeps the parent's pipe ends and a pidfd;
 * ReadLine and Wait poll these against a steady-clock deadline. Bytes read past a line stay in
 * buffered_, which RestOfOutput drains before the pipe. RunPagrel chains the steps: wait first,
 * then read to end of file, which arrives once no process holds the write ends.
 */
#include "pagrel_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline 5 ms past gives
// 0, a plain check.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is readable or the deadline passes.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    // A hang-up also makes poll return a positive count, so end of file counts as readable and the
    // following read reports it.
    if (r > 0) return true;
    if (r == 0) return false;
    // After a signal the loop recomputes the remaining time, so interruptions don't extend the
    // deadline.
    if (errno != EINTR) return false;
  }
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

PagrelProcess::PagrelProcess(const std::string& program, const PagrelOptions& options) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // These child-side ends close when the constructor returns. If the parent kept outWrite or
  // errWrite, reading to end of file would never finish.
  base::UniqueFd inRead(in[0]), outWrite(out[1]), errWrite(err[1]);
  stdin_.Reset(in[1]);
  stdout_.Reset(out[0]);
  stderr_.Reset(err[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinPipe) {
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // argStore and envStore own the bytes that argv and envp point into, so each is filled
  // completely before pointers are taken; later growth could leave them dangling.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  envStore.insert(envStore.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  if (rc != 0) {
    // With pid_ at -1, Wait gives up at once and the destructor signals nothing.
    pid_ = -1;
    return;
  }
  // A pidfd turns readable when the process ends, which lets Wait use poll with a timeout.
  pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  EXPECT_TRUE(pidfd_.valid()) << std::strerror(errno);
  if (!options.stdinPipe) stdin_.Reset();
}

PagrelProcess::~PagrelProcess() {
  // An unreaped child keeps its pid reserved, so the kill cannot hit an unrelated process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// With "ab\ncd" buffered, returns "ab" and keeps "cd" for later. A complete buffered line is
// returned even when the timeout is zero.
std::optional<std::string> PagrelProcess::ReadLine(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (!stdout_.valid() || !waitReadable(stdout_.get(), deadline)) return std::nullopt;
    char buf[4096];
    ssize_t n = base::RetryEintr([&] { return ::read(stdout_.get(), buf, sizeof buf); });
    if (n <= 0) {
      // An unterminated fragment stays in buffered_, where RestOfOutput still finds it.
      stdout_.Reset();
      return std::nullopt;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> PagrelProcess::Wait(std::chrono::milliseconds timeout) {
  // The status is collected once; later calls answer from status_, since a reaped pid cannot be
  // waited for again.
  if (!reaped_) {
    if (pid_ <= 0 || !waitReadable(pidfd_.get(), Clock::now() + timeout)) return std::nullopt;
    if (base::RetryEintr([&] { return ::waitpid(pid_, &status_, 0); }) != pid_) return std::nullopt;
    reaped_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string PagrelProcess::RestOfOutput() {
  std::string out = std::move(buffered_);
  buffered_.clear();
  if (stdout_.valid()) out += readAll(stdout_.get());
  return out;
}

std::string PagrelProcess::ErrorOutput() { return stderr_.valid() ? readAll(stderr_.get()) : std::string(); }

PagrelRun RunPagrel(const std::string& program, const PagrelOptions& options, std::chrono::milliseconds timeout) {
  PagrelRun run;
  PagrelProcess process(program, options);
  std::optional<int> code = process.Wait(timeout);
  EXPECT_TRUE(code) << "pagrel did not end in time";
  // A timeout leaves exitCode at -2, distinct from -1 for a signal, and process's destructor kills
  // the child.
  if (!code) return run;
  run.exitCode = *code;
  std::string out = process.RestOfOutput();
  size_t start = 0;
  // Empty lines are kept: "a\n\nb" becomes "a", "" and "b".
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    run.lines.push_back(out.substr(start, nl - start));
  }
  if (start < out.size()) run.lines.push_back(out.substr(start));  // an unterminated last line
  run.err = process.ErrorOutput();
  return run;
}

}  // namespace e2e
