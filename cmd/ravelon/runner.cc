/*
 * Carries one invocation from its arguments to an exit code. It opens the operation's store,
 * starts a journal, loads the request and state, prepares the restart endpoint and the runtime,
 * and then hands over to runCoordinator. A failure while preparing the endpoint or the runtime is
 * captured in the store before the process gives up, whereas an invocation that does not fit the
 * operation is turned away with the operation left as it was. The runtime is closed before the
 * store and the journal last, so the journal can still report how the other two ended.
 */
#include "ravelon/runner.h"

#include <chrono>
#include <utility>

#include "base/fd.h"
#include "operation/store.h"
#include "ravelon/diagnostic_runtime.h"
#include "ravelon/diagnostics.h"
#include "ravelon/exit_codes.h"
#include "ravelon/finalized_operation.h"
#include "ravelon/invocation.h"
#include "ravelon/readiness.h"
#include "ravelon/recovery_authority.h"
#include "ravelon/run_driver.h"

namespace ravelon {

using base::Error;
using protocol::OperationRequestDocument;
using protocol::OperationStateDocument;

const Error& errCoordinatorRestartNotRequired() {
  static const Error err = base::NewError("coordinator operation does not require restart continuation");
  return err;
}

const Error& errCoordinatorRestartPrincipalInvalid() {
  static const Error err = base::NewError("coordinator restart principal is invalid");
  return err;
}

const Error& errCoordinatorRestartProcessMissing() {
  static const Error err = base::NewError("coordinator restart continuation process is missing");
  return err;
}

const Error& errCoordinatorRestartTargetInvalid() {
  static const Error err = base::NewError("coordinator restart target is invalid");
  return err;
}

namespace {

// The platform this build runs on, as the journal names it.
constexpr std::string_view operatingSystem = "linux";
constexpr std::string_view componentCoordinator = "coordinator";
// Bound of the runtime's close at the end of a run, independent of the run's context.
constexpr base::Duration runtimeCloseTimeout = std::chrono::seconds(1);

// These are the phases in which the step loop stops for a restart, so a state found in one of them
// needs a continuation invocation.
bool waitingForRestart(std::string_view phase) {
  return phase == protocol::PhaseRestartRequired || phase == protocol::PhaseRollbackRestartRequired;
}

// Compares the identity that belongs to the kind. A missing identity never matches: UID 1000
// equals UID 1000, but two principals without a UID are different. A kind other than these two is
// refused as well.
bool sameRestartPrincipal(const protocol::SourcePrincipal& current, const protocol::SourcePrincipal& requested) {
  if (current.Kind != requested.Kind) return false;
  if (current.Kind == protocol::PrincipalKindPosix) return current.UID && requested.UID && *current.UID == *requested.UID;
  if (current.Kind == protocol::PrincipalKindWindows) {
    return !current.SID.empty() && !requested.SID.empty() && current.SID == requested.SID;
  }
  return false;
}

// Takes the details by value, so a call can pass a braced list and use the extended copy in the
// same expression.
diagnosticDetails withError(diagnosticDetails details, const Error& err) {
  addDiagnosticError(details, err);
  return details;
}

diagnosticDetails signalDetails(const Error& err) {
  return withError({{"outcome", std::string(err ? "failed" : "success")}}, err);
}

diagnosticDetails loadedDetails(const OperationRequestDocument& request, const OperationStateDocument& state) {
  const protocol::OperationRequestPayload& r = request.Request;
  // The list of related processes is optional and counts as zero when absent. The source process
  // itself is added below, so two related processes are recorded as three.
  const size_t related = r.SourceApplication.RelatedProcesses ? r.SourceApplication.RelatedProcesses->size() : 0;
  return {{"outcome", std::string("success")},
          {"platform", r.TargetSystem.Platform},
          {"architecture", r.TargetSystem.Arch},
          {"targetVersion", r.Target.Version},
          {"rollbackVersion", r.Rollback.Version},
          {"statePhase", state.Phase},
          {"stateSequence", state.Sequence},
          {"installAttempts", int64_t{state.InstallAttempts}},
          {"rollbackAttempts", int64_t{state.RollbackAttempts}},
          {"sourceProcessCount", static_cast<int64_t>(related) + 1}};
}

}  // namespace

// The real collaborators of a run. They sit in a struct so that a caller of the longer runWith can
// replace them one by one.
runEnvironment defaultRunEnvironment() {
  runEnvironment env;
  env.runtimeFactory = newOperationRuntime;
  env.authorizeRecovery = authorizeRecoveryInvocation;
  env.processes = health::DefaultEndpointPlatform();
  env.newRestartEndpoint = [](const protocol::SourcePrincipal& principal, std::string_view digest) {
    return health::NewRestartEndpoint(principal, digest);
  };
  return env;
}

// Checks that the invocation and the stored phase agree on whether this is a continuation. Both
// have to say so or neither: a process id without a waiting phase is refused, and so is a waiting
// phase without a process id. When neither applies, the call succeeds with an empty optional.
base::Result<std::optional<protocol::ProcessSnapshot>> captureRestartProcess(
    const OperationRequestDocument& request, const OperationStateDocument& state,
    std::optional<int64_t> continuationPID, const health::EndpointPlatform& processes) {
  if (!continuationPID) {
    // An operation waiting for a restart is continued only by a continuation invocation.
    if (waitingForRestart(state.Phase)) return errCoordinatorRestartProcessMissing();
    return std::optional<protocol::ProcessSnapshot>();
  }
  if (!waitingForRestart(state.Phase)) return errCoordinatorRestartNotRequired();
  if (!processes.CurrentPrincipal || !processes.Capture) return errCoordinatorRestartPrincipalInvalid();
  base::Result<protocol::SourcePrincipal> current = processes.CurrentPrincipal();
  // The principal is compared before the process is captured, so a continuation under another
  // identity gets no further. A failed lookup is reported in the same way as a mismatch.
  if (!current.ok() || !sameRestartPrincipal(*current, request.Request.SourceApplication.Principal)) {
    return errCoordinatorRestartPrincipalInvalid();
  }
  ASSIGN_OR_RETURN(protocol::ProcessSnapshot snapshot, processes.Capture(*continuationPID));
  return std::optional<protocol::ProcessSnapshot>(std::move(snapshot));
}

// Returns a null pointer, not an error, when the run needs no endpoint. One is needed for a
// continuation, or for a state in PhaseHealthCheck that already names its target process.
base::Result<std::shared_ptr<health::Endpoint>> createRestartEndpoint(
    const OperationRequestDocument& request, const OperationStateDocument& state,
    const std::optional<protocol::ProcessSnapshot>& continuation, const restartEndpointFactory& newEndpoint) {
  if (continuation) {
    if (request.Request.TargetSystem.Platform != protocol::PlatformWindows) return errCoordinatorRestartTargetInvalid();
  } else if (state.Phase != protocol::PhaseHealthCheck || !state.TargetProcess) {
    return std::shared_ptr<health::Endpoint>();
  }
  // Looked at only once an endpoint is known to be needed, so an environment without this factory
  // still serves other runs.
  if (!newEndpoint) return errCoordinatorRunRejected();
  ASSIGN_OR_RETURN(std::unique_ptr<health::Endpoint> endpoint,
                   newEndpoint(request.Request.SourceApplication.Principal, request.RequestDigest));
  // Ownership becomes shared because the caller keeps the endpoint while it also passes it to the
  // runtime.
  return std::shared_ptr<health::Endpoint>(std::move(endpoint));
}

int runWith(const base::Context& ctx, const std::vector<std::string>& args, const base::Clock* now) {
  return runWith(ctx, args, now, defaultRunEnvironment());
}

// Four exit codes come out of this: usage for arguments that cannot be run, rejected for an
// invocation or outcome that is refused, internal for failures, and success. Success covers more
// than a committed update; it is also returned after settling and when a restart is required.
int runWith(const base::Context& ctx, const std::vector<std::string>& args, const base::Clock* now,
            const runEnvironment& env) {
  base::Result<runInvocation> parsed = parseRunInvocation(args);
  // The clock is checked here because the settling path below dereferences it.
  if (!parsed.ok() || now == nullptr) return usageExitCode;
  const runInvocation& inv = *parsed;
  // Readiness on standard output is another platform's form.
  if (inv.readiness != readinessNone && inv.readiness != readinessUnixDescriptor) return usageExitCode;
  // Settling is asked for only by the recovery authority; it runs alone (no journal, no readiness).
  if (inv.settleFinalizedOperation) {
    // authorizeRecovery returns an error, so a true value means refusal. An environment without
    // the function is refused too.
    if (!env.authorizeRecovery || env.authorizeRecovery()) return rejectedExitCode;
    if (settleFinalizedOperation(inv.userDataPath, inv.reference.OperationID, inv.reference.RequestDigest, *now)) {
      return internalExitCode;
    }
    return successExitCode;
  }
  base::Context runCtx = ctx;
  // A recovery invocation is started by the recovery authority, never with readiness or a
  // restart continuation; the platform runtime then talks to the helper socket it names.
  if (!inv.recoveryHelperSocketPath.empty()) {
    // Wrong combinations are turned away before the authority is asked, and both checks come
    // before the store is opened.
    if (inv.readiness != readinessNone || inv.resumePID) return usageExitCode;
    if (!env.authorizeRecovery || env.authorizeRecovery()) return rejectedExitCode;
    // The path travels in a derived context, which reaches the runtime factory and the step loop.
    // An ordinary run keeps the plain copy of the caller's context.
    runCtx = base::WithValue(ctx, std::string(recoveryHelperContextKey), inv.recoveryHelperSocketPath);
  }

  // A locked, replayed, substituted or unreadable operation is left alone, without a journal.
  auto opened = operation::Open(inv.userDataPath, inv.reference.OperationID, inv.reference.RequestDigest);
  if (!opened.ok()) return internalExitCode;
  std::shared_ptr<operation::Store> store = std::move(*opened);

  std::shared_ptr<operationDiagnostics> journal =
      operationDiagnostics::newOperationDiagnostics(store, inv.reference.OperationID, env.journalClock);
  // Runs after the return value is settled and after the last record call, whichever return is
  // taken.
  base::ScopeGuard closeJournal([&journal] { journal->close(); });  // last, on every way out
  auto record = [&journal](std::string_view event, const diagnosticDetails& details) {
    journal->record(componentCoordinator, event, details);
  };
  record("process.started",
         {{"operatingSystem", std::string(operatingSystem)},
          {"resumeAfterRestart", inv.resumePID.has_value()},
          {"readinessTarget", std::string(inv.readiness == readinessUnixDescriptor ? "unixDescriptor" : "none")}});

  // Both documents are read before either is judged, so the journal can tell whether one or both
  // failed.
  base::Result<OperationRequestDocument> readRequest = store->ReadRequest();
  base::Result<OperationStateDocument> readState = store->ReadState();
  if (!readRequest.ok() || !readState.ok()) {
    const Error err = base::Join({readRequest.ok() ? Error() : readRequest.error(),
                                  readState.ok() ? Error() : readState.error()});
    record("operation.loaded", withError({{"outcome", std::string("failed")},
                                          {"requestFailed", !readRequest.ok()},
                                          {"stateFailed", !readState.ok()}},
                                         err));
    (void)store->Close();
    return internalExitCode;
  }
  // These stay as loaded for the rest of the function. The loop advances a copy of the state, so
  // later progress is found in the store and not here.
  const OperationRequestDocument request = std::move(*readRequest);
  const OperationStateDocument state = std::move(*readState);
  record("operation.loaded", loadedDetails(request, state));

  base::Result<std::optional<protocol::ProcessSnapshot>> continuation =
      captureRestartProcess(request, state, inv.resumePID, env.processes);
  if (!continuation.ok()) {
    record("restartProcess.captured", withError({{"outcome", std::string("rejected")}}, continuation.error()));
    (void)store->Close();
    return rejectedExitCode;
  }
  if (inv.resumePID) {
    record("restartProcess.captured", {{"outcome", std::string("success")}, {"processId", *inv.resumePID}});
  }

  // A Result needs some content before the try block; the call or the handler replaces this error.
  base::Result<std::shared_ptr<health::Endpoint>> endpoint = errCoordinatorPanicked();
  try {
    endpoint = createRestartEndpoint(request, state, *continuation, env.newRestartEndpoint);
  } catch (...) {
    endpoint = errCoordinatorPanicked();  // a fault is a failure like any other: captured below
  }
  if (!endpoint.ok()) {
    record("restartEndpoint.created", withError({{"outcome", std::string("failed")}}, endpoint.error()));
    // Unlike a mismatched continuation, this failure ends the operation with a terminal record,
    // unless a pending install attempt makes the capture refuse. The exit code is the same either
    // way, and the journal records which it was.
    base::Result<protocol::OperationResultDocument> captured =
        captureCoordinatorFailureSafely(request, store.get(), now);
    record("restartEndpoint.failureCaptured", signalDetails(captured.ok() ? Error() : captured.error()));
    (void)store->Close();
    return internalExitCode;
  }
  const std::shared_ptr<health::Endpoint> restartEndpoint = *endpoint;

  // This error stands if the environment has no runtime factory, so that case takes the same path
  // as a factory that fails.
  base::Result<std::unique_ptr<operationRuntime>> created = errMacosRuntimeRejected();
  try {
    if (env.runtimeFactory) {
      created = env.runtimeFactory(runCtx, inv.userDataPath, inv.reference, *continuation, request, state,
                                   restartEndpoint, journal);
    }
  } catch (...) {
    created = errCoordinatorPanicked();
  }
  if (!created.ok()) {
    // The cause is written to the journal before the capture starts, so it is already recorded if
    // the capture fails as well.
    record("runtime.created", withError({{"outcome", std::string("failed")},
                                         {"stage", runtimeCreationFailureStage(created.error())}},
                                        created.error()));
    runtimeCreationFailure handled = handleRuntimeCreationFailure(request, store.get(), now, created.error());
    record("runtime.failureHandled",
           withError({{"outcome", std::string("handled")}, {"ownerAbsent", handled.ownerAbsent}}, handled.err));
    // The rejected byte is sent only when the owner is proven absent. In the other failures no
    // readiness signal is sent from here, since neither answer could be vouched for.
    if (handled.ownerAbsent) {
      diagnosticDetails details = signalDetails(signalReadiness(inv.readiness, readinessRejectedByte));
      details["signal"] = std::string("rejected");
      record("readiness.signalled", details);
    }
    // This is the one place where the endpoint is closed directly. Once a runtime has been
    // created, it is left with the runtime.
    if (restartEndpoint) (void)restartEndpoint->Close();
    (void)store->Close();
    return internalExitCode;
  }

  // Wraps the new runtime together with the journal. The step loop and the close below both go
  // through this wrapper and not through the runtime itself.
  diagnosticRuntime runtime(std::move(*created), journal);
  record("runtime.created", {{"outcome", std::string("success")}});
  // Readiness is signalled before the first step. If that fails, the journal notes it and the run
  // goes on.
  record("readiness.signalled", signalDetails(signalReadiness(inv.readiness, readinessReadyByte)));

  // Both lambdas refer to the local runtime, which outlives the call because the loop has returned
  // before the runtime is closed.
  coordinatorRun run = runCoordinator(
      &runCtx, request, state, store.get(), now,
      [&runtime](const base::Context& c, const coordinator::Action& action, OperationRequestDocument r,
                 OperationStateDocument s) { return runtime.execute(c, action, r, s); },
      [&runtime](const base::Context& c, const protocol::OperationResultDocument& result) {
        return runtime.complete(c, result);
      });

  Error closeErr;
  try {
    // Starts from a fresh background context, so a run whose own context was cancelled still gets
    // its full second for closing.
    closeErr = runtime.close(base::WithTimeout(base::Context::Background(), runtimeCloseTimeout));
  } catch (...) {
    // A fault while closing is kept as an error, so that the store is still closed and the outcome
    // recorded.
    closeErr = errCoordinatorPanicked();
  }
  // The store is closed only after the runtime, and its error is kept: a run that went well but
  // could not close its store does not count as a success.
  const Error storeErr = store->Close();
  // Errors outrank the outcome. An update that was committed but failed in completion ends with
  // the internal exit code, even though its result is published.
  if (run.err || closeErr || storeErr) {
    record("process.completed", withError({{"outcome", std::string("internalError")},
                                           {"runFailed", static_cast<bool>(run.err)},
                                           {"runtimeCloseFailed", static_cast<bool>(closeErr)},
                                           {"storeCloseFailed", static_cast<bool>(storeErr)}},
                                          base::Join({run.err, closeErr, storeErr})));
    return internalExitCode;
  }
  // The run has done its part and the operation waits in the store, so this counts as success
  // although there is no result yet.
  if (run.outcome.restartRequired) {
    record("process.completed", {{"outcome", std::string("restartRequired")}});
    return successExitCode;
  }
  // Also a planned stop, but it exits as rejected, which sets it apart from the restart case for
  // whoever reads the exit code.
  if (run.outcome.recoveryPending) {
    record("process.completed", {{"outcome", std::string("recoveryPending")}});
    return rejectedExitCode;
  }
  // A missing result gives an empty status, which falls through to the non-committed exit below.
  const std::string status = run.outcome.result ? run.outcome.result->Status : std::string();
  if (status == protocol::ResultStatusCommitted) {
    record("process.completed", {{"outcome", std::string("committed")}, {"status", status}});
    return successExitCode;
  }
  // Covers results such as retry-ready: the operation reached its end properly, but the update was
  // not committed.
  record("process.completed", {{"outcome", std::string("nonCommitted")}, {"status", status}});
  return rejectedExitCode;
}

}  // namespace ravelon
