// State replacement of the operation store against the floor of any durable atomic replace of the
// same bytes (exclusive temporary file, write, fsync, rename, directory fsync), measured in the
// same run on the same file system. The store adds reading result and state back from disk,
// validating the new document and the sequence rule.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "benchmark/benchmark.h"
#include "operation/store.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"

namespace {

// A state in the middle of an update: install prepared, target launched, health check running.
protocol::OperationStateDocument typicalState(const operationfixture::PreparedOperation& op) {
  protocol::OperationStateDocument s = op.initialState;
  s.Phase = std::string(protocol::PhaseHealthCheck);
  s.InstallAttempts = 1;
  s.TargetProcess = protocol::ProcessSnapshot{48213, "linux:913245:004417"};
  return s;
}

void BM_WriteState(benchmark::State& bench) {
  operationfixture::TempDir dir;
  operationfixture::PreparedOperation op = operationfixture::PrepareOperation(dir.path());
  auto store = operation::Open(op.userDataPath, op.operationId, op.requestDigest);
  if (!store.ok()) {
    bench.SkipWithError(store.error().Message().c_str());
    return;
  }
  protocol::OperationStateDocument s = typicalState(op);
  for (auto _ : bench) {
    ++s.Sequence;
    ++s.UpdatedAt;
    if (base::Error err = (*store)->WriteState(s)) {
      bench.SkipWithError(err.Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_WriteState)->Unit(benchmark::kMicrosecond);

// The floor: a minimal durable atomic replace of `bytes` as dir/name.
bool atomicReplace(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string tmp = dir + "/.floor.tmp";
  const std::string target = dir + "/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  return ok;
}

void BM_AtomicReplaceFloor(benchmark::State& bench) {
  operationfixture::TempDir dir;
  operationfixture::PreparedOperation op = operationfixture::PrepareOperation(dir.path());
  protocol::OperationStateDocument s = typicalState(op);
  s.Sequence = 1;
  const std::string bytes = protocol::EncodeOperationStateDocument(s);
  for (auto _ : bench) {
    if (!atomicReplace(op.directory, "state.json", bytes)) {
      bench.SkipWithError("atomic replace failed");
      return;
    }
  }
}
BENCHMARK(BM_AtomicReplaceFloor)->Unit(benchmark::kMicrosecond);

// Both in alternation, so that the shared machine's varying flush latency hits them alike; the
// counters give the mean of each and their ratio (target: at most 1.3).
void BM_WriteStateOverFloor(benchmark::State& bench) {
  operationfixture::TempDir dir;
  operationfixture::PreparedOperation op = operationfixture::PrepareOperation(dir.path());
  auto store = operation::Open(op.userDataPath, op.operationId, op.requestDigest);
  if (!store.ok()) {
    bench.SkipWithError(store.error().Message().c_str());
    return;
  }
  operationfixture::TempDir floorDir;
  protocol::OperationStateDocument s = typicalState(op);
  using clock = std::chrono::steady_clock;
  clock::duration storeTime{}, floorTime{};
  for (auto _ : bench) {
    ++s.Sequence;
    ++s.UpdatedAt;
    const std::string bytes = protocol::EncodeOperationStateDocument(s);
    auto t0 = clock::now();
    base::Error err = (*store)->WriteState(s);
    auto t1 = clock::now();
    bool ok = atomicReplace(floorDir.path(), "state.json", bytes);
    auto t2 = clock::now();
    if (err || !ok) {
      bench.SkipWithError(err ? err.Message().c_str() : "atomic replace failed");
      return;
    }
    storeTime += t1 - t0;
    floorTime += t2 - t1;
  }
  const double n = static_cast<double>(bench.iterations());
  const double storeUs = std::chrono::duration<double, std::micro>(storeTime).count() / n;
  const double floorUs = std::chrono::duration<double, std::micro>(floorTime).count() / n;
  bench.counters["store_us"] = storeUs;
  bench.counters["floor_us"] = floorUs;
  bench.counters["ratio"] = storeUs / floorUs;
}
BENCHMARK(BM_WriteStateOverFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
