// The run command: one update operation named by the invocation, driven from its stored state to
// a published result, a restart, or a hand-over to a recovery invocation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "health/endpoint.h"
#include "protocol/documents.h"
#include "ravelon/runtime.h"

namespace ravelon {

// Restart continuation refusals.
const base::Error& errCoordinatorRestartNotRequired();  // "coordinator operation does not require restart continuation"
const base::Error& errCoordinatorRestartPrincipalInvalid();  // "coordinator restart principal is invalid"
const base::Error& errCoordinatorRestartProcessMissing();    // "coordinator restart continuation process is missing"
const base::Error& errCoordinatorRestartTargetInvalid();     // "coordinator restart target is invalid"

using restartEndpointFactory = std::function<base::Result<std::unique_ptr<health::Endpoint>>(
    const protocol::SourcePrincipal& principal, std::string_view requestDigest)>;

// What a run reaches outside the operation directory; tests and other platforms supply their own.
struct runEnvironment {
  // The platform runtime factory.
  operationRuntimeFactory runtimeFactory;
  // The recovery authority check of settle and recovery invocations.
  std::function<base::Error()> authorizeRecovery;
  // The current user and process capture, for a restart continuation.
  health::EndpointPlatform processes;
  // Re-creates the health endpoint of an operation in HEALTH_CHECK.
  restartEndpointFactory newRestartEndpoint;
  // Clock of the journal's timestamps and durations; null: the system clock.
  std::shared_ptr<const base::Clock> journalClock;
};

// This build's environment.
runEnvironment defaultRunEnvironment();

// Parses and admits the invocation (usage errors end with usageExitCode before anything is
// opened) and runs the operation; returns the exit code.
int runWith(const base::Context& ctx, const std::vector<std::string>& args, const base::Clock* now);
int runWith(const base::Context& ctx, const std::vector<std::string>& args, const base::Clock* now,
            const runEnvironment& env);

// The continuation snapshot of a run after a system restart: only an operation waiting for a
// restart is continued, only by its own user, and only with a continuation pid.
base::Result<std::optional<protocol::ProcessSnapshot>> captureRestartProcess(
    const protocol::OperationRequestDocument& request, const protocol::OperationStateDocument& state,
    std::optional<int64_t> continuationPID, const health::EndpointPlatform& processes);

// The health endpoint an application launched by an earlier coordinator still delivers its
// acknowledgement to: needed in HEALTH_CHECK with a target process; null when none is needed.
base::Result<std::shared_ptr<health::Endpoint>> createRestartEndpoint(
    const protocol::OperationRequestDocument& request, const protocol::OperationStateDocument& state,
    const std::optional<protocol::ProcessSnapshot>& continuation, const restartEndpointFactory& newEndpoint);

}  // namespace ravelon
