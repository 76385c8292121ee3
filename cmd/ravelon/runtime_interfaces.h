// The seams between the run driver, the state machine, the operation store and the platform:
// the operation runtime the driver steps through, the platform runtime (its effects and its
// lifecycle), the narrow store views and the helper session.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "coordinator/action.h"
#include "coordinator/interpreter.h"
#include "helperwire/client.h"
#include "macosruntime/macosruntime.h"
#include "operation/store.h"
#include "protocol/documents.h"

namespace ravelon {

using effectResult = base::Result<coordinator::EffectResult>;

// The store as the run driver writes it, and with the reads of a failure capture.
using documentStore = operation::documentStore;
using operationStore = operation::operationStore;
// The install helper session held by the platform runtime.
using helperSession = helperwire::helperSession;

// Context key under which a recovery invocation leaves its helper socket path (a std::string)
// for the platform runtime.
using macosruntime::recoveryHelperContextKey;

// What the run driver steps through: one action at a time, then completion and close.
class operationRuntime {
 public:
  virtual ~operationRuntime() = default;
  virtual base::Error close(const base::Context& ctx) = 0;
  virtual base::Error complete(const base::Context& ctx, const protocol::OperationResultDocument& result) = 0;
  virtual effectResult execute(const base::Context& ctx, const coordinator::Action& action,
                               const protocol::OperationRequestDocument& request,
                               const protocol::OperationStateDocument& state) = 0;
};

// Completion and close of a platform runtime.
class runtimeLifecycle {
 public:
  virtual ~runtimeLifecycle() = default;
  virtual base::Error close(const base::Context& ctx) = 0;
  virtual base::Error complete(const base::Context& ctx, const protocol::OperationResultDocument& result) = 0;
};

// The platform's effects, one per runtime action except the process-exit wait.
class coordinatorRuntimeEffects {
 public:
  using Request = protocol::OperationRequestDocument;
  using State = protocol::OperationStateDocument;

  virtual ~coordinatorRuntimeEffects() = default;
  virtual effectResult install(const base::Context& ctx, const Request& request) = 0;
  virtual effectResult launchLKG(const base::Context& ctx, const Request& request, const State& state) = 0;
  virtual effectResult launchTarget(const base::Context& ctx, const Request& request) = 0;
  virtual effectResult prepareInstall(const base::Context& ctx, const Request& request) = 0;
  virtual effectResult reconcileInstall(const base::Context& ctx, const Request& request, const State& state) = 0;
  virtual effectResult reconcileRollback(const base::Context& ctx, const Request& request, const State& state) = 0;
  virtual effectResult resumeAfterRestart(const base::Context& ctx, const Request& request, const State& state) = 0;
  virtual effectResult rollback(const base::Context& ctx, const Request& request) = 0;
  virtual effectResult verifyRollback(const base::Context& ctx, const Request& request) = 0;
  virtual effectResult verifyTarget(const base::Context& ctx, const Request& request, const State& state) = 0;
  virtual effectResult waitForHealth(const base::Context& ctx, const Request& request, const State& state) = 0;
};

// A platform runtime: its lifecycle and its effects.
class platformRuntime : public runtimeLifecycle, public coordinatorRuntimeEffects {};

// The process-exit wait (executeProcessWait in this build).
using processWaitEffect = std::function<effectResult(
    const base::Context& ctx, const protocol::OperationRequestDocument& request,
    const protocol::OperationStateDocument& state)>;

}  // namespace ravelon
