// One state-machine step on typical states: a bare Transition, and a full Advance step through a
// runtime that answers at once.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "coordinator/interpreter.h"
#include "coordinator/test_support.h"

namespace {

using coordinator::testing::S;

class FixedClock final : public base::Clock {
 public:
  int64_t NowMillis() const override { return coordinator::testing::kUpdatedAt + 1000; }
  int64_t NowNanos() const override { return NowMillis() * 1000000; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return {}; }
};

// The target failed its health check: the failure is recorded and the target kept.
void BM_Transition(benchmark::State& bench) {
  const protocol::OperationStateDocument state = S(protocol::PhaseHealthCheck).install(1).target(4200);
  const coordinator::Event event = coordinator::testing::failureEvent(
      coordinator::EventTargetFailed, protocol::FailureCodeHealthCheckFailed, protocol::PhaseHealthCheck);
  for (auto _ : bench) {
    coordinator::TransitionResult next = coordinator::Transition(state, event);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_Transition);

// Verifying the installed version: binding check, action, copies for the runtime, transition.
void BM_AdvanceStep(benchmark::State& bench) {
  const base::Context ctx = base::Context::Background();
  const protocol::OperationRequestDocument request = coordinator::testing::validRequest();
  const protocol::OperationStateDocument state = S(protocol::PhaseVerifyInstalledVersion).install(1);
  const FixedClock clock;
  const coordinator::ExecuteEffect noop = [](const base::Context&, const coordinator::Action&,
                                             protocol::OperationRequestDocument, protocol::OperationStateDocument)
      -> base::Result<coordinator::EffectResult> {
    return coordinator::EffectResult{std::string(coordinator::EventTargetVerified), std::nullopt, std::nullopt};
  };
  for (auto _ : bench) {
    base::Result<coordinator::StepOutcome> out = coordinator::Advance(&ctx, request, state, &clock, noop);
    if (!out.ok()) bench.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AdvanceStep);

}  // namespace
