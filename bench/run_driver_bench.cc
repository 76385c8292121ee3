// A complete committed run of the step loop over a real operation store, with a platform runtime
// whose effects answer at once, against the floor of the same durable writes done directly
// through the store (every state of the run, then the result), measured in alternation in the
// same run so that the machine's varying flush latency hits both alike. What the run adds over its
// writes: the state machine, reading each document back for the sequence and result rules, and
// the runtime calls.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "coordinator/action.h"
#include "fakeruntime/fakeruntime.h"
#include "operation/store.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "ravelon/run_driver.h"

namespace {

using protocol::OperationResultDocument;
using protocol::OperationStateDocument;

const protocol::ProcessSnapshot kTarget{4242, "linux:77:000001"};

// Passes everything to the store and keeps what was written.
class recordingStore final : public operation::operationStore {
 public:
  explicit recordingStore(operation::operationStore& inner) : inner_(inner) {}
  base::Error WriteResult(const OperationResultDocument& r) override {
    results.push_back(r);
    return inner_.WriteResult(r);
  }
  base::Error WriteState(const OperationStateDocument& s) override {
    states.push_back(s);
    return inner_.WriteState(s);
  }
  base::Result<operation::ExistingResult> ReadResult() override { return inner_.ReadResult(); }
  base::Result<OperationStateDocument> ReadState() override { return inner_.ReadState(); }

  std::vector<OperationStateDocument> states;
  std::vector<OperationResultDocument> results;

 private:
  operation::operationStore& inner_;
};

struct preparedRun {
  operationfixture::TempDir dir;
  operationfixture::PreparedOperation op;
  std::unique_ptr<operation::Store> store;
};

std::unique_ptr<preparedRun> prepare() {
  auto run = std::make_unique<preparedRun>();
  run->op = operationfixture::PrepareOperation(run->dir.path());
  auto opened = operation::Open(run->op.userDataPath, run->op.operationId, run->op.requestDigest);
  if (opened.ok()) run->store = std::move(*opened);
  return run;
}

ravelon::coordinatorRun committedRun(const preparedRun& run, operation::operationStore& store,
                                     const base::Clock& clock) {
  auto fake = std::make_shared<fakeruntime::ScriptedRuntime>();
  fake->ScriptCommittedUpdate(kTarget);
  std::unique_ptr<ravelon::operationRuntime> runtime = fakeruntime::Interpreted(fake);
  const base::Context ctx = base::Context::Background();
  return ravelon::runCoordinator(
      &ctx, run.op.RequestDocument(), run.op.initialState, &store, &clock,
      [&](const base::Context& c, const coordinator::Action& a, protocol::OperationRequestDocument r,
          OperationStateDocument s) { return runtime->execute(c, a, r, s); },
      [&](const base::Context& c, const OperationResultDocument& result) { return runtime->complete(c, result); });
}

// The documents of a run, renamed for another operation.
template <typename Document>
Document forOperation(Document d, const operationfixture::PreparedOperation& op) {
  d.OperationID = op.operationId;
  d.RequestDigest = op.requestDigest;
  return d;
}

void BM_CommittedRunOverFloor(benchmark::State& bench) {
  const base::SystemClock clock;
  // One run first, to learn the writes a committed update makes.
  std::unique_ptr<preparedRun> sample = prepare();
  if (!sample->store) {
    bench.SkipWithError("cannot open the operation");
    return;
  }
  recordingStore recorder(*sample->store);
  if (base::Error err = committedRun(*sample, recorder, clock).err) {
    bench.SkipWithError(err.Message().c_str());
    return;
  }

  using steady = std::chrono::steady_clock;
  steady::duration runTime{}, floorTime{};
  for (auto _ : bench) {
    bench.PauseTiming();
    std::unique_ptr<preparedRun> run = prepare();
    std::unique_ptr<preparedRun> floor = prepare();
    std::vector<OperationStateDocument> states;
    for (const OperationStateDocument& s : recorder.states) states.push_back(forOperation(s, floor->op));
    const OperationResultDocument result = forOperation(recorder.results.at(0), floor->op);
    bench.ResumeTiming();
    if (!run->store || !floor->store) {
      bench.SkipWithError("cannot open the operation");
      return;
    }

    const auto t0 = steady::now();
    base::Error err = committedRun(*run, *run->store, clock).err;
    const auto t1 = steady::now();
    for (const OperationStateDocument& s : states) {
      if (!err) err = floor->store->WriteState(s);
    }
    if (!err) err = floor->store->WriteResult(result);
    const auto t2 = steady::now();
    if (err) {
      bench.SkipWithError(err.Message().c_str());
      return;
    }
    runTime += t1 - t0;
    floorTime += t2 - t1;
    bench.PauseTiming();
    run.reset();
    floor.reset();
    bench.ResumeTiming();
  }
  const double n = static_cast<double>(bench.iterations());
  const double runUs = std::chrono::duration<double, std::micro>(runTime).count() / n;
  const double floorUs = std::chrono::duration<double, std::micro>(floorTime).count() / n;
  bench.counters["run_us"] = runUs;
  bench.counters["floor_us"] = floorUs;
  bench.counters["ratio"] = runUs / floorUs;
  bench.counters["durable_writes"] = static_cast<double>(recorder.states.size() + recorder.results.size());
}
BENCHMARK(BM_CommittedRunOverFloor)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
