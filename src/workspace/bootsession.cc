// The boot session identifier, read by a short-lived child process bound to the caller's context.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fd.h"
#include "workspace/controller.h"

namespace workspace {

namespace {

// More output than a boot session identifier ever needs is refused.
constexpr size_t maximumBootSessionOutput = 4096;

const base::Error& errBootSessionCommand() {
  static const base::Error err = base::NewError("boot session command failed");
  return err;
}

std::string trimLower(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Reads the child's output until it closes it, the limit is passed or the context ends.
base::Result<std::string> readOutput(const base::Context& ctx, int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    base::PollResult polled = base::PollFd(ctx, fd, POLLIN);
    if (polled.err) return polled.err;
    const ssize_t n = base::RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return base::SyscallErr("read", errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maximumBootSessionOutput) return errBootSessionCommand();
  }
}

// Without a process handle the child's exit is polled for, at this interval, within the context.
constexpr base::Duration bootSessionExitPollInterval = std::chrono::milliseconds(10);

// Waits under the context until the child has ended (it is reaped later), through its process
// handle, or, on a kernel without pidfd_open (before 5.3), by looking at it at short intervals.
base::Error awaitExit(const base::Context& ctx, pid_t pid, const processHandleOpener& openHandle) {
  base::UniqueFd handle(openHandle(pid));
  if (handle) return base::PollFd(ctx, handle.get(), POLLIN).err;
  for (;;) {
    siginfo_t info{};
    const int options = WEXITED | WNOHANG | WNOWAIT;
    if (base::RetryEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, options); }) < 0) {
      return base::SyscallErr("waitid", errno);
    }
    if (info.si_pid == pid) return base::Error();
    if (base::Error err = ctx.Sleep(bootSessionExitPollInterval)) return err;
  }
}

}  // namespace

int openProcessHandle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

base::Result<std::string> runBootSessionCommand(const base::Context& ctx, const std::vector<std::string>& argv) {
  return runBootSessionCommand(ctx, argv, openProcessHandle);
}

base::Result<std::string> runBootSessionCommand(const base::Context& ctx, const std::vector<std::string>& argv,
                                                const processHandleOpener& openHandle) {
  if (argv.empty()) return errMacosWorkspaceLaunchAmbiguous();
  if (base::Error err = ctx.Err()) return base::Join({err, errMacosWorkspaceLaunchAmbiguous()});

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Join({base::SyscallErr("pipe2", errno), errMacosWorkspaceLaunchAmbiguous()});
  }
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  base::ScopeGuard free_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path_variable[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* env[] = {path_variable, nullptr};

  // A caller running setgid (the coordinator) never passes that group on: the command runs with
  // the caller's real group as its effective one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::ScopeGuard free_attr([&] { posix_spawnattr_destroy(&attr); });
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_RESETIDS);

  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env); rc != 0) {
    return base::Join({base::SyscallErr("posix_spawn", rc), errMacosWorkspaceLaunchAmbiguous()});
  }
  write_end.Reset();

  // The child is ours until it is reaped, so its pid cannot be reused before the kill below.
  base::Result<std::string> output = readOutput(ctx, read_end.get());
  if (output.ok()) {
    // The output is closed; the exit is awaited under the same context.
    if (base::Error err = awaitExit(ctx, pid, openHandle)) output = err;
  }
  if (!output.ok()) ::kill(pid, SIGKILL);
  int status = 0;
  base::Error wait_err;
  if (base::RetryEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) wait_err = base::SyscallErr("waitpid", errno);
  if (!output.ok()) return base::Join({output.error(), errMacosWorkspaceLaunchAmbiguous()});
  if (wait_err) return base::Join({wait_err, errMacosWorkspaceLaunchAmbiguous()});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Join({errBootSessionCommand(), errMacosWorkspaceLaunchAmbiguous()});
  }
  std::string session = trimLower(*output);
  if (!validBootSession(session)) return errMacosWorkspaceLaunchAmbiguous();
  return session;
}

base::Result<std::string> defaultMacosBootSession(const base::Context& ctx) {
  return runBootSessionCommand(ctx, {"/usr/sbin/sysctl", "-n", "kernel.random.boot_id"});
}

}  // namespace workspace
