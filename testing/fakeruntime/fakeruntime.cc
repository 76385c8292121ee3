/*
 * Stands in for the platform side of an update operation. Steps are queued per action, and each
 * effect override hands its name, its action and, where it has one, the state to one shared
 * routine, which logs the call and plays the next step. complete and close bypass the script and
 * answer from public fields. A second fake does the same for a helper session, with a single
 * outcome for every verb. Interpreted wraps the runtime for the coordinator's interpreter, and
 * Factory does so on each request while noting what it was asked for.
 */
#include "fakeruntime/fakeruntime.h"

#include <algorithm>
#include <any>
#include <stdexcept>
#include <utility>

namespace fakeruntime {

namespace {

const base::Error& errNotScripted() {
  static const base::Error err = base::NewError("fake runtime: no answer scripted for this action");
  return err;
}

}  // namespace

Step Event(std::string_view kind) { return Step{coordinator::EffectResult{std::string(kind), {}, {}}, {}, false}; }

Step Failed(std::string_view kind, std::string_view code, std::string_view phase) {
  Step s = Event(kind);
  s.result.Failure = protocol::OperationFailure{std::string(code), std::string(phase), std::nullopt};
  return s;
}

Step WithProcess(std::string_view kind, protocol::ProcessSnapshot process) {
  Step s = Event(kind);
  s.result.Process = std::move(process);
  return s;
}

// The result stays empty here, since answer looks at the error before it looks at the result.
Step Fails(base::Error err) {
  Step s;
  s.err = std::move(err);
  return s;
}

// The flag outranks the other two members: answer checks it first.
Step Throws() {
  Step s;
  s.throws = true;
  return s;
}

// Steps queue behind those already there for the action, and returning the runtime lets calls be
// chained.
ScriptedRuntime& ScriptedRuntime::Script(std::string_view action, Step step) {
  script_[std::string(action)].push_back(std::move(step));
  return *this;
}

// Queues one step for each of six actions. As the last step repeats, a single call also covers
// later updates, unless more steps are queued behind these.
ScriptedRuntime& ScriptedRuntime::ScriptCommittedUpdate(const protocol::ProcessSnapshot& target) {
  return Script(coordinator::ActionWaitForProcesses, Event(coordinator::EventProcessesExited))
      .Script(coordinator::ActionPrepareInstall, Event(coordinator::EventInstallPrepared))
      .Script(coordinator::ActionInstall, Event(coordinator::EventInstallSucceeded))
      .Script(coordinator::ActionVerifyInstalledVersion, Event(coordinator::EventTargetVerified))
      .Script(coordinator::ActionLaunchTarget, WithProcess(coordinator::EventTargetLaunched, target))
      .Script(coordinator::ActionWaitForHealth, Event(coordinator::EventHealthAcknowledged));
}

std::vector<std::string> ScriptedRuntime::effects() const {
  std::vector<std::string> out;
  for (const Call& c : calls_) {
    if (c.effect != "complete" && c.effect != "close") out.push_back(c.effect);
  }
  return out;
}

// The call is logged before anything can fail, so unscripted and throwing calls show up in calls()
// too. A null state leaves the phase empty.
ravelon::effectResult ScriptedRuntime::answer(std::string_view effect, std::string_view action, const State* state) {
  calls_.push_back(Call{std::string(effect), state ? state->Phase : std::string(), std::string(), std::nullopt});
  // Runs before the lookup, so the hook can still script the answer to this very call.
  if (beforeEffect) beforeEffect(std::string(action));
  auto it = script_.find(action);
  if (it == script_.end() || it->second.empty()) return errNotScripted();
  // Counts the calls of this action and keeps growing past the end of its steps. With two steps,
  // successive calls take 0, 1, 1, 1. Steps added late can be passed over: after three calls on
  // one step, adding two more makes the next call take min(3, 2) = 2, and step 1 is not played.
  size_t& index = next_[std::string(action)];
  const Step& step = it->second[std::min(index, it->second.size() - 1)];
  // Advanced before the throw, so a throwing step is used up like the others and the next call
  // moves on.
  ++index;
  if (step.throws) throw std::runtime_error("fake runtime fault");
  if (step.err) return step.err;
  return step.result;
}

// The returned function holds a plain pointer to this runtime, which must outlive it.
ravelon::processWaitEffect ScriptedRuntime::processWait() {
  return [this](const base::Context&, const Request&, const State& state) {
    return answer("waitForProcesses", coordinator::ActionWaitForProcesses, &state);
  };
}

// Logged before the throw, so the attempt and its deadline can be checked even when closing fails.
base::Error ScriptedRuntime::close(const base::Context& ctx) {
  calls_.push_back(Call{"close", "", "", ctx.Deadline()});
  if (closeThrows) throw std::runtime_error("fake runtime close fault");
  return closeErr;
}

base::Error ScriptedRuntime::complete(const base::Context& ctx, const protocol::OperationResultDocument& result) {
  calls_.push_back(Call{"complete", "", result.Status, ctx.Deadline()});
  if (completeThrows) throw std::runtime_error("fake runtime completion fault");
  return completeErr;
}

ravelon::effectResult ScriptedRuntime::install(const base::Context&, const Request&) {
  return answer("install", coordinator::ActionInstall, nullptr);
}
ravelon::effectResult ScriptedRuntime::launchLKG(const base::Context&, const Request&, const State& state) {
  return answer("launchLKG", coordinator::ActionLaunchLKG, &state);
}
ravelon::effectResult ScriptedRuntime::launchTarget(const base::Context&, const Request&) {
  return answer("launchTarget", coordinator::ActionLaunchTarget, nullptr);
}
ravelon::effectResult ScriptedRuntime::prepareInstall(const base::Context&, const Request&) {
  return answer("prepareInstall", coordinator::ActionPrepareInstall, nullptr);
}
ravelon::effectResult ScriptedRuntime::reconcileInstall(const base::Context&, const Request&, const State& state) {
  return answer("reconcileInstall", coordinator::ActionReconcileInstall, &state);
}
ravelon::effectResult ScriptedRuntime::reconcileRollback(const base::Context&, const Request&, const State& state) {
  return answer("reconcileRollback", coordinator::ActionReconcileRollback, &state);
}
ravelon::effectResult ScriptedRuntime::resumeAfterRestart(const base::Context&, const Request&, const State& state) {
  return answer("resumeAfterRestart", coordinator::ActionResumeAfterRestart, &state);
}
ravelon::effectResult ScriptedRuntime::rollback(const base::Context&, const Request&) {
  return answer("rollback", coordinator::ActionRollback, nullptr);
}
ravelon::effectResult ScriptedRuntime::verifyRollback(const base::Context&, const Request&) {
  return answer("verifyRollback", coordinator::ActionVerifyRollback, nullptr);
}
// The two names differ here: steps are looked up under ActionVerifyInstalledVersion, while
// effects() lists the call as verifyTarget.
ravelon::effectResult ScriptedRuntime::verifyTarget(const base::Context&, const Request&, const State& state) {
  return answer("verifyTarget", coordinator::ActionVerifyInstalledVersion, &state);
}
ravelon::effectResult ScriptedRuntime::waitForHealth(const base::Context&, const Request&, const State& state) {
  return answer("waitForHealth", coordinator::ActionWaitForHealth, &state);
}

// The outcome is not used up, so verbs may come in any order and number; received() shows which
// came when.
base::Result<helperwire::ActionResponse> ScriptedHelper::answer(const base::Context& ctx, std::string_view verb,
                                                                std::string_view policy) {
  received_.push_back(Received{std::string(verb), std::string(policy), ctx.Deadline()});
  return outcome_;
}

// Only counted: actions after a close are still answered.
base::Error ScriptedHelper::Close() {
  ++closes_;
  return base::Error();
}
base::Result<helperwire::ActionResponse> ScriptedHelper::Finalize(const base::Context& ctx, std::string_view policy) {
  return answer(ctx, "finalize", policy);
}
base::Result<helperwire::ActionResponse> ScriptedHelper::Install(const base::Context& ctx) {
  return answer(ctx, "install", "");
}
base::Result<helperwire::ActionResponse> ScriptedHelper::Prepare(const base::Context& ctx) {
  return answer(ctx, "prepare", "");
}
base::Result<helperwire::ActionResponse> ScriptedHelper::Rollback(const base::Context& ctx) {
  return answer(ctx, "rollback", "");
}

// The same fake goes in twice, as the platform runtime and as the source of the wait, so both
// write to one call list and one script.
std::unique_ptr<ravelon::operationRuntime> Interpreted(const std::shared_ptr<ScriptedRuntime>& fake) {
  return std::make_unique<ravelon::interpretedRuntime>(std::static_pointer_cast<ravelon::platformRuntime>(fake),
                                                       fake->processWait());
}

// The factory shares ownership of the fake. Runtimes it makes later continue the script where
// earlier ones stopped, which lets one script span a restart.
ravelon::operationRuntimeFactory Factory(std::shared_ptr<ScriptedRuntime> fake) {
  return [fake](const base::Context& ctx, const std::string& userDataPath, const operation::Reference& reference,
                const std::optional<protocol::ProcessSnapshot>& continuation,
                const protocol::OperationRequestDocument&, const protocol::OperationStateDocument& state,
                std::shared_ptr<health::Endpoint> restartEndpoint,
                std::shared_ptr<ravelon::operationDiagnostics> diagnostics)
             -> base::Result<std::unique_ptr<ravelon::operationRuntime>> {
    // The endpoint and the diagnostics are reduced to whether they were given, so the record does
    // not keep them alive.
    FactoryCall call{userDataPath, reference, continuation, state.Phase, restartEndpoint != nullptr,
                     diagnostics != nullptr, std::nullopt};
    // The pointer form of any_cast yields null for a value of another type instead of throwing,
    // and the path then stays unset.
    if (const std::any* path = ctx.Value(std::string(ravelon::recoveryHelperContextKey))) {
      if (const auto* text = std::any_cast<std::string>(path)) call.recoveryHelperSocketPath = *text;
    }
    fake->factoryCalls_.push_back(std::move(call));
    return Interpreted(fake);
  };
}

}  // namespace fakeruntime
