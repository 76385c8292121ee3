// The scan for a user's processes inside a bundle directory, against `pgrep -U UID -x NAME` on the
// same process table. pgrep runs as a command, so its figure includes a fork and exec; the
// /bin/true benchmark measures that cost alone, to be subtracted from the pgrep figure.
//
// As root the table belongs to a numeric user of its own (500 processes, 5 inside the bundle);
// otherwise the processes are the caller's and share the table with its other processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process/process.h"
#include "testchild/testchild.h"

extern char** environ;

namespace {

constexpr int kProcesses = 500;
constexpr int kInsideRoot = 5;

uid_t g_uid = 0;
std::string g_root;

void runCommand(benchmark::State& state, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_ExecutableProcessesWithin(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    auto got = process::ExecutableProcessesWithin(g_uid, g_root);
    if (!got.ok()) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    found = got->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ExecutableProcessesWithin)->Unit(benchmark::kMicrosecond);

void BM_PgrepCommand(benchmark::State& state) {
  runCommand(state, {"/usr/bin/pgrep", "-U", std::to_string(g_uid), "-x", "Foo"});
}
BENCHMARK(BM_PgrepCommand)->Unit(benchmark::kMicrosecond);

void BM_TrueCommand(benchmark::State& state) { runCommand(state, {"/bin/true"}); }
BENCHMARK(BM_TrueCommand)->Unit(benchmark::kMicrosecond);

uid_t unusedUser() {
  for (uid_t uid = 64000; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/process-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  g_root = dir + "/Foo.app";
  std::filesystem::create_directories(g_root + "/Contents/MacOS");
  std::filesystem::copy_file("/bin/sleep", g_root + "/Contents/MacOS/Foo");
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);

  testchild::Options options;
  g_uid = ::geteuid();
  if (g_uid == 0) {
    g_uid = unusedUser();
    options.uid = g_uid;
    options.gid = g_uid;
  }
  std::vector<testchild::Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    auto child = i < kInsideRoot ? testchild::Spawn({g_root + "/Contents/MacOS/Foo", "1000"}, options)
                                 : testchild::SpawnSleeper(options);
    if (!child.ok()) {
      std::fprintf(stderr, "spawn: %s\n", child.error().Message().c_str());
      return 1;
    }
    children.push_back(std::move(*child));
  }
  std::fprintf(stderr, "user %u owns %d processes, %d inside %s\n", g_uid, kProcesses, kInsideRoot, g_root.c_str());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  children.clear();  // kills and reaps
  std::filesystem::remove_all(dir);
  return 0;
}
