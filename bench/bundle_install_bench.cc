// Installing a 50 MiB bundle of a few thousand files through the install engine (extractor child,
// file-system flush, checks of the staged bundle, atomic swap) against the floor of unpacking the
// same archive with tar into the same file system followed by `sync -f`. Both run in the same
// benchmark, alternating which goes first; the counters give the median of each and their ratio.
// Needs root (the installed bundle must be root's).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "benchmark/benchmark.h"
#include "bundlearchive/bundlearchive.h"
#include "bundlefixture/bundlefixture.h"
#include "bundleinstall/bundleinstall.h"

namespace {

constexpr size_t kFiles = 3000;
constexpr size_t kTotalBytes = size_t{50} << 20;

std::vector<bundlearchive::Entry> largeBundle() {
  bundlearchive::BundleContent content;
  std::vector<bundlearchive::Entry> entries = bundlearchive::BundleEntries(content);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::string data = content.bundleName + "/Contents/Resources/data";
  entries.push_back(bundlearchive::Directory(data + "/"));
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string dir = data + "/d" + std::to_string(i / 50);
    if (i % 50 == 0) entries.push_back(bundlearchive::Directory(dir + "/"));
    // Sizes vary around the mean (a third to five thirds of it).
    const size_t mean = kTotalBytes / kFiles;
    const size_t size = mean / 3 + static_cast<size_t>(next() % (4 * mean / 3));
    std::string bytes(size, '\0');
    for (size_t j = 0; j + 8 <= size; j += 8) {
      uint64_t v = next();
      std::copy_n(reinterpret_cast<const char*>(&v), 8, bytes.data() + j);
    }
    entries.push_back(bundlearchive::File(dir + "/f" + std::to_string(i), std::move(bytes), i % 7 == 0 ? 0755 : 0644));
  }
  return entries;
}

// Flushes what the previous round left (removed trees), so that no measurement pays for it.
void settle(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::syncfs(fd.get());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_InstallAgainstTar(benchmark::State& bench) {
  if (geteuid() != 0) {
    bench.SkipWithError("needs root");
    return;
  }
  tempdir::TempDir dir;
  const std::string apps = dir.Join("Applications");
  bundlefixture::MakeDirs(apps, 0755);
  const std::string archivePath = dir.Join("Document.tar");
  bundlearchive::WriteArchive(archivePath, largeBundle(), bundlearchive::Compression::kNone);
  base::UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  const bundleinstall::Archive archive{fd.get(), base::Sha256Hex(bundlearchive::ReadFile(archivePath))};

  bundleinstall::Settings settings;
  settings.ExtractorCommand = {BUNDLE_EXTRACTOR_PATH};
  bundlearchive::BundleContent content;
  const bundleinstall::Expectation expectation{
      appbundle::Identity{content.bundleName, content.identifier, content.version, content.executable},
      updatecapability::InstalledExpectation{"macos", content.product, content.edition, content.version,
                                             content.providerBundleName}};

  settle(apps);
  std::vector<double> engine;
  std::vector<double> floor;
  int round = 0;
  auto runEngine = [&]() -> bool {
    bundleinstall::Layout layout{apps, content.bundleName, "bench-" + std::to_string(round)};
    auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
    auto start = std::chrono::steady_clock::now();
    bundleinstall::StageOutcome staged =
        bundleinstall::Stage(ctx, settings, layout, bundleinstall::Role::kTarget, archive, expectation);
    if (staged.Error || !bundleinstall::Swap(layout, bundleinstall::Role::kTarget).ok()) {
      bench.SkipWithError(("install failed: " + staged.Error.Message() + staged.Diagnostics.Output).c_str());
      return false;
    }
    engine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bool cleaned = !bundleinstall::Finalize(layout, "cleanup");
    settle(apps);
    return cleaned;
  };
  auto runTar = [&]() -> bool {
    const std::string target = dir.Join("tar-" + std::to_string(round));
    bundlefixture::MakeDirs(target, 0755);
    const std::string command = "tar -xf '" + archivePath + "' -C '" + target + "' && sync -f '" + target + "'";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      bench.SkipWithError("tar failed");
      return false;
    }
    floor.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    tempdir::RemoveTree(target);
    settle(apps);
    return true;
  };

  for (auto _ : bench) {
    bool ok = (round % 2 == 0) ? (runEngine() && runTar()) : (runTar() && runEngine());
    if (!ok) return;
    ++round;
  }
  bench.counters["engine_ms"] = median(engine);
  bench.counters["tar_sync_ms"] = median(floor);
  bench.counters["ratio"] = median(floor) > 0 ? median(engine) / median(floor) : 0;
}

BENCHMARK(BM_InstallAgainstTar)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
