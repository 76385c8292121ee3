// Downloading a 50 MiB artifact from the local test server into the application's cache (hashed
// while it arrives, checked against the expected size and SHA-256, flushed and renamed into place)
// against `curl -o` of the same file from the same server followed by `sha256sum`. Both run in the
// same benchmark, alternating which goes first; the counters give the median of each and their
// ratio. A second benchmark cuts the transfer at half the file and reports the bytes the server
// sent in all for the download that resumes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "benchmark/benchmark.h"
#include "download/download.h"
#include "httpserver/httpserver.h"
#include "tempdir/tempdir.h"

namespace {

constexpr size_t kBytes = size_t{50} << 20;

std::string randomBytes(size_t size) {
  std::string bytes(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t j = 0; j + 8 <= size; j += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::copy_n(reinterpret_cast<const char*>(&x), 8, bytes.data() + j);
  }
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct served {
  tempdir::TempDir site, cache;
  download::Expected expected;
  served() {
    const std::string bytes = randomBytes(kBytes);
    std::ofstream(site.Join("artifact.tar.gz"), std::ios::binary) << bytes;
    expected = {static_cast<int64_t>(bytes.size()), base::Sha256Hex(bytes)};
  }
};

void BM_DownloadAgainstCurl(benchmark::State& bench) {
  served s;
  testhttp::Server server(s.site.path());
  const std::string url = server.URL("artifact.tar.gz");
  download::Options options;
  std::vector<double> product, floor;
  int round = 0;
  auto runDownload = [&]() -> bool {
    auto start = std::chrono::steady_clock::now();
    auto out = download::FetchFile(base::Context::Background(), url, s.cache.path(), "entry.tar.gz", s.expected,
                                   options);
    if (!out.ok()) {
      bench.SkipWithError(("download failed: " + out.error().Message()).c_str());
      return false;
    }
    product.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::remove(s.cache.Join("entry.tar.gz").c_str());
    return true;
  };
  auto runCurl = [&]() -> bool {
    const std::string file = s.cache.Join("curl.tar.gz");
    const std::string command = "curl -s -f -o '" + file + "' '" + url + "' && sha256sum '" + file + "' >/dev/null";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      bench.SkipWithError("curl failed");
      return false;
    }
    floor.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::remove(file.c_str());
    return true;
  };
  for (auto _ : bench) {
    bool ok = (round % 2 == 0) ? (runDownload() && runCurl()) : (runCurl() && runDownload());
    if (!ok) return;
    ++round;
  }
  bench.counters["download_ms"] = median(product);
  bench.counters["curl_sha256sum_ms"] = median(floor);
  bench.counters["ratio"] = median(floor) > 0 ? median(product) / median(floor) : 0;
}

void BM_ResumeAfterCutAtHalf(benchmark::State& bench) {
  served s;
  std::vector<double> sentRatio;
  int64_t received = 0, sent = 0;
  for (auto _ : bench) {
    testhttp::Server server(s.site.path());
    server.Plan("/artifact.tar.gz", {testhttp::Fault{testhttp::Fault::Kind::Cut, s.expected.Size / 2}});
    download::Options options;
    options.InitialBackoff = std::chrono::milliseconds(1);
    auto out = download::FetchFile(base::Context::Background(), server.URL("artifact.tar.gz"), s.cache.path(),
                                   "entry.tar.gz", s.expected, options);
    if (!out.ok() || out->Attempts != 2) {
      bench.SkipWithError(out.ok() ? "not resumed" : out.error().Message().c_str());
      return;
    }
    received = out->BytesReceived;
    sent = server.BodyBytesSent();
    std::remove(s.cache.Join("entry.tar.gz").c_str());
  }
  bench.counters["file_bytes"] = static_cast<double>(s.expected.Size);
  bench.counters["server_sent_bytes"] = static_cast<double>(sent);
  bench.counters["received_bytes"] = static_cast<double>(received);
  bench.counters["sent_over_size"] = static_cast<double>(sent) / static_cast<double>(s.expected.Size);
}

BENCHMARK(BM_DownloadAgainstCurl)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumeAfterCutAtHalf)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
