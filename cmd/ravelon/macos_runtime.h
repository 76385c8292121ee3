// The platform runtime of this build: it holds the install helper session opened for the
// operation, launches and terminates the installed application through the workspace
// controller, waits for the launched application's health acknowledgement, verifies what is
// installed, and completes the helper session exactly once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "appbundle/appbundle.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "health/endpoint.h"
#include "health/exchange.h"
#include "macosruntime/macosruntime.h"
#include "operation/store.h"
#include "protocol/documents.h"
#include "ravelon/diagnostics.h"
#include "ravelon/process_wait.h"
#include "ravelon/runtime.h"
#include "ravelon/runtime_effects.h"
#include "updatecapability/updatecapability.h"
#include "workspace/controller.h"

namespace ravelon {

// Time bounds of the effects.
inline constexpr base::Duration macosLaunchTimeout = std::chrono::seconds(30);
inline constexpr base::Duration macosFinalizeTimeout = std::chrono::seconds(390);

using launchApplication = std::function<base::Result<protocol::ProcessSnapshot>(
    const base::Context& ctx, const std::string& applicationPath, const std::string& endpointAddress)>;
using relaunchApplication = std::function<base::Result<protocol::ProcessSnapshot>(
    const base::Context& ctx, const std::string& applicationPath, int64_t authorization)>;
using newHealthEndpoint =
    std::function<base::Result<std::shared_ptr<health::Endpoint>>(const protocol::SourcePrincipal& principal)>;
using verifyInstalledBundle =
    std::function<base::Error(std::string_view path, const appbundle::Identity& identity, uid_t owner)>;
using verifyInstalledCapability =
    std::function<base::Error(std::string_view path, const updatecapability::InstalledExpectation& expectation)>;

class macosRuntime final : public platformRuntime {
 public:
  // ---- State and wiring (filled by newMacosRuntime; tests fill them directly) ----
  std::unique_ptr<helperSession> helper;
  bool helperFinalized = false;
  std::string applicationPath;
  std::string applicationIdentifier;
  std::string product;
  std::string edition;
  std::string providerBundleName;
  base::Duration finalizeTimeout = macosFinalizeTimeout;
  std::shared_ptr<health::Endpoint> endpoint;
  std::optional<health::PendingAcknowledgement> pending;
  base::Duration responseTimeout = base::Duration::zero();
  newHealthEndpoint newEndpoint;
  launchApplication launch;
  relaunchApplication relaunch;
  terminateProcess terminate;
  verifyInstalledBundle verifyInstalled;
  verifyInstalledCapability verifyCapability;
  // The coordinator's own user (process::CurrentPrincipal by default).
  std::function<base::Result<protocol::SourcePrincipal>()> currentPrincipal;
  // Bounds of one launch and of one installed-application verification.
  base::Duration launchTimeout = macosLaunchTimeout;
  base::Duration verificationTimeout = macosruntime::installedApplicationVerificationTimeout;

  // ---- Effects ----
  effectResult prepareInstall(const base::Context& ctx, const Request& request) override;
  effectResult install(const base::Context& ctx, const Request& request) override;
  effectResult rollback(const base::Context& ctx, const Request& request) override;
  effectResult verifyTarget(const base::Context& ctx, const Request& request, const State& state) override;
  effectResult verifyRollback(const base::Context& ctx, const Request& request) override;
  effectResult reconcileInstall(const base::Context& ctx, const Request& request, const State& state) override;
  effectResult reconcileRollback(const base::Context& ctx, const Request& request, const State& state) override;
  effectResult launchTarget(const base::Context& ctx, const Request& request) override;
  effectResult waitForHealth(const base::Context& ctx, const Request& request, const State& state) override;
  effectResult launchLKG(const base::Context& ctx, const Request& request, const State& state) override;
  // Always refused: operations are not continued after a system restart here.
  effectResult resumeAfterRestart(const base::Context& ctx, const Request& request, const State& state) override;

  // ---- Completion ----
  // Answers a pending acknowledgement of a COMMITTED result ACCEPTED before the helper is
  // finalized, then closes; both errors joined.
  base::Error complete(const base::Context& ctx, const protocol::OperationResultDocument& result) override;
  // Rejects a pending acknowledgement, closes the endpoint and closes the helper without
  // finalizing it. Idempotent.
  base::Error close(const base::Context& ctx) override;
  // Finalizes the helper ("cleanup" for COMMITTED, "preserve" otherwise) unless an abandoned
  // launch already did, then forgets and closes it.
  base::Error completeHelper(const base::Context& ctx, const protocol::OperationResultDocument& result);

  // ---- Shared steps ----
  // The installed application at applicationPath is `version`: bundle first, then the marker.
  base::Error verifyInstalledApplication(const base::Context& ctx, const Request& request, std::string_view version);
  // The same under verificationTimeout; a verification that outlasts it fails with the deadline.
  base::Error verifyInstalledApplicationBounded(const base::Context& ctx, const Request& request,
                                                std::string_view version);
  // A launch failed although the right application is installed: the helper is finalized with
  // "preserve" (once) and LAUNCH_ABANDONED reported with the given failure.
  effectResult abandonLaunch(const base::Context& ctx, std::string_view phase, std::string_view failureCode);

 private:
  macosruntime::installedApplicationVerifier verifier() const;
  base::Error closeHelper();
};

// What construction reaches outside the process; tests replace it.
struct macosRuntimePlatform {
  // Dials the helper socket; none: a local stream socket.
  macosruntime::helperDial dial;
  // The coordinator's own executable path; none: the native one of this process.
  std::function<base::Result<std::string>()> executablePath;
  // The configured helper socket path a recovery path must differ from.
  std::string configuredSocketPath;
  // Builds the workspace controller's launch, relaunch and termination for the runtime (the
  // workspace controller of the operation by default). Its error ends construction.
  std::function<base::Error(macosRuntime& runtime, const std::string& userDataPath,
                            const operation::Reference& reference, const protocol::OperationRequestDocument& request)>
      wireWorkspace;
  // The health endpoint of the operation for a principal (the restart endpoint by default).
  newHealthEndpoint newEndpoint;
};

macosRuntimePlatform defaultMacosRuntimePlatform(const protocol::OperationRequestDocument& request);

// Sets the runtime's launch (role "target" with the endpoint address), relaunch (role "lkg"
// afresh for an authorization of 0 or less, else a retry under it) and terminate to the
// controller's; launches of any path but the runtime's applicationPath are refused.
void wireMacosWorkspace(macosRuntime& runtime, std::shared_ptr<const workspace::macosWorkspaceController> controller);

// Checks the inputs, opens the artifact files (and, outside recovery mode, the coordinator's own
// executable and the request document), connects to the install helper under a 390-second bound
// set on the connection right after dialling, passes the files, completes the open exchange and
// wires the workspace. Failures before the helper is contacted carry errMacosNativeOwnerAbsent
// outside recovery mode.
base::Result<std::unique_ptr<macosRuntime>> newMacosRuntime(const base::Context* ctx, const std::string& userDataPath,
                                                            const std::string& helperSocketPath,
                                                            const std::string& applicationBundleName,
                                                            const std::string& applicationIdentifier,
                                                            const operation::Reference& reference,
                                                            const protocol::OperationRequestDocument& request);
base::Result<std::unique_ptr<macosRuntime>> newMacosRuntimeWith(
    const base::Context* ctx, const std::string& userDataPath, const std::string& helperSocketPath,
    const std::string& applicationBundleName, const std::string& applicationIdentifier,
    const operation::Reference& reference, const protocol::OperationRequestDocument& request,
    const macosRuntimePlatform& platform);

// The factory with its platform supplied, for tests.
base::Result<std::unique_ptr<operationRuntime>> newOperationRuntimeWith(
    const base::Context& ctx, const std::string& userDataPath, const operation::Reference& reference,
    const std::optional<protocol::ProcessSnapshot>& continuation, const protocol::OperationRequestDocument& request,
    const protocol::OperationStateDocument& state, std::shared_ptr<health::Endpoint> restartEndpoint,
    std::shared_ptr<operationDiagnostics> diagnostics, const macosRuntimePlatform& platform);

}  // namespace ravelon
