// The parts of the macOS runtime's construction that stand on their own: the helper socket path
// rule, the recovery socket taken from the context, and opening the files the install helper
// receives as descriptors (the operation's four cache files, the coordinator's own executable and
// the request document), each checked to be the regular file that was looked at.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <chrono>
#include <memory>

#include "appbundle/appbundle.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "base/io.h"
#include "helperprotocol/helperprotocol.h"
#include "helperwire/client.h"
#include "operation/store.h"
#include "protocol/documents.h"
#include "updatecapability/updatecapability.h"

namespace macosruntime {

// "macOS updater runtime rejected": every refused input and unusable file.
const base::Error& errMacosRuntimeRejected();
// "macOS updater native owner was not created": joined to failures before the helper is contacted
// (outside recovery mode), so that the run driver knows no helper took charge of the operation.
const base::Error& errMacosNativeOwnerAbsent();

// Context key under which the run driver stores the path given after --recovery-helper-socket.
inline constexpr std::string_view recoveryHelperContextKey = "ravelon.recoveryHelperSocketPath";

inline constexpr std::string_view helperSocketDirectory = "/var/run";
inline constexpr std::string_view helperSocketSuffix = ".sock";
// A socket path must be shorter than this (the size of the address's path field).
inline constexpr size_t helperSocketPathLimit = 104;
inline constexpr size_t minimumHelperSocketLeafBytes = 6;

// At least 6 bytes, ending in ".sock", made only of ASCII letters, digits, ".", "_" and "-".
bool validHelperSocketLeaf(std::string_view leaf);
// Absolute, already clean, directly in /var/run, shorter than 104 bytes, with a valid leaf.
bool validHelperSocketPath(std::string_view path);

struct recoveryHelperSocket {
  std::string path;       // empty outside recovery mode
  bool recovery = false;  // a path was given in the context
  base::Error err;        // errMacosRuntimeRejected for an unusable path (recovery still true)
};
// Recovery mode is on when the context holds a text under recoveryHelperContextKey; the path must
// then pass validHelperSocketPath and differ from the configured helper socket path.
recoveryHelperSocket recoveryHelperSocketPath(const base::Context& ctx);
recoveryHelperSocket recoveryHelperSocketPath(const base::Context& ctx, std::string_view configuredSocketPath);

// Opens a regular file read-only: the entry (not followed if a symbolic link) must be a regular
// file, and the opened file the same one (device and inode). A missing entry, a link, another
// kind of file or a swapped file is errMacosRuntimeRejected; the open call's own error (for
// instance a permission error) is returned as it is.
base::Result<base::UniqueFd> openMacosArtifactFile(const std::string& path);
// The same with a hook run between the look-up and the open (tests swap the file there).
base::Result<base::UniqueFd> openMacosArtifactFile(const std::string& path, const std::function<void()>& afterLookup);

// The operation's four cache files in message order: target manifest, target installer, rollback
// manifest, rollback installer, under <userData>/updater/cache/{manifests,artifacts}/<cacheKey>.
// The user-data path must be absolute and the request valid with the expected cache kinds
// (errMacosRuntimeRejected); the first file that cannot be opened ends the call with its error
// and the files already opened are closed.
base::Result<helperprotocol::ArtifactFiles> openMacosArtifactFiles(const std::string& userDataPath,
                                                                   const protocol::OperationRequestDocument& request);

// The running coordinator's own executable (from the native executable path of this process) and
// <userData>/updater/operations/<operationId>/request.json. Every failure is
// errMacosRuntimeRejected.
base::Result<helperprotocol::SourceFiles> openMacosSourceFiles(const std::string& userDataPath,
                                                               const operation::Reference& reference);
// The same with the executable path supplied (an error: the path is not known).
base::Result<helperprotocol::SourceFiles> openMacosSourceFiles(
    const std::string& userDataPath, const operation::Reference& reference,
    const std::function<base::Result<std::string>()>& executablePath);

// ---- Verifying the installed application ----

inline constexpr std::chrono::seconds installedApplicationVerificationTimeout{60};

// What the installed application must be: the runtime's fixed settings and its two verifiers.
struct installedApplicationVerifier {
  std::string applicationPath;  // /Applications/<bundle name>
  std::string applicationIdentifier;
  std::string product;
  std::string edition;
  std::string providerBundleName;
  std::function<base::Error(std::string_view path, const appbundle::Identity& identity, uid_t owner)> verifyInstalled;
  std::function<base::Error(std::string_view path, const updatecapability::InstalledExpectation& expectation)>
      verifyCapability;
};
// The verifier with appbundle::Verify and updatecapability::VerifyInstalled.
installedApplicationVerifier systemInstalledApplicationVerifier(std::string applicationPath,
                                                                std::string applicationIdentifier, std::string product,
                                                                std::string edition, std::string providerBundleName);

// Checks that the application path holds `version`: the bundle (owned by root, Info.plist naming
// the identifier, the version and the request's executable) and then the capability marker.
// Missing verifiers or path: errMacosRuntimeRejected. A context that has ended, before or during
// the checks, gives its error.
base::Error verifyInstalledApplication(const base::Context& ctx, const installedApplicationVerifier& verifier,
                                       const protocol::OperationRequestDocument& request, std::string_view version);
// The same under a context bounded to `bound`. The verifiers are not interrupted: one that outlasts
// the bound ends with the deadline error.
base::Error verifyInstalledApplicationBounded(const base::Context& ctx, const installedApplicationVerifier& verifier,
                                              const protocol::OperationRequestDocument& request,
                                              std::string_view version,
                                              base::Duration bound = installedApplicationVerificationTimeout);
// True when the error is, or wraps, a proof that the installed application is not the expected
// one (ErrInvalidInstalledApplication or ErrInvalidInstalledCapability); every other verification
// error leaves the question open.
bool definitiveMacosInstalledApplicationError(const base::Error& err);

// The bound from dialling the helper through its ready answer; the runtime's constructor derives
// the context it gives openMacosHelper with it.
inline constexpr std::chrono::seconds macosHelperConnectionTimeout{390};

using helperDial =
    std::function<base::Result<std::unique_ptr<base::Conn>>(const base::Context& ctx, const std::string& path)>;

// Dials a local stream socket at path under the context.
base::Result<std::unique_ptr<base::Conn>> dialMacosHelper(const base::Context& ctx, const std::string& path);

// Connects to the install helper at socketPath and opens the operation's session: dials, bounds
// the connection by the context's deadline at once (so the bound covers the descriptor messages
// too), sends the artifact descriptor message and, when both source files are present, the source
// descriptor message, and runs the open exchange for the "macos" platform. A socket path that
// breaks the helper socket rule, a missing dial routine, or exactly one source file is
// errMacosRuntimeRejected; dial, descriptor-passing and open-exchange errors (OpenRejectedError
// included) pass through unchanged. On failure the connection is closed; on success the client
// owns it. The files stay with the caller, who closes its own copies.
base::Result<std::unique_ptr<helperwire::Client>> openMacosHelper(const base::Context& ctx, const std::string& socketPath,
                                                                  const operation::Reference& reference,
                                                                  const protocol::OperationRequestDocument& request,
                                                                  const helperprotocol::ArtifactFiles& artifacts,
                                                                  const helperprotocol::SourceFiles& sources);
base::Result<std::unique_ptr<helperwire::Client>> openMacosHelperWith(
    const base::Context& ctx, const std::string& socketPath, const operation::Reference& reference,
    const protocol::OperationRequestDocument& request, const helperprotocol::ArtifactFiles& artifacts,
    const helperprotocol::SourceFiles& sources, const helperDial& dial);

}  // namespace macosruntime
