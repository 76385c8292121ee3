// Test support: a platform runtime whose effects answer from a script, one table of answers per
// action (an effect result, an error, or a thrown exception), and which records every call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "coordinator/interpreter.h"
#include "helperwire/client.h"
#include "protocol/documents.h"
#include "ravelon/runtime.h"

namespace fakeruntime {

// One scripted answer.
struct Step {
  coordinator::EffectResult result;
  base::Error err;     // returned instead of the result when set
  bool throws = false; // throws std::runtime_error instead of answering
};

// A simple event; an event carrying a failure; one carrying a process; an error; a throw.
Step Event(std::string_view kind);
Step Failed(std::string_view kind, std::string_view code, std::string_view phase);
Step WithProcess(std::string_view kind, protocol::ProcessSnapshot process);
Step Fails(base::Error err);
Step Throws();

// One call the runtime received.
struct Call {
  std::string effect;  // "prepareInstall", ..., "waitForProcesses", "complete", "close"
  std::string phase;   // the state's phase; empty for effects without a state and for close
  std::string status;  // complete: the result's status
  std::optional<base::SteadyTime> deadline;  // complete and close: the context's deadline
};

// The arguments the factory was given.
struct FactoryCall {
  std::string userDataPath;
  operation::Reference reference;
  std::optional<protocol::ProcessSnapshot> continuation;
  std::string statePhase;
  bool restartEndpoint = false;
  bool diagnostics = false;
  std::optional<std::string> recoveryHelperSocketPath;
};

class ScriptedRuntime final : public ravelon::platformRuntime {
 public:
  // Appends an answer for the action (a runtime action name, e.g. "INSTALL"); the last answer of
  // an action repeats. An action without answers fails the call with an error.
  ScriptedRuntime& Script(std::string_view action, Step step);
  // The answers of a committed update from WAIT_FOR_PROCESSES to WAIT_FOR_HEALTH.
  ScriptedRuntime& ScriptCommittedUpdate(const protocol::ProcessSnapshot& target);

  // Runs before every effect with its action name.
  std::function<void(const std::string& action)> beforeEffect;
  // Answers of complete and close.
  base::Error completeErr;
  bool completeThrows = false;
  base::Error closeErr;
  bool closeThrows = false;

  const std::vector<Call>& calls() const { return calls_; }
  // The effect names called, in order (complete and close left out).
  std::vector<std::string> effects() const;
  const std::vector<FactoryCall>& factoryCalls() const { return factoryCalls_; }

  // The scripted process-exit wait (answers of WAIT_FOR_PROCESSES).
  ravelon::processWaitEffect processWait();

  // ---- platformRuntime ----
  base::Error close(const base::Context& ctx) override;
  base::Error complete(const base::Context& ctx, const protocol::OperationResultDocument& result) override;
  ravelon::effectResult install(const base::Context& ctx, const Request& request) override;
  ravelon::effectResult launchLKG(const base::Context& ctx, const Request& request, const State& state) override;
  ravelon::effectResult launchTarget(const base::Context& ctx, const Request& request) override;
  ravelon::effectResult prepareInstall(const base::Context& ctx, const Request& request) override;
  ravelon::effectResult reconcileInstall(const base::Context& ctx, const Request& request, const State& state) override;
  ravelon::effectResult reconcileRollback(const base::Context& ctx, const Request& request, const State& state) override;
  ravelon::effectResult resumeAfterRestart(const base::Context& ctx, const Request& request, const State& state) override;
  ravelon::effectResult rollback(const base::Context& ctx, const Request& request) override;
  ravelon::effectResult verifyRollback(const base::Context& ctx, const Request& request) override;
  ravelon::effectResult verifyTarget(const base::Context& ctx, const Request& request, const State& state) override;
  ravelon::effectResult waitForHealth(const base::Context& ctx, const Request& request, const State& state) override;

 private:
  friend ravelon::operationRuntimeFactory Factory(std::shared_ptr<ScriptedRuntime> fake);
  ravelon::effectResult answer(std::string_view effect, std::string_view action, const State* state);

  std::map<std::string, std::vector<Step>, std::less<>> script_;
  std::map<std::string, size_t, std::less<>> next_;
  std::vector<Call> calls_;
  std::vector<FactoryCall> factoryCalls_;
};

// A helper session that answers every action with one prepared outcome and records each call:
// its verb, the finalization policy and the deadline of the context it was given.
class ScriptedHelper final : public helperwire::helperSession {
 public:
  struct Received {
    std::string verb;
    std::string policy;
    std::optional<base::SteadyTime> deadline;
  };
  explicit ScriptedHelper(base::Result<helperwire::ActionResponse> outcome) : outcome_(std::move(outcome)) {}

  base::Error Close() override;
  base::Result<helperwire::ActionResponse> Finalize(const base::Context& ctx, std::string_view policy) override;
  base::Result<helperwire::ActionResponse> Install(const base::Context& ctx) override;
  base::Result<helperwire::ActionResponse> Prepare(const base::Context& ctx) override;
  base::Result<helperwire::ActionResponse> Rollback(const base::Context& ctx) override;

  const std::vector<Received>& received() const { return received_; }
  int closes() const { return closes_; }

 private:
  base::Result<helperwire::ActionResponse> answer(const base::Context& ctx, std::string_view verb,
                                                  std::string_view policy);
  base::Result<helperwire::ActionResponse> outcome_;
  std::vector<Received> received_;
  int closes_ = 0;
};

// The interpreted runtime over the fake: the fake as effects and lifecycle, its scripted wait as
// the process-exit wait.
std::unique_ptr<ravelon::operationRuntime> Interpreted(const std::shared_ptr<ScriptedRuntime>& fake);
// A runtime factory that records its arguments in the fake and returns Interpreted(fake).
ravelon::operationRuntimeFactory Factory(std::shared_ptr<ScriptedRuntime> fake);

}  // namespace fakeruntime
