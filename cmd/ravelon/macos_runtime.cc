/*
 * Carries out the steps of an update operation and reports each as an event, an event with a
 * failure, or an error when the outcome stays open. newMacosRuntimeWith connects to the install
 * helper, then fills a runtime with that session, the workspace closures and the verification
 * functions. launchTarget leaves an endpoint and a response timeout in the runtime, and
 * waitForHealth needs both. The reconcile methods work out from the installed version how far an
 * earlier step got. complete finishes the health exchange and the helper session, while close
 * drops both without finalizing the helper.
 */
#include "ravelon/macos_runtime.h"

#include <utility>

#include "base/fd.h"
#include "helpereffects/helpereffects.h"
#include "process/process.h"
#include "protocol/protocol.h"
#include "ravelon/build_settings.h"
#include "ravelon/diagnostic_runtime.h"
#include "workspace/controller.h"

namespace ravelon {

using base::Error;
using coordinator::EffectResult;
using protocol::OperationRequestDocument;
using protocol::OperationStateDocument;

namespace {

// An effect with neither a failure nor a process snapshot.
EffectResult event(std::string_view kind) { return EffectResult{std::string(kind), std::nullopt, std::nullopt}; }

// The code comes before the phase here, while abandonLaunch takes the phase first. Both are string
// views, so swapped arguments would still compile.
EffectResult failed(std::string_view kind, std::string_view code, std::string_view phase) {
  return EffectResult{std::string(kind),
                      protocol::OperationFailure{std::string(code), std::string(phase), std::nullopt}, std::nullopt};
}

// The state's failure is one after which a rollback may be tried again.
bool rollbackFailureAllowsRetry(const OperationStateDocument& state) {
  // Without a recorded failure the answer is no, and reconcileRollback then reports a failed
  // rollback without looking for the target version.
  if (!state.Failure) return false;
  const std::string& code = state.Failure->Code;
  return code == protocol::FailureCodeHelperUnavailable || code == protocol::FailureCodeHelperProtocolFailure ||
         code == protocol::FailureCodeRollbackInstallerFailed || code == protocol::FailureCodeRollbackVersionMismatch ||
         code == protocol::FailureCodeRollbackLaunchFailed;
}

// The result the helper is finalized for when a launch is abandoned.
protocol::OperationResultDocument repairRequiredResult() {
  protocol::OperationResultDocument result;
  result.Status = std::string(protocol::ResultStatusRepairRequired);
  return result;
}

}  // namespace

// ---- Verification ----

macosruntime::installedApplicationVerifier macosRuntime::verifier() const {
  // Built anew on each call, so it reflects the fields as they are now. The values are positional
  // and the first five are all strings, so a swapped pair would go unnoticed by the compiler.
  return {applicationPath, applicationIdentifier, product, edition, providerBundleName, verifyInstalled,
          verifyCapability};
}

Error macosRuntime::verifyInstalledApplication(const base::Context& ctx, const Request& request,
                                               std::string_view version) {
  return macosruntime::verifyInstalledApplication(ctx, verifier(), request, version);
}

Error macosRuntime::verifyInstalledApplicationBounded(const base::Context& ctx, const Request& request,
                                                      std::string_view version) {
  return macosruntime::verifyInstalledApplicationBounded(ctx, verifier(), request, version, verificationTimeout);
}

// ---- Helper actions ----

effectResult macosRuntime::prepareInstall(const base::Context& ctx, const Request& /*request*/) {
  // The bounded context is a named local because the helper call takes its address, so it has to
  // live until that call returns.
  const base::Context bounded = base::WithTimeout(ctx, helpereffects::helperPrepareTimeout);
  return helpereffects::executeHelperPrepare(&bounded, helper.get(), protocol::FailureCodeHelperUnavailable);
}

// The request is not needed here: the helper session was already opened for this operation and its
// request in newMacosRuntimeWith. The same holds for prepareInstall and rollback.
effectResult macosRuntime::install(const base::Context& ctx, const Request& /*request*/) {
  const base::Context bounded = base::WithTimeout(ctx, helpereffects::helperInstallTimeout);
  return helpereffects::executeHelperInstall(&bounded, helper.get());
}

effectResult macosRuntime::rollback(const base::Context& ctx, const Request& /*request*/) {
  const base::Context bounded = base::WithTimeout(ctx, helpereffects::helperRollbackTimeout);
  return helpereffects::executeHelperRollback(&bounded, helper.get());
}

// ---- Verification effects ----

effectResult macosRuntime::verifyTarget(const base::Context& ctx, const Request& request, const State& /*state*/) {
  const Error err = verifyInstalledApplicationBounded(ctx, request, request.Request.Target.Version);
  if (!err) return event(coordinator::EventTargetVerified);
  // Only a definitive verification error counts as a failed target. Any other error goes back as
  // an error, because it does not settle which version is installed.
  if (macosruntime::definitiveMacosInstalledApplicationError(err)) {
    return failed(coordinator::EventTargetFailed, protocol::FailureCodeInstalledVersionMismatch,
                  protocol::PhaseVerifyInstalledVersion);
  }
  return err;
}

// Mirrors verifyTarget for the rollback version. The mismatch code reported here is among those
// rollbackFailureAllowsRetry accepts, so once it is recorded in the state, reconcileRollback can
// still ask for another attempt.
effectResult macosRuntime::verifyRollback(const base::Context& ctx, const Request& request) {
  const Error err = verifyInstalledApplicationBounded(ctx, request, request.Request.Rollback.Version);
  if (!err) return event(coordinator::EventRollbackVerified);
  if (macosruntime::definitiveMacosInstalledApplicationError(err)) {
    return failed(coordinator::EventRollbackFailed, protocol::FailureCodeRollbackVersionMismatch,
                  protocol::PhaseVerifyRollback);
  }
  return err;
}

// Looks for the target version first and the rollback version second. With a target of 2.0 and a
// rollback version of 1.9, finding 2.0 means the install succeeded, finding 1.9 means the old
// version is still in place, and definitively finding neither calls for a rollback.
effectResult macosRuntime::reconcileInstall(const base::Context& ctx, const Request& request, const State& /*state*/) {
  Error err = verifyInstalledApplicationBounded(ctx, request, request.Request.Target.Version);
  if (!err) return event(coordinator::EventReconciledTargetInstalled);
  // An inconclusive check has to stop here. Going on could end in a rollback although the target
  // might be installed.
  if (!macosruntime::definitiveMacosInstalledApplicationError(err)) return err;
  err = verifyInstalledApplicationBounded(ctx, request, request.Request.Rollback.Version);
  if (!err) return event(coordinator::EventReconciledLKGInstalled);
  if (!macosruntime::definitiveMacosInstalledApplicationError(err)) return err;
  return event(coordinator::EventReconciledInstallNeedsRollback);
}

// Checks in the opposite order to reconcileInstall, since success now means that the rollback
// version is installed. The recorded state then decides between the possible events.
effectResult macosRuntime::reconcileRollback(const base::Context& ctx, const Request& request, const State& state) {
  Error err = verifyInstalledApplicationBounded(ctx, request, request.Request.Rollback.Version);
  if (!err) {
    // The right version is installed, but an earlier launch of it may have failed in a way that
    // permits a retry; in that case the launch is what remains to be done, not the rollback.
    return event(lkgLaunchFailureAllowsRetry(state) ? coordinator::EventReconciledLKGLaunchNeedsRetry
                                                    : coordinator::EventReconciledRollbackSucceeded);
  }
  if (!macosruntime::definitiveMacosInstalledApplicationError(err)) return err;
  // Past this point the rollback version is definitively not installed. A retry needs two things:
  // a recorded failure that permits it, and the target version verified as installed.
  if (!rollbackFailureAllowsRetry(state)) return event(coordinator::EventReconciledRollbackFailed);
  err = verifyInstalledApplicationBounded(ctx, request, request.Request.Target.Version);
  if (!err) return event(coordinator::EventReconciledRollbackNeedsRetry);
  if (!macosruntime::definitiveMacosInstalledApplicationError(err)) return err;
  // Neither version is installed, so the rollback counts as failed even though the recorded
  // failure would have allowed a retry.
  return event(coordinator::EventReconciledRollbackFailed);
}

// ---- Launches ----

effectResult macosRuntime::abandonLaunch(const base::Context& ctx, std::string_view phase,
                                         std::string_view failureCode) {
  // Refuses a second finalization: the helper must be present and not yet finalized.
  if (!helper || helperFinalized) return errMacosRuntimeRejected();
  // An error returns before the flag is set, so completeHelper can still finalize the session
  // later with the operation's own result.
  RETURN_IF_ERROR(finalizeHelperSession(&ctx, helper.get(), finalizeTimeout, repairRequiredResult()));
  helperFinalized = true;
  return failed(coordinator::EventLaunchAbandoned, failureCode, phase);
}

effectResult macosRuntime::launchTarget(const base::Context& ctx, const Request& request) {
  // Requires a clean health state: an endpoint, a pending acknowledgement or a nonzero timeout
  // left from an earlier launch would otherwise be overwritten.
  if (!newEndpoint || !launch || endpoint || pending || responseTimeout != base::Duration::zero()) {
    return errMacosRuntimeRejected();
  }
  // The endpoint has to exist before the launch, because its address is handed to the application.
  ASSIGN_OR_RETURN(std::shared_ptr<health::Endpoint> created, newEndpoint(request.Request.SourceApplication.Principal));
  // A successful result can still hold a null pointer, and the address is read from it next.
  if (!created) return errMacosRuntimeRejected();
  base::Result<protocol::ProcessSnapshot> launched =
      launch(base::WithTimeout(ctx, launchTimeout), applicationPath, created->Address());
  if (launched.ok()) {
    // The runtime takes over the endpoint only after a successful launch, so a failed one leaves
    // the clean state checked at the top.
    endpoint = std::move(created);
    // The request gives the timeout in milliseconds, so 30000 becomes 30 seconds. waitForHealth
    // refuses a value of zero or less.
    responseTimeout = std::chrono::milliseconds(request.Request.HealthCheckTimeout);
    return EffectResult{std::string(coordinator::EventTargetLaunched), std::nullopt, *launched};
  }
  // No launched application will use this endpoint. An error from closing it is reported only
  // where the launch outcome stays open.
  const Error closed = created->Close();
  const Error launchErr = launched.error();
  // This error settles the launch as failed by itself, so the installed version is not checked.
  if (base::Is(launchErr, workspace::errMacosWorkspaceLaunchExited())) {
    return failed(coordinator::EventTargetFailed, protocol::FailureCodeApplicationLaunchFailed, protocol::PhaseLaunch);
  }
  // Whether the launch failed for good depends on what is installed; an open question stays an error.
  const Error verified = verifyInstalledApplicationBounded(ctx, request, request.Request.Target.Version);
  if (verified) {
    if (macosruntime::definitiveMacosInstalledApplicationError(verified)) {
      return failed(coordinator::EventTargetFailed, protocol::FailureCodeApplicationLaunchFailed,
                    protocol::PhaseLaunch);
    }
    return base::Join({launchErr, verified, closed});
  }
  // The target is verified as installed and still did not launch, so the failure is not put down
  // to a wrong version: the launch is abandoned, which also finalizes the helper.
  return abandonLaunch(ctx, protocol::PhaseLaunch, protocol::FailureCodeApplicationLaunchFailed);
}

effectResult macosRuntime::waitForHealth(const base::Context& ctx, const Request& request, const State& state) {
  // Needs what a successful launchTarget left behind, plus the target process recorded in the
  // state. An acknowledgement already pending means the wait is over and must not be repeated.
  if (pending || !state.TargetProcess || !endpoint || responseTimeout <= base::Duration::zero()) {
    return errMacosRuntimeRejected();
  }
  // The endpoint, acknowledgement and timeout go in by address, so the wait can change the
  // runtime's own fields.
  ASSIGN_OR_RETURN(healthOutcome outcome, awaitTargetHealth(&ctx, &endpoint, &pending, &responseTimeout, request, state));
  if (outcome.Pending) return outcome.Effect;
  // A failed target is not reported directly: the effect comes from terminateFailedTargetHealth,
  // which is given the runtime's terminate function.
  if (outcome.Effect.Kind == coordinator::EventTargetFailed) {
    return terminateFailedTargetHealth(&ctx, &responseTimeout, terminate, nullptr, errMacosRuntimeRejected(), request,
                                       state);
  }
  // An outcome that is neither pending nor a target failure has no meaning here and is refused.
  return errMacosRuntimeRejected();
}

effectResult macosRuntime::launchLKG(const base::Context& ctx, const Request& request, const State& state) {
  // The health exchange with the target must be over. No new endpoint is made, because this launch
  // passes no address to the application.
  if (endpoint || pending || !relaunch) return errMacosRuntimeRejected();
  // Never launch the application for another user than the one who asked for the update.
  if (!currentPrincipal) return errMacosRuntimeRejected();
  base::Result<protocol::SourcePrincipal> me = currentPrincipal();
  // Both errors are joined, so the cause is kept next to the rejection.
  if (!me.ok()) return base::Join({me.error(), errMacosRuntimeRejected()});
  if (!health::samePrincipal(*me, request.Request.SourceApplication.Principal)) return errMacosRuntimeRejected();

  // Zero asks for an ordinary launch, while a positive sequence authorizes a retry. If the state
  // records a retryable launch failure at sequence 12, relaunch receives 12 and the closure from
  // wireMacosWorkspace calls retryLKG with it.
  const int64_t authorization = lkgLaunchFailureAllowsRetry(state) ? state.Sequence : 0;
  base::Result<protocol::ProcessSnapshot> launched =
      relaunch(base::WithTimeout(ctx, launchTimeout), applicationPath, authorization);
  if (launched.ok()) return EffectResult{std::string(coordinator::EventLKGLaunched), std::nullopt, *launched};

  const Error verified = verifyInstalledApplicationBounded(ctx, request, request.Request.Rollback.Version);
  if (verified) {
    // A definitive mismatch becomes a failed rollback only while the attempt count is exactly 1.
    // With any other count it is returned as an error, joined with the launch error.
    if (macosruntime::definitiveMacosInstalledApplicationError(verified) && state.RollbackAttempts == 1) {
      return failed(coordinator::EventRollbackFailed, protocol::FailureCodeRollbackLaunchFailed,
                    protocol::PhaseLaunchLKG);
    }
    return base::Join({launched.error(), verified});
  }
  return abandonLaunch(ctx, protocol::PhaseLaunchLKG, protocol::FailureCodeRollbackLaunchFailed);
}

effectResult macosRuntime::resumeAfterRestart(const base::Context& /*ctx*/, const Request& /*request*/,
                                              const State& /*state*/) {
  return errMacosRuntimeRejected();
}

// ---- Completion ----

Error macosRuntime::closeHelper() {
  // The session leaves the field before Close runs, so a second call finds nothing and returns no
  // error, even if the first Close failed.
  std::unique_ptr<helperSession> held = std::move(helper);
  helper.reset();
  return held ? held->Close() : Error();
}

Error macosRuntime::completeHelper(const base::Context& ctx, const protocol::OperationResultDocument& result) {
  if (!helper) return Error();
  // An abandoned launch has already finalized the helper with its own result, so the result passed
  // in is not sent and the session is just closed.
  if (helperFinalized) return closeHelper();
  const Error finalized = finalizeHelperSession(&ctx, helper.get(), finalizeTimeout, result);
  // Finalized or not, the session is not finalized a second time in this run.
  helperFinalized = true;
  // The session is closed even if finalizing it failed, and neither error hides the other.
  return base::Join({finalized, closeHelper()});
}

Error macosRuntime::complete(const base::Context& ctx, const protocol::OperationResultDocument& result) {
  // completeHelper is passed in as a callback rather than called here, so that
  // completeRuntimeHealth can place it correctly around the answer to the application.
  const Error completed = completeRuntimeHealth(
      &ctx, &endpoint, &pending, &responseTimeout,
      [this](const base::Context& c, const protocol::OperationResultDocument& r) { return completeHelper(c, r); },
      nullptr, result);
  // Runs even after a failed completion. If completeHelper has already closed the session, the
  // helper part of close does nothing, so its error is not reported twice.
  return base::Join({completed, close(ctx)});
}

Error macosRuntime::close(const base::Context& ctx) {
  // Rejecting a pending acknowledgement is bounded like any answer to the application.
  const Error health =
      closeRuntimeHealth(base::WithTimeout(ctx, healthResponseTimeout), &endpoint, &pending, &responseTimeout);
  // The helper is closed whether or not the health cleanup succeeded.
  return base::Join({health, closeHelper()});
}

// ---- Construction ----

void wireMacosWorkspace(macosRuntime& runtime, std::shared_ptr<const workspace::macosWorkspaceController> controller) {
  // A copy taken at wiring time: applicationPath must be set before this call, and later changes
  // to it do not reach the closures.
  const std::string only = runtime.applicationPath;
  // The closures share ownership of the controller and do not hold the runtime itself, so the
  // controller lives as long as any of them.
  runtime.launch = [controller, only](const base::Context& ctx, const std::string& path,
                                      const std::string& address) -> base::Result<protocol::ProcessSnapshot> {
    if (path != only) return errMacosRuntimeRejected();
    return controller->launch(ctx, workspace::macosWorkspaceRoleTarget, address);
  };
  runtime.relaunch = [controller, only](const base::Context& ctx, const std::string& path,
                                        int64_t authorization) -> base::Result<protocol::ProcessSnapshot> {
    if (path != only) return errMacosRuntimeRejected();
    // The other end of the authorization value chosen in launchLKG: 0 starts afresh with no
    // endpoint address, and a positive value is passed on as the retry's authorization.
    if (authorization <= 0) return controller->launch(ctx, workspace::macosWorkspaceRoleLKG, "");
    return controller->retryLKG(ctx, authorization);
  };
  runtime.terminate = [controller](const base::Context& ctx, const protocol::ProcessSnapshot& snapshot,
                                   base::Duration timeout) { return controller->terminateTarget(ctx, snapshot, timeout); };
}

// The dial and executablePath members stay empty here, which makes newMacosRuntimeWith use the
// native versions.
macosRuntimePlatform defaultMacosRuntimePlatform(const OperationRequestDocument& request) {
  macosRuntimePlatform platform;
  platform.configuredSocketPath = std::string(installHelperSocketPath);
  platform.wireWorkspace = [](macosRuntime& runtime, const std::string& userDataPath,
                              const operation::Reference& reference, const OperationRequestDocument& req) -> Error {
    ASSIGN_OR_RETURN(workspace::macosWorkspaceController made,
                     workspace::newMacosWorkspaceController(userDataPath, runtime.applicationPath,
                                                            std::string(buildInstalledExecutableName), reference, req));
    // Three closures need the controller, so it moves into shared ownership.
    wireMacosWorkspace(runtime, std::make_shared<const workspace::macosWorkspaceController>(std::move(made)));
    return Error();
  };
  // Copied because the closure runs later, when the target is launched, and must not depend on the
  // request still existing.
  const std::string digest = request.RequestDigest;
  platform.newEndpoint = [digest](const protocol::SourcePrincipal& principal)
      -> base::Result<std::shared_ptr<health::Endpoint>> {
    ASSIGN_OR_RETURN(std::unique_ptr<health::Endpoint> created, health::NewRestartEndpoint(principal, digest));
    return std::shared_ptr<health::Endpoint>(std::move(created));
  };
  return platform;
}

base::Result<std::unique_ptr<macosRuntime>> newMacosRuntime(const base::Context* ctx, const std::string& userDataPath,
                                                            const std::string& helperSocketPath,
                                                            const std::string& applicationBundleName,
                                                            const std::string& applicationIdentifier,
                                                            const operation::Reference& reference,
                                                            const OperationRequestDocument& request) {
  return newMacosRuntimeWith(ctx, userDataPath, helperSocketPath, applicationBundleName, applicationIdentifier,
                             reference, request, defaultMacosRuntimePlatform(request));
}

base::Result<std::unique_ptr<macosRuntime>> newMacosRuntimeWith(
    const base::Context* ctx, const std::string& userDataPath, const std::string& helperSocketPath,
    const std::string& applicationBundleName, const std::string& applicationIdentifier,
    const operation::Reference& reference, const OperationRequestDocument& request,
    const macosRuntimePlatform& platform) {
  // Checked first, because the context is dereferenced in the next statement.
  if (ctx == nullptr) return errMacosRuntimeRejected();
  const macosruntime::recoveryHelperSocket recovery =
      macosruntime::recoveryHelperSocketPath(*ctx, platform.configuredSocketPath);
  // Returned without the owner-absent marker, unlike the early failures below.
  if (recovery.err) return recovery.err;
  // Until the helper is dialled nobody has taken charge of the operation; outside recovery mode
  // the run driver learns that from the marker.
  auto early = [&recovery](const Error& err) -> Error {
    return recovery.recovery ? err : base::Join({errMacosNativeOwnerAbsent(), err});
  };

  // Input checks come before any file is opened. The given socket path must be valid even in
  // recovery mode, where another path is dialled.
  if (!macosruntime::validHelperSocketPath(helperSocketPath) || !protocol::IsValidBundleIdentifier(applicationIdentifier)) {
    return early(errMacosRuntimeRejected());
  }
  base::Result<std::string> application = appbundle::ApplicationPath(applicationBundleName);
  if (!application.ok()) return early(errMacosRuntimeRejected());

  // The files live only until the constructor returns: the helper holds its own duplicates.
  base::Result<helperprotocol::ArtifactFiles> artifacts = macosruntime::openMacosArtifactFiles(userDataPath, request);
  if (!artifacts.ok()) return early(artifacts.error());
  helperprotocol::SourceFiles sources;
  // In recovery mode no source files are opened, and the empty set is still passed to the helper
  // call.
  if (!recovery.recovery) {
    base::Result<helperprotocol::SourceFiles> opened =
        platform.executablePath ? macosruntime::openMacosSourceFiles(userDataPath, reference, platform.executablePath)
                                : macosruntime::openMacosSourceFiles(userDataPath, reference);
    if (!opened.ok()) return early(opened.error());
    sources = std::move(opened).value();
  }

  // One bound from dialling through the ready answer, descriptor messages included.
  auto [connectionCtx, cancelConnection] =
      base::WithDeadlineCancel(*ctx, std::chrono::steady_clock::now() + macosruntime::macosHelperConnectionTimeout);
  // Cancels the connection context on every return below, successful or not.
  base::ScopeGuard endConnectionContext(cancelConnection);
  const std::string& socketPath = recovery.recovery ? recovery.path : helperSocketPath;
  // A connection that was never established reached no helper: that failure still counts as
  // before contact. Anything later may already have handed the operation to a helper.
  const macosruntime::helperDial& dial = platform.dial ? platform.dial : macosruntime::helperDial(macosruntime::dialMacosHelper);
  bool connected = false;
  base::Result<std::unique_ptr<helperwire::Client>> opened = macosruntime::openMacosHelperWith(
      connectionCtx, socketPath, reference, request, *artifacts, sources,
      [&dial, &connected](const base::Context& c, const std::string& path) {
        base::Result<std::unique_ptr<base::Conn>> conn = dial(c, path);
        // Recorded inside the dial, because the overall result cannot tell a refused connection
        // from an exchange that failed later.
        connected = conn.ok();
        return conn;
      });
  // If the dial fails, connected stays false and the error gets the marker outside recovery mode.
  // If the dial succeeds but the opening exchange fails, the error is returned as it is.
  if (!opened.ok()) return connected ? opened.error() : early(opened.error());
  std::unique_ptr<helperwire::Client> client = std::move(opened).value();

  auto runtime = std::make_unique<macosRuntime>();
  // Must be set before wireWorkspace runs, which reads the path for the controller and its
  // closures.
  runtime->applicationPath = *application;
  runtime->applicationIdentifier = applicationIdentifier;
  if (!platform.wireWorkspace) {
    (void)client->Close();
    return errMacosRuntimeRejected();
  }
  // The helper has been contacted by now, so a failure closes the client and carries no
  // owner-absent marker.
  if (Error err = platform.wireWorkspace(*runtime, userDataPath, reference, request)) {
    (void)client->Close();
    return err;
  }
  // Ownership moves to the runtime only after the last step that can fail; until then the failure
  // paths above close the client themselves.
  runtime->helper = std::move(client);
  runtime->product = std::string(buildProductIdentifier);
  runtime->edition = std::string(buildEdition);
  runtime->providerBundleName = std::string(buildProviderBundleName);
  runtime->newEndpoint = platform.newEndpoint;
  runtime->verifyInstalled = [](std::string_view path, const appbundle::Identity& identity, uid_t owner) {
    return appbundle::Verify(path, identity, owner);
  };
  runtime->verifyCapability = [](std::string_view path, const updatecapability::InstalledExpectation& expectation) {
    return updatecapability::VerifyInstalled(path, expectation);
  };
  runtime->currentPrincipal = [] { return process::CurrentPrincipal(); };
  return runtime;
}

}  // namespace ravelon
