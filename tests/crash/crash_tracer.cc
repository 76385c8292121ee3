// crash-tracer: runs a program and follows it through every program it starts, but counts (and
// kills at) durable system calls only in the threads of the one program whose command line has a
// given argument. Processes that program forks are let go at once, untraced.
//
//   crash-tracer --argument ARG --trace FILE [--kill CALL:N] -- PROGRAM [ARGS...]
//
// Each counted call is written to FILE as "TID CALL(DETAIL) = 0" on entry (a rename's or link's
// target, or the path of a flushed or written descriptor); with --kill, the thread that enters CALL
// for the N-th time (counted per thread, as strace counts) is killed with its whole process before
// the call runs, and its line ends " = ?". The tracer ends when nothing it follows is left; it
// exits with PROGRAM's exit code (128 + signal when PROGRAM was killed).
//
// The application an update starts cannot simply be run under strace for this: strace counts
// every thread it follows, so a point meant for the coordinator is also reached by the
// application's own threads (which copy the installers into the cache first) and by the
// application the coordinator relaunches. Tracing is by ptrace: a traced process keeps its
// executable file, which the install helper daemon checks.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Call {
  long nr;
  const char* name;
  int pathArg;  // the argument holding the path to show, -1 for none
  int fdArg;    // the argument holding the descriptor to show, -1 for none
};
const Call kCalls[] = {
    {SYS_rename, "rename", 1, -1},    {SYS_renameat, "renameat", 3, -1}, {SYS_renameat2, "renameat2", 3, -1},
    {SYS_link, "link", 1, -1},        {SYS_linkat, "linkat", 3, -1},     {SYS_fsync, "fsync", -1, 0},
    {SYS_fdatasync, "fdatasync", -1, 0}, {SYS_write, "write", -1, 0},
};

const Call* callOf(uint64_t nr) {
  for (const Call& c : kCalls) {
    if (static_cast<uint64_t>(c.nr) == nr) return &c;
  }
  return nullptr;
}

std::string readString(pid_t tid, uint64_t address) {
  std::string out;
  for (int word = 0; word < 64; ++word) {
    errno = 0;
    const long value = ::ptrace(PTRACE_PEEKDATA, tid, address + word * sizeof(long), nullptr);
    if (errno != 0) break;
    const char* bytes = reinterpret_cast<const char*>(&value);
    for (size_t i = 0; i < sizeof(long); ++i) {
      if (bytes[i] == '\0') return out;
      out += bytes[i];
    }
  }
  return out;
}

std::string fdPath(pid_t tid, uint64_t fd) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::to_string(fd);
}

std::string statusField(pid_t tid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return "";
}
pid_t numberField(pid_t tid, const std::string& field) { return static_cast<pid_t>(std::atol(statusField(tid, field).c_str())); }

bool hasArgument(pid_t pid, const std::string& argument) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream s;
  s << in.rdbuf();
  const std::string all = s.str();
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    if (all.compare(at, end - at, argument) == 0) return true;
    at = end + 1;
  }
  return false;
}

int usage() {
  std::fprintf(stderr, "usage: crash-tracer --argument ARG --trace FILE [--kill CALL:N] -- PROGRAM [ARGS...]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string argument, traceFile, killCall;
  int killAt = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--argument") {
      argument = argv[++i];
    } else if (a == "--trace") {
      traceFile = argv[++i];
    } else if (a == "--kill") {
      const std::string point = argv[++i];
      const size_t colon = point.find(':');
      if (colon == std::string::npos) return usage();
      killCall = point.substr(0, colon);
      killAt = std::atoi(point.c_str() + colon + 1);
      if (killAt <= 0) return usage();
    } else {
      return usage();
    }
  }
  if (i >= argc || argument.empty() || traceFile.empty()) return usage();
  FILE* trace = std::fopen(traceFile.c_str(), "we");
  if (trace == nullptr) {
    std::perror("crash-tracer: trace");
    return 70;
  }

  const pid_t child = ::fork();
  if (child < 0) return 70;
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execv(argv[i], argv + i);
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 70;
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                       PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) return 70;

  std::set<pid_t> counted;                 // thread groups of the program
  std::set<pid_t> known = {child};         // tasks past their first stop
  std::map<pid_t, std::map<std::string, int>> calls;  // per thread
  std::map<pid_t, pid_t> groupOf;                     // thread group of each task
  auto group = [&](pid_t tid) {
    auto found = groupOf.find(tid);
    return found != groupOf.end() ? found->second : (groupOf[tid] = numberField(tid, "Tgid"));
  };
  auto resume = [&](pid_t tid, int sig) {
    ::ptrace(counted.count(group(tid)) ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr, sig);
  };
  resume(child, 0);

  int exitCode = 70;
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // nothing left to follow
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == child) exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      known.erase(tid);
      calls.erase(tid);
      groupOf.erase(tid);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (!known.count(tid)) {
      // A new task's first stop. A thread of the program is counted; a process the program
      // forked is let go; anything else is followed to see whether it becomes the program.
      known.insert(tid);
      const pid_t tgid = group(tid);
      if (!counted.count(tgid) && counted.count(numberField(tid, "PPid"))) {
        ::ptrace(PTRACE_DETACH, tid, nullptr, 0);
        known.erase(tid);
        groupOf.erase(tid);
        continue;
      }
      resume(tid, sig == SIGSTOP ? 0 : sig);
      continue;
    }
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        if (const Call* call = callOf(info.entry.nr)) {
          std::string detail = call->pathArg >= 0 ? "\"" + readString(tid, info.entry.args[call->pathArg]) + "\""
                                                  : "\"" + fdPath(tid, info.entry.args[call->fdArg]) + "\"";
          const int n = ++calls[tid][call->name];
          const bool kill = call->name == killCall && n == killAt;
          std::fprintf(trace, "%d %s(%s) = %s\n", tid, call->name, detail.c_str(), kill ? "?" : "0");
          std::fflush(trace);
          if (kill) {
            // Stopped on entry: the call never runs.
            ::kill(group(tid), SIGKILL);
          }
        }
      }
      resume(tid, 0);
      continue;
    }
    if (sig == SIGTRAP && event != 0) {
      if (event == PTRACE_EVENT_EXEC) {
        groupOf[tid] = tid;  // a thread group after execve is its leader alone
        if (hasArgument(tid, argument)) counted.insert(tid);
      }
      resume(tid, 0);
      continue;
    }
    // A signal for the task: delivered as it is. A group stop (no signal information) is not kept.
    siginfo_t si;
    if (::ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) != 0) {
      resume(tid, 0);
      continue;
    }
    resume(tid, sig);
  }
  std::fclose(trace);
  return exitCode;
}
