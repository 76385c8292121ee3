// fenra-install-helper: the root install helper daemon.
//
//   fenra-install-helper --trusted-key FILE [--socket PATH] [--state-dir DIR] [--applications-dir DIR]
//                        [--max-connections N] [--max-connections-per-user N] [--open-read-timeout-ms N]
//                        [--action-read-timeout-ms N] [--coordinator-group NAME]
//   fenra-install-helper systemd-unit --executable PATH --trusted-key FILE [--output FILE]
//   fenra-install-helper service init [--coordinator-group NAME]|approve NAME|revoke NAME
//       (the service registry and the coordinator group, root only)
//   fenra-install-helper transactions [--state-dir DIR]  (the open transactions, root only)
//
// The daemon runs in the foreground, as a service manager starts it, writes "ready" and a line
// feed to standard output once it accepts connections, logs one line per event to standard error
// and stops on SIGTERM or SIGINT. Exit codes: 0 stopped, 64 invalid invocation, 70 failure.
// The extractor mode (extractorMode below) is how the daemon runs its installer child.
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "appservice/appservice.h"
#include "builddescription/build_settings.h"
#include "bundleinstall/bundleinstall.h"
#include "base/path.h"
#include "daemon.h"
#include "operation/files.h"
#include "recovery.h"
#include "stop.h"
#include "releasemanifest/releasemanifest.h"

namespace {

namespace settings = builddescription::settings;
using namespace installhelper;

constexpr const char* extractorMode = "extract-installer";
constexpr const char* defaultStateDir = "/var/lib/fenra-install-helper";
constexpr const char* defaultApplicationsDir = "/Applications";

int usage(const std::string& why) {
  std::cerr << "fenra-install-helper: " << why << "\n"
            << "usage: fenra-install-helper --trusted-key FILE [--socket PATH] [--state-dir DIR] "
               "[--applications-dir DIR] [--max-connections N] [--max-connections-per-user N] "
               "[--open-read-timeout-ms N] [--action-read-timeout-ms N] [--coordinator-group NAME]\n"
            << "       fenra-install-helper service init [--coordinator-group NAME]|approve NAME|revoke NAME\n"
            << "       fenra-install-helper transactions [--state-dir DIR]\n";
  return 64;
}

int fail(const std::string& why) {
  std::cerr << "fenra-install-helper: " << why << "\n";
  return 70;
}

std::optional<uint64_t> positive(const std::string& text) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t v = std::stoull(text);
  if (v == 0) return std::nullopt;
  return v;
}

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 && static_cast<size_t>(n) < sizeof(buf) ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The trusted key must be root's own file: nobody else may have put it there.
base::Result<releasemanifest::Key> loadTrustedKey(const std::string& path) {
  base::Result<std::string> pem = operation::readBoundedFile(operation::SystemFileCalls(), path, 16384);
  if (!pem.ok()) return pem.error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::PathErr("open", path, EPERM);
  return releasemanifest::LoadPublicKey(*pem);
}

// The systemd unit that runs this daemon with the build's settings.
int printSystemdUnit(const std::vector<std::string>& args) {
  std::string executable, key, output;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--executable") executable = args[i + 1];
    else if (args[i] == "--trusted-key") key = args[i + 1];
    else if (args[i] == "--output") output = args[i + 1];
    else return usage("unknown argument " + args[i]);
  }
  if (args.size() % 2 != 0 || executable.empty() || executable[0] != '/' || key.empty() || key[0] != '/') {
    return usage("systemd-unit needs --executable PATH and --trusted-key FILE");
  }
  std::string unit = "# Generated from the build settings; do not edit.\n[Unit]\nDescription=Install helper daemon " +
                     std::string(settings::kHelperDaemonLabel) +
                     "\nAfter=local-fs.target\n\n[Service]\nType=simple\nExecStart=" + executable + " --socket " +
                     std::string(settings::kHelperSocketPath) + " --state-dir " + defaultStateDir + " --trusted-key " +
                     key + " --applications-dir " + defaultApplicationsDir +
                     "\nRestart=on-failure\nRestartSec=2\nUMask=0077\n\n[Install]\nWantedBy=multi-user.target\n";
  if (output.empty()) {
    std::cout << unit;
    return 0;
  }
  if (base::Error err = operation::writeAtomicFile(operation::SystemFileCalls(), base::DirName(output),
                                                   base::BaseName(output), ".unit-", unit)) {
    return fail(err.Message());
  }
  ::chmod(output.c_str(), 0644);
  return 0;
}

// The coordinator group, created as a system group when it does not exist yet (root only).
int ensureCoordinatorGroup(const std::string& name) {
  const bool valid = !name.empty() && name.size() <= 32 && (std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                     name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos;
  if (!valid) return usage("invalid coordinator group name " + name);
  if (::geteuid() != 0) {
    std::cerr << "fenra-install-helper: service init: only root may administer services\n";
    return 65;
  }
  if (!bundleinstall::LookUpGroup(name).ok()) {
    pid_t pid = -1;
    std::vector<std::string> argv = {"/usr/sbin/groupadd", "--system", name};
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    int status = 0;
    if (int e = posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), noEnvironment); e != 0) {
      return fail("service init: groupadd: " + base::Errno(e).Message());
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("service init: groupadd " + name + " failed");
  }
  base::Result<gid_t> gid = bundleinstall::LookUpGroup(name);
  if (!gid.ok()) return fail("service init: " + gid.error().Message());
  std::cout << "coordinator group " << name << " ready (gid " << *gid << ")\n";
  return 0;
}

// service init [--coordinator-group NAME] also makes the coordinator group; the rest is the
// service registry's.
int serviceAdministration(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "init") {
    std::string group = DaemonConfig().CoordinatorGroup;
    if (args.size() == 3 && args[1] == "--coordinator-group") {
      group = args[2];
      args.resize(1);
    }
    if (args.size() == 1) {
      if (int code = ensureCoordinatorGroup(group); code != 0) return code;
    }
  }
  return appservice::RunServiceAdministration(args, std::cout, std::cerr);
}

// Prints the open transactions and the state directory's use, one line of JSON.
int listTransactions(const std::vector<std::string>& args) {
  std::string stateDir = defaultStateDir;
  if (args.size() == 2 && args[0] == "--state-dir") {
    stateDir = args[1];
  } else if (!args.empty()) {
    return usage("transactions takes only --state-dir DIR");
  }
  if (stateDir.empty() || stateDir[0] != '/') return usage("paths must be absolute: " + stateDir);
  if (::geteuid() != 0) {
    std::cerr << "fenra-install-helper: transactions: must run as root\n";
    return 65;
  }
  base::Result<std::unique_ptr<TransactionStore>> store = TransactionStore::Open(stateDir);
  if (!store.ok()) return fail("state directory: " + store.error().Message());
  base::Error err;
  TransactionsReport report = (*store)->Report(&err);
  if (err) std::cerr << "fenra-install-helper: unreadable records: " << err.Message() << "\n";
  std::cout << strictjson::Encode(report) << "\n" << std::flush;
  return std::cout ? 0 : 70;
}

int runDaemon(const std::vector<std::string>& args) {
  std::string socketPath(settings::kHelperSocketPath), stateDir = defaultStateDir,
      applicationsDir = defaultApplicationsDir, keyPath;
  DaemonConfig config;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return usage(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--socket") {
      socketPath = value;
    } else if (flag == "--state-dir") {
      stateDir = value;
    } else if (flag == "--trusted-key") {
      keyPath = value;
    } else if (flag == "--applications-dir") {
      applicationsDir = value;
    } else if (flag == "--coordinator-group") {
      if (value.empty()) return usage("--coordinator-group needs a name");
      config.CoordinatorGroup = value;
    } else if (flag == "--max-connections" || flag == "--max-connections-per-user" ||
               flag == "--open-read-timeout-ms" || flag == "--action-read-timeout-ms") {
      std::optional<uint64_t> n = positive(value);
      if (!n) return usage(flag + " needs a positive number");
      if (flag == "--max-connections") config.MaxConnections = *n;
      if (flag == "--max-connections-per-user") config.MaxConnectionsPerUser = *n;
      if (flag == "--open-read-timeout-ms") config.OpenReadTimeout = std::chrono::milliseconds(*n);
      if (flag == "--action-read-timeout-ms") config.ActionReadTimeout = std::chrono::milliseconds(*n);
    } else {
      return usage("unknown argument " + flag);
    }
  }
  if (keyPath.empty()) return usage("--trusted-key is required");
  for (const std::string* p : {&socketPath, &stateDir, &applicationsDir, &keyPath}) {
    if (p->empty() || (*p)[0] != '/') return usage("paths must be absolute: " + *p);
  }
  if (::geteuid() != 0) return fail("must run as root");

  std::mutex logMu;
  config.Log = [&logMu](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMu);
    std::cerr << "fenra-install-helper: " << line << std::endl;
  };
  base::Result<releasemanifest::Key> key = loadTrustedKey(keyPath);
  if (!key.ok()) return fail("trusted key " + keyPath + ": " + key.error().Message());
  base::Result<std::unique_ptr<TransactionStore>> store = TransactionStore::Open(stateDir);
  if (!store.ok()) return fail("state directory: " + store.error().Message());
  const std::string self = selfPath();
  if (self.empty()) return fail("own executable path unknown");

  bundleinstall::Settings engineSettings;
  engineSettings.ExtractorCommand = {self, extractorMode};
  engineSettings.Owner = 0;
  engineSettings.CoordinatorGroup = config.CoordinatorGroup;
  config.SocketPath = socketPath;
  config.ApplicationsDir = applicationsDir;
  config.BundleName = std::string(settings::kApplicationBundleName);
  config.ProviderBundleName = std::string(settings::kProviderBundleName);
  config.Product = {std::string(settings::kProductIdentifier), std::string(settings::kApplicationIdentifier),
                    std::string(settings::kExecutableName)};

  // Signals are taken by sigwait below, not by any thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  OpenChecker checker(&*key, config.Product);
  base::Result<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(config, std::move(*store), NewBundleEngine(std::move(engineSettings)), std::move(checker));
  if (!daemon.ok()) return fail("socket " + socketPath + ": " + daemon.error().Message());
  RecoveryConfig recoveryConfig;
  recoveryConfig.SocketPrefix = std::string(settings::kHelperDaemonLabel);
  Recovery recovery(**daemon, recoveryConfig);
  (*daemon)->SetOnAbandoned(
      [&recovery](const std::string& id, base::UniqueFd coordinator) { recovery.Schedule(id, std::move(coordinator)); });
  recovery.ScheduleKept();
  {
    TransactionsReport report = (*daemon)->store().Report();
    config.Log("state directory uses " + std::to_string(report.StateBytes) + " bytes, " +
               std::to_string(report.Open.size()) + " open transactions, " +
               std::to_string(report.FinalizedRecords) + " finalized records");
  }
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  StopWithin(
      [&] {
        (*daemon)->SetOnAbandoned(nullptr);
        recovery.Stop();
        (*daemon)->Stop();
      },
      StopBound,
      [&] {
        config.Log("stopping took longer than the bound; exiting without waiting further");
        ::unlink(socketPath.c_str());
        std::_Exit(0);
      });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  installhelper::ShareOneHeap();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "service") {
    return serviceAdministration({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "transactions") return listTransactions({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "systemd-unit") return printSystemdUnit({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == extractorMode) return bundleinstall::RunExtractor(argc - 1, argv + 1);
  return runDaemon(args);
}
