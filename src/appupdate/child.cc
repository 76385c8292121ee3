/*
 * Starts programs with posix_spawn, reaps them, and gathers their output under size limits and a
 * context. runCommand joins the pieces: it creates two pipes, hands their write ends to
 * spawnProcess, reads until both streams end, then takes the exit code from waitChild. Pipe ends
 * and child descriptors are kept above 3, because the child's file actions overwrite 0 to 3. A pid
 * stays valid only until it is reaped, so each child must be reaped once.
 */
#include "appupdate/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appupdate/appupdate.h"

extern char** environ;

namespace appupdate {

namespace {

// Moves a descriptor above 3 (close-on-exec) when it is one of 0..3.
base::Result<base::UniqueFd> raised(base::UniqueFd fd) {
  if (fd.get() > 3) return fd;
  // Asks for the lowest free number from 10 up, which leaves the target slots 0 to 3 clear.
  const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10);
  if (high < 0) return base::SyscallErr("fcntl", errno);
  return base::UniqueFd(high);
}

// Folds a wait status into one number: exit(2) gives 2, death by SIGKILL (9) gives 128 + 9 = 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> highPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SyscallErr("pipe2", errno);
  // Both ends get an owner before either is raised, so a failure below leaks neither.
  base::UniqueFd r(fds[0]), w(fds[1]);
  ASSIGN_OR_RETURN(base::UniqueFd rr, raised(std::move(r)));
  ASSIGN_OR_RETURN(base::UniqueFd ww, raised(std::move(w)));
  return std::make_pair(std::move(rr), std::move(ww));
}

base::Result<pid_t> spawnProcess(const spawnOptions& options) {
  // posix_spawn does not search PATH, and a relative name would depend on the current directory.
  if (options.argv.empty() || options.argv[0].empty() || options.argv[0][0] != '/') return ErrInvalidInput();

  // Every descriptor moved into place comes from above 3, so no move overwrites another source.
  base::UniqueFd devnull(base::RetryEintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
  if (!devnull) return base::PathErr("open", "/dev/null", errno);
  ASSIGN_OR_RETURN(devnull, raised(std::move(devnull)));
  std::vector<base::UniqueFd> copies;
  // Duplicates even descriptors already above 3, so the caller's own stay untouched; the copies
  // must live until posix_spawn has run.
  auto high = [&](int fd) -> base::Result<int> {
    if (fd < 0) return devnull.get();
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0) return base::SyscallErr("fcntl", errno);
    copies.emplace_back(copy);
    return copy;
  };
  ASSIGN_OR_RETURN(int out, high(options.stdoutFd));
  ASSIGN_OR_RETURN(int err, high(options.stderrFd));
  int fd3 = -1;
  if (options.descriptor3 >= 0) {
    ASSIGN_OR_RETURN(fd3, high(options.descriptor3));
  }

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return base::SyscallErr("posix_spawn", rc);
  base::ScopeGuard free_actions([&] { ::posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return base::SyscallErr("posix_spawn", rc);
  base::ScopeGuard free_attr([&] { ::posix_spawnattr_destroy(&attr); });

  // From here rc keeps the first failure and the later steps are skipped; it is checked once,
  // after the attributes. dup2 leaves the target without close-on-exec, so 0 to 3 survive the exec
  // while their sources do not.
  int rc = ::posix_spawn_file_actions_adddup2(&actions, devnull.get(), 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (rc == 0 && fd3 >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  // Nothing else of the application reaches the child: a descriptor it opened without
  // close-on-exec (a single-instance lock, a listening socket) would otherwise live on in the
  // child, and a stray descriptor 4 would look like one the coordinator is handed on purpose.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, fd3 >= 0 ? 4 : 3);
  // Blocked and ignored signals are inherited across exec. An empty mask and default actions stop,
  // for example, an ignored SIGPIPE from carrying over.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  if (rc != 0) return base::SyscallErr("posix_spawn", rc);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  // The pointers borrow from options.argv, which must stay unchanged until the spawn; the list
  // ends with a null pointer.
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, options.argv[0].c_str(), &actions, &attr, argv.data(), environ);
  // posix_spawn returns its error number, so rc is reported here and not errno.
  if (rc != 0) return base::PathErr("start", options.argv[0], rc);
  return pid;
}

std::optional<int> reapIfEnded(pid_t pid) {
  int status = 0;
  const pid_t r = base::RetryEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
  if (r == pid) return exitCodeOf(status);
  // Covers both a child still running (waitpid gives 0) and a failed waitpid.
  return std::nullopt;
}

// Looks before it sleeps, so a child that has already ended yields its code even when the context
// is over.
base::Result<int> waitChild(const base::Context& ctx, pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = base::RetryEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (r == pid) return exitCodeOf(status);
    if (r < 0) return base::SyscallErr("waitpid", errno);
    RETURN_IF_ERROR(ctx.Sleep(childPollInterval));
  }
}

base::Result<commandOutput> runCommand(const base::Context& ctx, const std::vector<std::string>& argv,
                                       size_t outLimit, size_t errLimit) {
  ASSIGN_OR_RETURN(auto out_pipe, highPipe());
  ASSIGN_OR_RETURN(auto err_pipe, highPipe());
  spawnOptions options;
  options.argv = argv;
  options.stdoutFd = out_pipe.second.get();
  options.stderrFd = err_pipe.second.get();
  ASSIGN_OR_RETURN(pid_t pid, spawnProcess(options));
  // While this process held a write end, read would never report end of file and the loop below
  // could not finish.
  out_pipe.second.Reset();
  err_pipe.second.Reset();
  // SIGKILL cannot be caught, so the blocking waitpid that follows is short and leaves no zombie.
  auto kill_child = [pid] {
    ::kill(pid, SIGKILL);
    int status = 0;
    base::RetryEintr([&] { return ::waitpid(pid, &status, 0); });
  };

  commandOutput result;
  struct stream {
    base::UniqueFd* fd;
    std::string* text;
    size_t limit;
  };
  stream streams[2] = {{&out_pipe.first, &result.out, outLimit}, {&err_pipe.first, &result.err, errLimit}};
  while (out_pipe.first || err_pipe.first) {
    pollfd fds[3];
    nfds_t n = 0;
    // Maps poll slots back to streams, since ended ones are skipped: once stdout has closed,
    // stderr sits in slot 0.
    stream* polled[2];
    for (stream& s : streams) {
      if (*s.fd) {
        polled[n] = &s;
        fds[n++] = {s.fd->get(), POLLIN, 0};
      }
    }
    // The cancel descriptor takes the slot after the streams, so cancellation wakes poll; the read
    // loop stops before it.
    fds[n] = {ctx.CancelFd(), POLLIN, 0};
    int timeout = -1;
    if (auto remaining = ctx.Remaining()) {
      // Rounds up: 0.4 ms left becomes 1, where 0 would make poll spin until the deadline.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*remaining).count());
    }
    if (ctx.Done()) {
      kill_child();
      return ctx.Err();
    }
    const int ready = ::poll(fds, n + 1, timeout);
    if (ready < 0 && errno != EINTR) {
      // Saved first, because the calls in kill_child can overwrite errno.
      const int e = errno;
      kill_child();
      return base::SyscallErr("poll", e);
    }
    if (ctx.Done()) {
      kill_child();
      return ctx.Err();
    }
    for (nfds_t i = 0; i < n; ++i) {
      // A hangup without data also sets revents; the read then returns 0 and ends the stream.
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = base::RetryEintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      if (got <= 0) {
        polled[i]->fd->Reset();
        continue;
      }
      // Checked before appending: with a limit of 4096 and 4000 bytes held, 96 more fit but 100
      // end the command.
      if (polled[i]->text->size() + static_cast<size_t>(got) > polled[i]->limit) {
        kill_child();
        return ErrCoordinatorOutputInvalid();
      }
      polled[i]->text->append(buf, static_cast<size_t>(got));
    }
  }
  // A child can close its outputs and keep running, so this wait is bound by the context too.
  auto code = waitChild(ctx, pid);
  if (!code.ok()) {
    kill_child();
    return code.error();
  }
  result.exitCode = *code;
  return result;
}

// Without a newline find gives npos, and substr returns the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace appupdate
