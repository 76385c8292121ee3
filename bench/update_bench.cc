// A full committed update through the real install helper daemon, as root: the installed demo
// application asks for the update, quits, the coordinator has the daemon install the next version,
// relaunches it, and the relaunched application acknowledges at once. Each round is timed as a
// whole (from starting the application's request to the published result) with its breakdown:
// the coordinator's CPU time and peak resident set (from its own accounting when it ends), its
// durable writes (states and result written, times the measured cost of one such write here),
// the install (prepare and install actions) and the launch to the acknowledgement. The peak
// resident set is the kernel's high-water mark of the coordinator's own address space (VmHWM),
// read every millisecond while it runs: the accounting of a finished process also counts the
// address space of the process that started it, up to its exec.
// Then `ravelon --describe-build` against /bin/true, started as whole processes in alternating
// pairs: medians and the median of the pairwise ratios.
//
//   update_bench [ROUNDS [PAIRS]]     (defaults 5 and 200)
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "nlohmann/json.hpp"
#include "operationfixture/tempdir.h"
#include "updatemachine/updatemachine.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<json> lines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// The cost of one durable replacement (write, fsync, rename, fsync of the directory) in dir.
double durableWriteMs(const std::string& dir) {
  std::vector<double> times;
  const std::string data(600, 'x');
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const std::string tmp = dir + "/bench.json.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    if (::write(fd, data.data(), data.size()) < 0 || ::fsync(fd) != 0) {
      ::close(fd);
      return 0;
    }
    ::close(fd);
    ::rename(tmp.c_str(), (dir + "/bench.json").c_str());
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
    times.push_back(ms(Clock::now() - start));
  }
  ::unlink((dir + "/bench.json").c_str());
  return median(times);
}

long highWaterKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// While it lives: the largest VmHWM seen of any process of uid running a program named ravelon.
class CoordinatorWatch {
 public:
  explicit CoordinatorWatch(uid_t uid) : thread_([this, uid] {
    while (!stop_.load()) {
      for (pid_t pid : updatemachine::Machine::ProcessesOf(uid)) {
        if (readFile("/proc/" + std::to_string(pid) + "/comm") != "ravelon\n") continue;
        peak_.store(std::max(peak_.load(), highWaterKiB(pid)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~CoordinatorWatch() {
    stop_.store(true);
    thread_.join();
  }
  long peakKiB() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Wall time of one run of argv, standard output to /dev/null.
double timeProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double wall = ms(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::cerr << "update_bench: run as root (it installs into /Applications and runs the install helper)\n";
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 200;
  // The coordinator outlives the application that started it; as subreaper this process gets it
  // when the application ends, and its own accounting (CPU time, peak resident set) when it ends.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  operationfixture::TempDir dir;
  updatemachine::Machine machine({FENRA_INSTALL_HELPER, DEMO_ARTIFACT_DIR, dir.path()});
  if (!machine.Refusal().empty()) {
    std::cerr << "update_bench: " << machine.Refusal() << "\n";
    return 2;
  }
  if (!machine.StartDaemon()) {
    std::cerr << "update_bench: the install helper did not start\n" << readFile(machine.DaemonLog());
    return 1;
  }
  const std::string A = "1.0.0", B = "1.1.0";
  std::vector<double> whole, cpu, rss, writes, install, launchToAck, writeCount;
  double writeCost = 0;
  for (int round = 0; round < rounds; ++round) {
    machine.KillUserProcesses();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!machine.Install(A)) {
      std::cerr << "update_bench: cannot install " << A << "\n";
      return 1;
    }
    auto watch = std::make_unique<CoordinatorWatch>(machine.User());
    const auto start = Clock::now();
    const updatemachine::Outcome out = machine.RequestUpdate(B, A);
    std::string id;
    std::istringstream words(out.out.substr(std::min(out.out.find("operation "), out.out.size())));
    std::string word;
    words >> word >> id;
    if (out.exitCode != 0 || id.empty()) {
      std::cerr << "update_bench: the update was not taken: " << out.out << out.err;
      return 1;
    }
    const std::string opDir = machine.UserData() + "/updater/operations/" + id;
    struct stat st {};
    const auto until = Clock::now() + std::chrono::minutes(5);
    while (::stat((opDir + "/result.json").c_str(), &st) != 0) {
      if (Clock::now() > until) {
        std::cerr << "update_bench: no result\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    whole.push_back(ms(Clock::now() - start));
    const json result = json::parse(readFile(opDir + "/result.json"));
    if (result.value("status", "") != "COMMITTED") {
      std::cerr << "update_bench: ended " << result.dump() << "\n";
      return 1;
    }
    pid_t coordinator = 0;
    double installMs = 0, launchMs = 0;
    for (const json& e : lines(opDir + "/coordinator.jsonl")) {
      const std::string event = e.value("event", "");
      if (event == "process.started") coordinator = e.value("processId", 0);
      if (event != "action.completed") continue;
      const std::string action = e["details"].value("action", "");
      const double d = e["details"].value("durationMs", 0.0);
      if (action == "PREPARE_INSTALL" || action == "INSTALL") installMs += d;
      if (action == "LAUNCH_TARGET" || action == "WAIT_FOR_HEALTH") launchMs += d;
    }
    rusage ru{};
    int status = 0;
    if (coordinator <= 0 || ::wait4(coordinator, &status, 0, &ru) != coordinator) {
      std::cerr << "update_bench: the coordinator's accounting is not available\n";
      return 1;
    }
    const long peak = watch->peakKiB();
    watch.reset();
    if (writeCost == 0) writeCost = durableWriteMs(opDir);
    const json state = json::parse(readFile(opDir + "/state.json"));
    const double count = static_cast<double>(state.value("sequence", 0)) + 2;  // states from 0, and the result
    cpu.push_back(ms(ru.ru_utime) + ms(ru.ru_stime));
    rss.push_back(static_cast<double>(peak) / 1024);
    writeCount.push_back(count);
    writes.push_back(count * writeCost);
    install.push_back(installMs);
    launchToAck.push_back(launchMs);
  }
  machine.KillUserProcesses();
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }

  std::printf("committed update through the install helper, %d rounds (medians):\n", rounds);
  std::printf("  whole update                 %9.1f ms\n", median(whole));
  std::printf("  coordinator CPU time         %9.1f ms\n", median(cpu));
  std::printf("  durable writes (%2.0f x %.2f ms) %9.1f ms\n", median(writeCount), writeCost, median(writes));
  std::printf("  install (prepare + install)  %9.1f ms\n", median(install));
  std::printf("  launch to acknowledgement    %9.1f ms\n", median(launchToAck));
  std::printf("  coordinator peak RSS         %9.2f MiB (max %.2f)\n", median(rss), *std::max_element(rss.begin(), rss.end()));

  const std::string ravelon = machine.ApplicationPath() + "/Contents/Resources/updater/ravelon";
  std::vector<double> describe, truth, ratio;
  for (int i = 0; i < pairs; ++i) {
    const double d = timeProcess({ravelon, "--describe-build"});
    const double t = timeProcess({"/bin/true"});
    describe.push_back(d);
    truth.push_back(t);
    if (t > 0) ratio.push_back(d / t);
  }
  std::printf("ravelon --describe-build against /bin/true, %d alternating pairs (medians):\n", pairs);
  std::printf("  ravelon --describe-build     %9.3f ms\n", median(describe));
  std::printf("  /bin/true                    %9.3f ms\n", median(truth));
  std::printf("  ratio (median of pairs)      %9.2f\n", median(ratio));
  return 0;
}
