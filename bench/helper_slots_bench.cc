// One user holding every connection the install helper daemon lets it hold, idle, while another
// user probes the daemon: the time from connecting to the probe's echo, with the slots held
// ("held") and with the daemon otherwise idle ("idle"), alternating round by round. The counters
// give the median and the worst of each, in milliseconds. Needs root (the daemon and two users).
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "benchmark/benchmark.h"
#include "installhelperfixture/installhelperfixture.h"
#include "operationfixture/tempdir.h"
#include "tempdir/tempdir.h"

namespace {

constexpr int kPerUser = 8;  // the daemon's default share of one user

uid_t unusedUser(uid_t from) {
  for (uid_t uid = from; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

base::UniqueFd dial(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fd.Reset();
  return fd;
}

// A child running as uid.
pid_t forkAs(uid_t uid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    ::_exit(body());
  }
  return pid;
}

// One probe: milliseconds until the echo, or a negative number when it was not answered.
double probe(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  base::UniqueFd fd = dial(path);
  if (!fd) return -1;
  std::string msg(1, '\x02');
  for (int i = 0; i < 32; ++i) msg.push_back(static_cast<char>(i));
  if (::write(fd.get(), msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return -1;
  std::string got;
  pollfd p{fd.get(), POLLIN, 0};
  while (got.size() < msg.size() && ::poll(&p, 1, 60000) == 1) {
    char buf[64];
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got != msg) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ProbeWhileAnotherUserHoldsItsSlots(benchmark::State& bench) {
  if (::geteuid() != 0) {
    bench.SkipWithError("needs root");
    return;
  }
  tempdir::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const uid_t holder = unusedUser(64300), prober = unusedUser(holder + 1);
  const installhelperfixture::KeyPair key = installhelperfixture::NewKeyPair();
  operationfixture::WriteFile(dir.Join("key.pem"), key.PublicPem);
  ::mkdir(dir.Join("apps").c_str(), 0755);
  const std::string socket = dir.Join("helper.sock");
  installhelperfixture::DaemonProcess daemon(
      FENRA_INSTALL_HELPER,
      {"--socket", socket, "--state-dir", dir.Join("state"), "--trusted-key", dir.Join("key.pem"),
       "--applications-dir", dir.Join("apps")},
      dir.Join("daemon.log"));
  if (!daemon.ready()) {
    bench.SkipWithError("daemon did not start");
    return;
  }
  std::vector<double> held, idle;
  int round = 0;
  // The prober measures in a child of its own user and reports through a pipe.
  auto measure = [&](std::vector<double>& into) -> bool {
    int p[2];
    if (::pipe(p) != 0) return false;
    pid_t child = forkAs(prober, [&] {
      double ms = probe(socket);
      return ::write(p[1], &ms, sizeof(ms)) == sizeof(ms) ? 0 : 1;
    });
    ::close(p[1]);
    double ms = -1;
    bool ok = ::read(p[0], &ms, sizeof(ms)) == sizeof(ms) && ms >= 0;
    ::close(p[0]);
    ::waitpid(child, nullptr, 0);
    if (ok) into.push_back(ms);
    return ok;
  };
  auto whileHeld = [&]() -> bool {
    // The holder connects kPerUser times and more, then waits until it is killed.
    int ready[2];
    if (::pipe(ready) != 0) return false;
    pid_t child = forkAs(holder, [&] {
      std::vector<base::UniqueFd> fds;
      for (int i = 0; i < 2 * kPerUser; ++i) fds.push_back(dial(socket));
      char c = 'h';
      if (::write(ready[1], &c, 1) != 1) return 1;
      ::pause();
      return 0;
    });
    ::close(ready[1]);
    char c = 0;
    bool ok = ::read(ready[0], &c, 1) == 1 && measure(held);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return ok;
  };
  for (auto _ : bench) {
    bool ok = (round % 2 == 0) ? (whileHeld() && measure(idle)) : (measure(idle) && whileHeld());
    if (!ok) {
      bench.SkipWithError("a probe was not answered");
      return;
    }
    ++round;
  }
  bench.counters["held_median_ms"] = median(held);
  bench.counters["held_worst_ms"] = held.empty() ? 0 : *std::max_element(held.begin(), held.end());
  bench.counters["idle_median_ms"] = median(idle);
  bench.counters["idle_worst_ms"] = idle.empty() ? 0 : *std::max_element(idle.begin(), idle.end());
}

BENCHMARK(BM_ProbeWhileAnotherUserHoldsItsSlots)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
