// Installing a 50 MiB bundle of a few thousand files through the install helper daemon (a
// coordinator connection as an unprivileged user: descriptor messages, the open checks with their
// hashing and signature checks, prepare, install) against the floor of what the exchange cannot
// do without: `sha256sum` over the same four cache files and the coordinator, then unpacking the
// same archive with tar into the same file system followed by `sync -f`; alternating which goes
// first. The counters give the medians and their ratio; daemon_ms is the time from starting the
// coordinator until the install answer, open_ms, prepare_action_ms and install_action_ms its parts
// (install_action_ratio: the install action alone against the floor's tar and sync).
// Needs root.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "benchmark/benchmark.h"
#include "builddescription/build_settings.h"
#include "bundlearchive/bundlearchive.h"
#include "installhelperfixture/installhelperfixture.h"
#include "nlohmann/json.hpp"
#include "operationfixture/tempdir.h"
#include "tempdir/tempdir.h"

namespace {

namespace settings = builddescription::settings;

constexpr size_t kFiles = 3000;
constexpr size_t kTotalBytes = size_t{50} << 20;
const std::string rollbackVersion = "1.2.7";  // the operation fixture's last known good version

// The product's bundle of a version; with payload, kFiles more files of random bytes, kTotalBytes
// in all, in directories of 100; with coordinator, its coordinator has those bytes.
std::vector<bundlearchive::Entry> bundle(const std::string& version, bool payload, const std::string& coordinator = "") {
  bundlearchive::BundleContent c = installhelperfixture::ProductBundle(version);
  c.coordinator = coordinator;
  std::vector<bundlearchive::Entry> entries = bundlearchive::BundleEntries(c);
  if (!payload) return entries;
  const std::string root = c.bundleName + "/Contents/Resources/payload";
  entries.push_back(bundlearchive::Directory(root + "/"));
  for (size_t i = 0; i < kFiles; ++i) {
    if (i % 100 == 0) entries.push_back(bundlearchive::Directory(root + "/p" + std::to_string(i / 100) + "/"));
    std::string bytes(kTotalBytes / kFiles, '\0');
    (void)base::RandomFill(bytes.data(), bytes.size());
    entries.push_back(bundlearchive::File(root + "/p" + std::to_string(i / 100) + "/" + std::to_string(i), bytes));
  }
  return entries;
}

void flushVolume(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::syncfs(fd.get());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

uid_t unusedUser() {
  for (uid_t uid = 64200; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

void BM_DaemonInstallAgainstTar(benchmark::State& bench) {
  if (::geteuid() != 0) {
    bench.SkipWithError("needs root");
    return;
  }
  tempdir::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const uid_t user = unusedUser();
  const std::string apps = dir.Join("Applications");
  ::mkdir(apps.c_str(), 0755);
  const std::string archivePath = dir.Join("target.tar");
  bundlearchive::WriteArchive(archivePath, bundle(std::string(settings::kApplicationVersion), true),
                              bundlearchive::Compression::kNone);
  const std::string target = bundlearchive::ReadFile(archivePath);
  // The last known good version, small: prepare measures both archives.
  // Its coordinator is the stand-in coordinator, installed setgid to a throwaway group as the
  // daemon installs coordinators.
  bundlearchive::WriteArchive(dir.Join("rollback.tar"),
                              bundle(rollbackVersion, false, bundlearchive::ReadFile(FAKE_COORDINATOR)),
                              bundlearchive::Compression::kNone);
  const installhelperfixture::CoordinatorGroup group;
  const installhelperfixture::KeyPair key = installhelperfixture::NewKeyPair();
  operationfixture::WriteFile(dir.Join("key.pem"), key.PublicPem);
  installhelperfixture::DaemonProcess daemon(
      FENRA_INSTALL_HELPER,
      {"--socket", dir.Join("helper.sock"), "--state-dir", dir.Join("state"), "--trusted-key", dir.Join("key.pem"),
       "--applications-dir", apps, "--coordinator-group", group.name()},
      dir.Join("daemon.log"));
  if (!daemon.ready()) {
    bench.SkipWithError("daemon did not start");
    return;
  }

  std::vector<double> viaDaemon, floor, unpackFloor, opened, preparedOnly, installOnly;
  int round = 0;
  std::string cacheFiles;  // the round's four cache files, quoted for the shell
  auto runDaemon = [&]() -> bool {
    installhelperfixture::SignedOptions options;
    options.TargetInstaller = target;
    options.RollbackInstaller = bundlearchive::ReadFile(dir.Join("rollback.tar"));
    options.CoordinatorSha256 = base::Sha256Hex(bundlearchive::ReadFile(FAKE_COORDINATOR));
    options.BundleIdentifier = std::string(settings::kApplicationIdentifier);
    options.ExecutableName = std::string(settings::kExecutableName);
    options.Operation.editRequest = [&](protocol::OperationRequestPayload& r) {
      r.Target.Version = std::string(settings::kApplicationVersion);
      r.SourceApplication.Principal.UID = user;
    };
    const std::string userData = dir.Join("user-" + std::to_string(round));
    auto op = installhelperfixture::PrepareSignedOperation(userData, key, options);
    // Every round updates from the last known good version, put back in place beforehand.
    const std::string installed = apps + "/" + std::string(settings::kApplicationBundleName);
    if (std::system(("rm -rf '" + installed + "' && tar -xf '" + dir.Join("rollback.tar") + "' -C '" + apps +
                     "' --no-same-owner").c_str()) != 0) {
      return false;
    }
    const std::string coordinator = installhelperfixture::MakeCoordinatorSetgid(installed, group.gid());
    cacheFiles.clear();
    for (const auto* ref : {&op.request.Target.ReleaseManifest, &op.request.Target.Installer,
                            &op.request.Rollback.ReleaseManifest, &op.request.Rollback.Installer}) {
      const bool manifest = ref == &op.request.Target.ReleaseManifest || ref == &op.request.Rollback.ReleaseManifest;
      cacheFiles += " '" + userData + "/updater/cache/" + (manifest ? "manifests/" : "artifacts/") + ref->CacheKey + "'";
    }
    const std::string owner = std::to_string(user) + ":" + std::to_string(user);
    if (std::system(("chown -R " + owner + " '" + userData + "'").c_str()) != 0) return false;
    flushVolume(apps);
    const std::string command = "setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) +
                                " --clear-groups '" + coordinator + "' client '" + dir.Join("helper.sock") +
                                "' '" + userData + "' " + op.operationId + " " + op.requestDigest +
                                " prepare install finalize:cleanup";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
    if (!p || ::pclose(p) != 0) return false;
    std::istringstream lines(out);
    double prepared = 0, open = 0;
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("open")) {
        open = j["elapsedMs"].get<double>();
        opened.push_back(open);
      }
      if (j.value("action", "") == "prepare") {
        prepared = j["elapsedMs"].get<double>();
        preparedOnly.push_back(prepared - open);
        if (j.value("status", "") != "succeeded") {
          bench.SkipWithError(("prepare answered " + line).c_str());
          return false;
        }
      }
      if (j.value("action", "") == "install") {
        installOnly.push_back(j["elapsedMs"].get<double>() - prepared);
        if (j.value("status", "") != "succeeded") {
          bench.SkipWithError(("install answered " + line).c_str());
          return false;
        }
        viaDaemon.push_back(j["elapsedMs"].get<double>());
        return true;
      }
    }
    bench.SkipWithError(("no install answer: " + out).c_str());
    return false;
  };
  auto runTar = [&]() -> bool {
    const std::string into = dir.Join("tar-" + std::to_string(round));
    ::mkdir(into.c_str(), 0755);
    flushVolume(apps);
    auto start = std::chrono::steady_clock::now();
    if (std::system(("sha256sum" + cacheFiles + " '" + FAKE_COORDINATOR + "' >/dev/null").c_str()) != 0) return false;
    auto hashed = std::chrono::steady_clock::now();
    if (std::system(("tar -xf '" + archivePath + "' -C '" + into + "' && sync -f '" + into + "'").c_str()) != 0) {
      return false;
    }
    auto end = std::chrono::steady_clock::now();
    floor.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    unpackFloor.push_back(std::chrono::duration<double, std::milli>(end - hashed).count());
    tempdir::RemoveTree(into);
    return true;
  };
  for (auto _ : bench) {
    // The floor hashes the cache files of the round's operation, so the daemon goes first once
    // to make them; from then on the order alternates.
    bool ok = (round % 2 == 0 || cacheFiles.empty()) ? (runDaemon() && runTar()) : (runTar() && runDaemon());
    if (!ok) return;
    ++round;
  }
  bench.counters["daemon_ms"] = median(viaDaemon);
  bench.counters["open_ms"] = median(opened);               // connecting and the open checks
  bench.counters["prepare_action_ms"] = median(preparedOnly);
  bench.counters["install_action_ms"] = median(installOnly);  // the install action alone
  bench.counters["install_action_ratio"] = median(unpackFloor) > 0 ? median(installOnly) / median(unpackFloor) : 0;
  bench.counters["floor_ms"] = median(floor);  // sha256sum, tar -x and sync
  bench.counters["tar_sync_ms"] = median(unpackFloor);
  bench.counters["ratio"] = median(floor) > 0 ? median(viaDaemon) / median(floor) : 0;
}

BENCHMARK(BM_DaemonInstallAgainstTar)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
