#include "soak/soak.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/sanitizer.h"
#include "base/socket.h"
#include "builddescription/build_settings.h"
#include "helperprotocol/helperprotocol.h"
#include "installhelperfixture/installhelperfixture.h"
#include "nlohmann/json.hpp"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"
#include "updatechecks/updatechecks.h"
#include "updatemachine/updatemachine.h"

namespace soak {
namespace {

namespace settings = builddescription::settings;
using Clock = std::chrono::steady_clock;
using updatechecks::ReadFile;
using updatemachine::Machine;

// Bound of every wait of a round: an update takes seconds, a rolled-back one its health timeout
// more, recovery a coordinator run or two.
constexpr std::chrono::seconds kRoundBound(240);
// The silent versions' health timeout: their rounds roll back after it.
constexpr const char* kHealthTimeout = "--health-timeout-ms=2000";
// A probe is answered within the bound its client (brenvik) gives it.
constexpr auto kProbeBound = std::chrono::seconds(3);
// Records of finalized transactions the daemon keeps; one more may be open.
constexpr int kRetainedTransactions = 256;
// Per transaction the daemon keeps its record (at most 1 MiB) and request (at most 256 KiB); the
// coordinator copy only while open.
constexpr int64_t kRetainedBytesPerTransaction = 1024 * 1024 + 256 * 1024;
constexpr int64_t kCoordinatorCopyBound = 256LL * 1024 * 1024;
constexpr int64_t kMiB = 1024 * 1024;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int64_t statusKiB(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// What each open descriptor of a process refers to ("3 socket:[123]").
std::vector<std::string> descriptorTargets(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : operationfixture::ListDir(dir)) {
    char target[512];
    const ssize_t n = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    out.push_back(name + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  return out;
}

// Open descriptors of a process, and how many of them are sockets.
std::pair<int, int> descriptors(pid_t pid) {
  int sockets = 0;
  const std::vector<std::string> targets = descriptorTargets(pid);
  for (const std::string& t : targets) sockets += t.find(" socket:") != std::string::npos;
  return {static_cast<int>(targets.size()), sockets};
}

// Bytes of regular files and number of entries under root.
std::pair<int64_t, int> usage(const std::string& root) {
  int64_t bytes = 0;
  int entries = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    ++entries;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += st.st_size;
  }
  return {bytes, entries};
}

std::string versionOf(int n) { return "1." + std::to_string(n) + ".0"; }
bool silent(int n) { return n > 0 && n % 3 == 0; }

// ---- load: other users keep their share of the daemon's connections busy --------------------

// One user's share of connections, wave after wave until told to stop: each connection sends a
// probe (echoed by the daemon) or a garbage frame (the daemon hangs up). Writes a line per
// connection to out: "p MS" answered probe, "u" unanswered, "g" hung up on garbage, "k" kept.
[[noreturn]] void loadUser(uid_t uid, const std::string& socketPath, int connections, int stopFd, int out) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(70);
  std::string report;
  auto emit = [&](const std::string& line) {
    report += line + "\n";
    if (report.size() > 4096) {
      if (::write(out, report.data(), report.size()) < 0) ::_exit(70);
      report.clear();
    }
  };
  const std::string garbage = std::string("\xff\x00\x00\x10garbage frame!!", 19);
  for (int wave = 0; wave < 200; ++wave) {
    pollfd stop{stopFd, POLLIN, 0};
    if (wave > 0 && ::poll(&stop, 1, 0) > 0) break;
    struct Open {
      std::unique_ptr<base::SocketConn> conn;
      std::string nonce;
      Clock::time_point start;
    };
    std::vector<Open> open;
    for (int i = 0; i < connections; ++i) {
      Open o;
      o.start = Clock::now();
      const base::Context ctx = base::WithTimeout(base::Context::Background(), kProbeBound);
      auto dialed = base::DialUnix(ctx, socketPath);
      if (dialed.ok()) {
        o.conn = std::move(dialed).value();
        (void)o.conn->SetDeadline(o.start + kProbeBound);
        if (i % 2 == 0) {
          auto nonce = helperprotocol::NewLaunchProbeNonce();
          if (nonce.ok() && !helperprotocol::SendLaunchProbe(o.conn.get(), *nonce)) o.nonce = *nonce;
        } else {
          (void)o.conn->Write(garbage.data(), garbage.size());
        }
      }
      open.push_back(std::move(o));
    }
    for (size_t i = 0; i < open.size(); ++i) {
      Open& o = open[i];
      const bool probe = i % 2 == 0;
      if (!o.conn) {
        emit(probe ? "u" : "k");
        continue;
      }
      if (probe) {
        const bool answered = !o.nonce.empty() && !helperprotocol::ReadLaunchProbeResponse(o.conn.get(), o.nonce);
        emit(answered ? "p " + std::to_string(msSince(o.start)) : "u");
      }
      // Until the daemon hangs up (after the echo, or on the garbage), so that the next wave
      // finds the user's slots given back.
      char byte;
      auto read = o.conn->Read(&byte, 1);
      const bool hungUp = read.ok() ? *read == 0 : !base::Is(read.error(), base::ErrDeadlineExceeded());
      if (!probe) emit(hungUp ? "g" : "k");
      (void)o.conn->Close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pace of the waves
  }
  if (!report.empty() && ::write(out, report.data(), report.size()) < 0) ::_exit(70);
  ::_exit(0);
}

class Load {
 public:
  Load(const std::vector<uid_t>& users, const std::string& socketPath, int connections) {
    int stop[2], out[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    stop_.Reset(stop[1]);
    out_.Reset(out[0]);
    for (uid_t uid : users) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(stop[1]);
        ::close(out[0]);
        loadUser(uid, socketPath, connections, stop[0], out[1]);
      }
      if (pid > 0) children_.push_back(pid);
    }
    ::close(stop[0]);
    ::close(out[1]);
  }
  // Stops the waves and adds what the users saw to stats.
  void Finish(LoadStats& stats, std::vector<double>& latencies) {
    stop_.Reset();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_.get(), buf, sizeof buf)) != 0;) {
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    for (pid_t pid : children_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) stats.broken.push_back("a load user did not end cleanly");
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line[0] == 'p' || line[0] == 'u') ++stats.probes;
      if (line[0] == 'p') {
        ++stats.answered;
        latencies.push_back(std::strtod(line.c_str() + 2, nullptr));
      }
      if (line[0] == 'g' || line[0] == 'k') ++stats.garbage;
      if (line[0] == 'g') ++stats.hungUp;
    }
  }

 private:
  base::UniqueFd stop_, out_;
  std::vector<pid_t> children_;
};

// Ids of throwaway users: no password entry, no process.
std::vector<uid_t> throwawayUsers(int n) {
  std::random_device random;
  for (int tries = 0; tries < 100; ++tries) {
    const uid_t base = 300000 + static_cast<uid_t>(random() % 600000);
    std::vector<uid_t> users;
    for (uid_t uid = base; uid < base + static_cast<uid_t>(n); ++uid) {
      if (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr || !Machine::ProcessesOf(uid).empty()) break;
      users.push_back(uid);
    }
    if (static_cast<int>(users.size()) == n) return users;
  }
  return {};
}

// ---- the soak ---------------------------------------------------------------------------------

class Soak {
 public:
  explicit Soak(const Options& options)
      : options_(options), work_(options.workDir), random_(options.seed),
        machine_(updatemachine::Options{options.programs.helper, work_ + "/artifacts", prepareWork()}),
        checks_(machine_) {}

  Report Run() {
    report_.seed = options_.seed;
    print("seed " + std::to_string(options_.seed) + "\n");
    report_.refusal = machine_.Refusal();
    if (report_.refusal.empty()) report_.refusal = setUp();
    if (!report_.refusal.empty()) {
      print("refused: " + report_.refusal + "\n");
      return report_;
    }
    print(header());
    std::vector<double> latencies;
    for (int n = 1; n <= options_.rounds; ++n) {
      const bool loaded = options_.loadEvery > 0 && n % options_.loadEvery == 0;
      report_.rounds.push_back(round(n, loaded, latencies));
      const RoundStats& done = report_.rounds.back();
      print(row(done));
      // A daemon process's descriptors once, when it first served a round, and whenever they change.
      if (report_.rounds.size() < 2 || report_.rounds[report_.rounds.size() - 2].daemonDescriptors != done.daemonDescriptors) {
        print("      daemon " + std::to_string(done.daemonPid) + " descriptors: " + done.daemonDescriptors + "\n");
      }
      if (!machine_.DaemonRunning()) break;
    }
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      report_.load.medianMs = latencies[latencies.size() / 2];
      report_.load.worstMs = latencies.back();
    }
    print(summary());
    return report_;
  }

 private:
  std::string prepareWork() {
    for (const char* dir : {"machine", "artifacts", "bundles", "feed", "programs"}) {
      ::mkdir((work_ + "/" + dir).c_str(), 0755);
    }
    ::chmod(work_.c_str(), 0755);
    return work_ + "/machine";
  }

  void print(const std::string& text) const {
    if (options_.out) *options_.out << text << std::flush;
  }

  // The programs of the bundles without their debugging information (the artifacts stay small),
  // version 1.0.0 installed and published, the daemon started.
  std::string setUp() {
    const Programs& p = options_.programs;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {p.coordinator, "ravelon"}, {p.helper, "install-helper"}, {p.provider, "brenvik"}, {p.application, "app"}}) {
      const std::string dest = work_ + "/programs/" + to;
      if (updatemachine::Run("/usr/bin/strip", {"-o", dest, from}).exitCode != 0 &&
          updatemachine::Run("/bin/cp", {from, dest}).exitCode != 0) {
        return "cannot copy " + from;
      }
    }
    if (std::string why = makeVersion(0); !why.empty()) return why;
    if (!machine_.Install(versionOf(0))) return "cannot install 1.0.0";
    if (!machine_.StartDaemon()) return "the daemon did not start: " + ReadFile(machine_.DaemonLog());
    installed_ = versionOf(0);
    return "";
  }

  // Makes version 1.N.0 (silent every third) and publishes it.
  std::string makeVersion(int n) {
    const Programs& p = options_.programs;
    const std::string version = versionOf(n);
    const std::string archive = machine_.Artifact(version);
    const std::string programs = work_ + "/programs/";
    auto made = updatemachine::Run(
        p.makeBundle,
        {"--out", work_ + "/bundles", "--version", version, "--executable", programs + "app", "--coordinator",
         programs + "ravelon", "--helper", programs + "install-helper", "--provider", programs + "brenvik", "--archive",
         archive, "--release-tool", p.releaseTool, "--bundle-name", std::string(settings::kApplicationBundleName),
         "--identifier", std::string(settings::kApplicationIdentifier), "--executable-name",
         std::string(settings::kExecutableName), "--product", std::string(settings::kProductIdentifier), "--edition",
         std::string(settings::kEdition), "--provider-bundle-name", std::string(settings::kProviderBundleName),
         "--health", silent(n) ? "silent" : "acknowledge"});
    if (made.exitCode != 0) return "make-bundle " + version + ": " + made.err;
    auto published = updatemachine::Run(p.releaseTool, {"publish", "--key", machine_.Work("release-signing.pem"), "--feed",
                                                        work_ + "/feed", "--artifact", archive, "--version", version,
                                                        "--channel", "stable"});
    if (published.exitCode != 0) return "publish " + version + ": " + published.err;
    return "";
  }

  // The published manifest and artifact of a version, from the feed.
  std::pair<std::string, std::string> published(const std::string& version) const {
    nlohmann::json feed = nlohmann::json::parse(ReadFile(work_ + "/feed/feed.json"), nullptr, false);
    if (!feed.is_object() || !feed.contains("feed")) return {};
    for (const auto& release : feed["feed"]["releases"]) {
      if (release.value("version", "") == version) {
        return {work_ + "/feed/" + release["manifest"]["url"].get<std::string>(),
                work_ + "/feed/" + release["artifact"]["url"].get<std::string>()};
      }
    }
    return {};
  }

  // Artifacts of versions no longer installed or asked for: the vendor's directory would keep
  // them, and the application's cache holds them until it is cleared; the soak keeps the disk
  // flat (the feed still lists them).
  // The vendor's side keeps only the live versions' artifacts; what the application keeps in its
  // user data is its own to bound (and judged by the flatness).
  void prune(const std::set<std::string>& live) {
    for (const std::string& old : made_) {
      if (live.count(old)) continue;
      ::unlink(machine_.Artifact(old).c_str());
      ::unlink(published(old).second.c_str());
    }
    for (auto it = made_.begin(); it != made_.end();) it = live.count(*it) ? std::next(it) : made_.erase(it);
  }

  std::vector<std::string> requestArguments(const std::string& target) const {
    const auto [targetManifest, targetArtifact] = published(target);
    const auto [rollbackManifest, rollbackArtifact] = published(installed_);
    return {"/usr/bin/setpriv",
            "--reuid=" + std::to_string(machine_.User()),
            "--regid=" + std::to_string(machine_.User()),
            "--clear-groups",
            Machine::ApplicationExecutable(),
            "--request-update",
            "--target-version=" + target,
            "--target-manifest=" + targetManifest,
            "--target-installer=" + targetArtifact,
            "--rollback-version=" + installed_,
            "--rollback-manifest=" + rollbackManifest,
            "--rollback-installer=" + rollbackArtifact,
            kHealthTimeout};
  }

  // The user quits the running instance before the next round asks for an update.
  void quitApplication() {
    for (pid_t pid : machine_.ApplicationProcesses()) ::kill(pid, SIGTERM);
    for (pid_t pid : machine_.ApplicationProcesses()) Machine::WaitForExit(pid, std::chrono::seconds(10));
    machine_.KillUserProcesses();
  }

  // Kills the victim; false when none of it ran.
  bool kill(const std::string& victim) {
    if (victim == "daemon") {
      if (!machine_.DaemonRunning()) return false;
      machine_.KillDaemon();
      daemonTemporary_ = updatechecks::TemporaryFiles(machine_.Work("state"));
      for (const std::string& left : checks_.Leftovers()) {
        if (left.rfind("/var/run/", 0) == 0) allowedLeftovers_.push_back(left);
      }
      // Restarted at once, as a service manager restarts a service that died.
      if (!machine_.StartDaemon()) restartFailed_ = true;
      return true;
    }
    std::vector<pid_t> pids = victim == "ravelon" ? checks_.Coordinators() : machine_.ApplicationProcesses();
    if (pids.empty()) return false;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) Machine::WaitForExit(pid, std::chrono::seconds(10));
    for (const std::string& t : updatechecks::TemporaryFiles(machine_.UserData())) allowedTemporary_.push_back(t);
    for (const std::string& left : checks_.Leftovers()) allowedLeftovers_.push_back(left);
    return true;
  }

  RoundStats round(int n, bool loaded, std::vector<double>& latencies) {
    RoundStats stats;
    stats.round = n;
    stats.from = installed_;
    stats.target = versionOf(n);
    const Clock::time_point begin = Clock::now();
    if (std::string why = makeVersion(n); !why.empty()) {
      stats.broken.push_back(why);
      return stats;
    }
    made_.insert(stats.target);
    made_.insert(installed_);
    stats.publishMs = msSince(begin);
    quitApplication();

    // The kill of this round, drawn from the seed: which program and when (within the time a
    // round without a kill takes). A round under load has none: its probes must all be answered.
    std::optional<std::pair<std::string, double>> plan;
    std::uniform_real_distribution<double> unit(0, 1);
    if (unit(random_) < options_.killShare && !loaded) {
      static const char* const victims[] = {"ravelon", "daemon", "application"};
      const std::string victim = victims[std::uniform_int_distribution<int>(0, 2)(random_)];
      plan = std::make_pair(victim, unit(random_) * (silent(n) ? silentRoundMs_ : roundMs_));
    }

    const size_t logFrom = ReadFile(machine_.DaemonLog()).size();
    const Clock::time_point start = Clock::now();
    std::optional<updatechecks::PreparedOperation> op;
    updatechecks::OperationEvidence evidence;
    std::string recovery;
    std::optional<Load> load;
    int restingFds = 0, restingSockets = 0;
    if (loaded) {
      std::tie(restingFds, restingSockets) = descriptors(machine_.DaemonPid());
      load.emplace(loadUsers(), Machine::HelperSocketPath(), options_.connectionsPerUser);
    }
    // The application asks; a kill before it prepared the operation leaves nothing to recover,
    // and the user asks again.
    for (int attempt = 0; attempt < 2 && !op; ++attempt) {
      const std::string outFile = work_ + "/application.out";
      const pid_t app = updatemachine::Start(requestArguments(stats.target),
                                             {"PATH=/usr/bin:/bin", "HOME=" + machine_.Home()}, outFile);
      bool reaped = app < 0, killed = !plan || attempt > 0;
      const bool ended = installhelperfixture::Eventually(
          [&] {
            if (!killed && msSince(start) >= plan->second) {
              killed = true;
              std::ostringstream what;
              what << plan->first << "@" << static_cast<int64_t>(plan->second) << "ms";
              stats.kill = what.str() + (kill(plan->first) ? "" : "(missed)");
              if (op) evidence.sequenceAfterKill = sequence(*op);
            }
            int status = 0;
            if (!reaped && ::waitpid(app, &status, WNOHANG) == app) reaped = true;
            if (!op) op = checks_.OperationOf(ReadFile(outFile));
            if (load && op && operationfixture::Exists(op->Path("result.json"))) finishLoad(load, latencies);
            return reaped && killed;
          },
          kRoundBound);
      if (!ended) {
        stats.broken.push_back("the application's request did not end");
        ::kill(app, SIGKILL);
        ::waitpid(app, nullptr, 0);
      }
      const std::string said = ReadFile(outFile);
      if (said.find("update ready") != std::string::npos || said.find("update rejected") != std::string::npos) {
        evidence.answered = true;
      }
      if (!op) recovery = "asked again; ";
    }
    if (!op) {
      if (load) finishLoad(load, latencies);
      stats.broken.push_back("no operation prepared: " + ReadFile(work_ + "/application.out"));
      stats.updateMs = msSince(start);
      return stats;
    }
    if (restartFailed_) {
      const std::string log = ReadFile(machine_.DaemonLog());
      stats.broken.push_back("the daemon did not restart: " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    }
    evidence.temporaryAfterKill = allowedTemporary_;
    recovery += checks_.WayForward(*op, logFrom, evidence, stats.broken, kRoundBound);
    if (load) finishLoad(load, latencies);
    stats.updateMs = msSince(start);
    stats.recovery = recovery;
    const updatechecks::Expected expected{stats.target, installed_, silent(n) ? "ROLLED_BACK" : "COMMITTED",
                                          earlierOperations_};
    earlierOperations_.push_back(op->operationId);
    checks_.UpdateInvariants(expected, *op, evidence, daemonTemporary_, allowedLeftovers_, stats.recovery, stats.final,
                             stats.broken);
    // An application killed before it acknowledged its health is rolled back, as a silent one is.
    if (stats.kill.rfind("application@", 0) == 0 && stats.kill.find("(missed)") == std::string::npos) {
      stats.broken.erase(std::remove(stats.broken.begin(), stats.broken.end(), "ended ROLLED_BACK"), stats.broken.end());
    }
    if (!plan) (silent(n) ? silentRoundMs_ : roundMs_) = stats.updateMs;
    if (!stats.broken.empty()) {
      // What a broken round needs to be understood: the daemon's lines about its operation.
      for (const std::string& line : checks_.DaemonLines(*op, logFrom)) stats.broken.push_back("daemon: " + line);
    }
    const std::string now = machine_.InstalledVersion();
    if (now != stats.target && now != installed_) stats.broken.push_back("installed " + now);
    if (!now.empty()) installed_ = now;
    prune({installed_});
    measure(stats);
    if (loaded) {
      LoadStats& l = report_.load;
      ++l.rounds;
      l.restingFds = restingFds;
      l.restingSockets = restingSockets;
      std::tie(l.afterFds, l.afterSockets) = descriptors(machine_.DaemonPid());
      if (l.afterFds != l.restingFds || l.afterSockets != l.restingSockets) {
        l.broken.push_back("round " + std::to_string(n) + ": the daemon holds " + std::to_string(l.afterFds) +
                           " descriptors (" + std::to_string(l.afterSockets) + " sockets) after the load, " +
                           std::to_string(l.restingFds) + " (" + std::to_string(l.restingSockets) + ") before");
      }
      // The load must not change how the round ends: a silent version still rolls back.
      const char* const outcome = silent(n) ? "ROLLED_BACK" : "COMMITTED";
      if (stats.final.rfind(outcome, 0) != 0) l.broken.push_back("round " + std::to_string(n) + " ended " + stats.final);
    }
    return stats;
  }

  int64_t sequence(const updatechecks::PreparedOperation& op) const {
    auto state = protocol::ParseOperationStateDocument(ReadFile(op.Path("state.json")));
    return state.ok() ? state->Sequence : 0;
  }

  void finishLoad(std::optional<Load>& load, std::vector<double>& latencies) {
    load->Finish(report_.load, latencies);
    load.reset();
  }

  const std::vector<uid_t>& loadUsers() {
    if (loadUsers_.empty()) loadUsers_ = throwawayUsers(options_.loadUsers);
    return loadUsers_;
  }

  // The daemon at rest after the round: its descriptors back to what they were after the last
  // round it served (connections end on threads of their own; bounded wait), then measured.
  void measure(RoundStats& stats) {
    const pid_t pid = machine_.DaemonPid();
    stats.daemonPid = pid;
    const RoundStats* before = nullptr;
    for (const RoundStats& r : report_.rounds) {
      if (r.daemonPid == pid) before = &r;
    }
    if (before) {
      installhelperfixture::Eventually([&] { return descriptors(pid).first <= before->daemonFds; }, std::chrono::seconds(5));
    }
    const std::vector<std::string> targets = descriptorTargets(pid);
    stats.daemonFds = static_cast<int>(targets.size());
    for (const std::string& t : targets) stats.daemonDescriptors += (stats.daemonDescriptors.empty() ? "" : ", ") + t;
    stats.daemonRssKiB = statusKiB(pid, "VmRSS");
    std::tie(stats.stateBytes, stats.stateEntries) = usage(machine_.Work("state"));
    stats.transactions = static_cast<int>(operationfixture::ListDir(machine_.Work("state") + "/transactions").size());
    stats.leftovers = static_cast<int>(checks_.Leftovers().size());
    stats.userDataBytes = usage(machine_.UserData()).first;
  }

  static std::string header() {
    std::ostringstream out;
    out << std::left << std::setw(6) << "round" << std::setw(18) << "update" << std::setw(24) << "kill" << std::setw(32)
        << "final" << std::right << std::setw(9) << "ms" << std::setw(10) << "rss KiB" << std::setw(5) << "fds"
        << std::setw(11) << "state B" << std::setw(7) << "files" << std::setw(6) << "txns" << std::setw(6) << "left"
        << "  recovery\n";
    return out.str();
  }

  static std::string row(const RoundStats& r) {
    std::ostringstream out;
    out << std::left << std::setw(6) << r.round << std::setw(18) << (r.from + "->" + r.target) << std::setw(24) << r.kill
        << std::setw(32) << r.final.substr(0, 31) << std::right << std::setw(9) << static_cast<int64_t>(r.updateMs)
        << std::setw(10) << r.daemonRssKiB << std::setw(5) << r.daemonFds << std::setw(11) << r.stateBytes << std::setw(7)
        << r.stateEntries << std::setw(6) << r.transactions << std::setw(6) << r.leftovers << "  " << r.recovery << "\n";
    for (const std::string& b : r.broken) out << "      BROKEN: " << b << "\n";
    return out.str();
  }

  std::string summary() const {
    std::ostringstream out;
    std::vector<double> times;
    int kills = 0, broken = 0;
    std::map<std::string, int> endings;
    for (const RoundStats& r : report_.rounds) {
      times.push_back(r.updateMs + r.publishMs);
      if (r.kill != "-") ++kills;
      if (!r.broken.empty()) ++broken;
      ++endings[r.final.substr(0, r.final.find(','))];
    }
    std::sort(times.begin(), times.end());
    out << "summary: seed " << report_.seed << ", " << report_.rounds.size() << " rounds, " << kills << " kills, "
        << broken << " rounds broken;";
    for (const auto& [status, count] : endings) out << " " << status << " " << count;
    out << "\n";
    if (!times.empty()) {
      out << std::fixed << std::setprecision(0) << "round time (make, publish, update, checks): median "
          << times[times.size() / 2] << " ms, worst " << times.back() << " ms\n";
      const RoundStats& last = report_.rounds.back();
      out << "daemon: pid " << last.daemonPid << ", rss " << last.daemonRssKiB << " KiB, " << last.daemonFds
          << " descriptors; state directory " << last.stateBytes << " bytes in " << last.stateEntries << " entries ("
          << last.transactions << " transactions); leftovers " << last.leftovers << "; user data "
          << last.userDataBytes << " bytes\n";
      const RoundStats* reference = Reference(report_);
      out << "flatness compared with round " << (reference ? std::to_string(reference->round) : std::string("(none)"))
          << (reference ? ": rss " + std::to_string(reference->daemonRssKiB) + " KiB, " +
                              std::to_string(reference->daemonFds) + " descriptors"
                        : std::string(": the last daemon process served too few rounds"))
          << "\n";
    }
    if (report_.load.rounds > 0) {
      const LoadStats& l = report_.load;
      out << std::setprecision(1) << "load: " << l.rounds << " rounds, " << options_.loadUsers << " users x "
          << options_.connectionsPerUser << " connections; probes " << l.answered << "/" << l.probes
          << " answered, latency median " << l.medianMs << " ms, worst " << l.worstMs << " ms; garbage frames "
          << l.hungUp << "/" << l.garbage << " hung up; daemon descriptors " << l.restingFds << " at rest, "
          << l.afterFds << " after (sockets " << l.restingSockets << ", " << l.afterSockets << ")\n";
      for (const std::string& b : l.broken) out << "  LOAD BROKEN: " << b << "\n";
    }
    for (const std::string& f : Flatness(report_)) out << "  NOT FLAT: " << f << "\n";
    return out.str();
  }

  Options options_;
  std::string work_;
  std::mt19937_64 random_;
  Machine machine_;
  updatechecks::UpdateChecks checks_;
  Report report_;
  std::string installed_;
  std::set<std::string> made_;
  std::vector<uid_t> loadUsers_;
  bool restartFailed_ = false;
  std::vector<std::string> earlierOperations_;
  // What killed processes left (cumulative: a later round must not add to it).
  std::vector<std::string> allowedLeftovers_, allowedTemporary_, daemonTemporary_;
  // The last time a round without a kill took: the window a kill is drawn in.
  double roundMs_ = 4000, silentRoundMs_ = 6000;
};

}  // namespace

uint64_t RandomSeed() {
  std::random_device random;
  return (static_cast<uint64_t>(random()) << 32) ^ random();
}

Report Run(const Options& options) {
  Soak soak(options);
  return soak.Run();
}

const RoundStats* Reference(const Report& report) {
  if (report.rounds.empty()) return nullptr;
  const pid_t pid = report.rounds.back().daemonPid;
  int served = 0;
  for (const RoundStats& r : report.rounds) {
    if (r.daemonPid != pid) continue;
    ++served;
    if (r.round == 10 || (r.round > 10 && served == 3)) return &r == &report.rounds.back() ? nullptr : &r;
  }
  return nullptr;
}

std::vector<std::string> Flatness(const Report& report) {
  std::vector<std::string> out;
  if (report.rounds.empty()) return {"no round ran"};
  const RoundStats& last = report.rounds.back();
  const RoundStats* reference = Reference(report);
  if (reference) {
    // A sanitizer's allocator keeps what is freed in its quarantine (up to 256 MiB) by design: its
    // resident set says nothing about the daemon's, so only the default build judges it.
    if (!base::kSanitizerBuild && last.daemonRssKiB - reference->daemonRssKiB > kMiB / 1024) {
      out.push_back("daemon resident set " + std::to_string(last.daemonRssKiB) + " KiB after round " +
                    std::to_string(last.round) + ", " + std::to_string(reference->daemonRssKiB) + " KiB after round " +
                    std::to_string(reference->round));
    }
    if (last.userDataBytes - reference->userDataBytes > kMiB) {
      out.push_back("the application's user data " + std::to_string(last.userDataBytes) + " bytes after round " +
                    std::to_string(last.round) + ", " + std::to_string(reference->userDataBytes) + " after round " +
                    std::to_string(reference->round));
    }
    if (last.daemonFds != reference->daemonFds) {
      out.push_back("daemon descriptors " + std::to_string(last.daemonFds) + " after round " + std::to_string(last.round) +
                    " (" + last.daemonDescriptors + "), " + std::to_string(reference->daemonFds) + " after round " +
                    std::to_string(reference->round) + " (" + reference->daemonDescriptors + ")");
    }
  }
  // A killed round may leave its transaction unfinalized until the daemon settles it; the next
  // round that finalizes normally prunes back to the retained count.
  int killStreak = 0;
  for (const RoundStats& r : report.rounds) {
    const std::string at = "round " + std::to_string(r.round) + ": ";
    killStreak = r.kill == "-" ? 0 : killStreak + 1;
    if (r.transactions > kRetainedTransactions + 1 + killStreak) {
      out.push_back(at + std::to_string(r.transactions) + " transactions kept");
    }
    if (r.stateBytes > static_cast<int64_t>(r.transactions) * kRetainedBytesPerTransaction + kCoordinatorCopyBound) {
      out.push_back(at + "state directory of " + std::to_string(r.stateBytes) + " bytes");
    }
  }
  // Leftovers grow only with kills.
  for (size_t i = 1; i < report.rounds.size(); ++i) {
    const RoundStats& r = report.rounds[i];
    if (r.kill == "-" && r.leftovers > report.rounds[i - 1].leftovers) {
      out.push_back("round " + std::to_string(r.round) + " without a kill left " +
                    std::to_string(r.leftovers - report.rounds[i - 1].leftovers) + " more behind");
    }
  }
  return out;
}

}  // namespace soak
