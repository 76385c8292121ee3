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

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "base/io.h"
#include "helperprotocol/helperprotocol.h"
#include "helperwire/client.h"
#include "operation/store.h"
#include "protocol/documents.h"

namespace macosruntime {

// "macOS updater runtime rejected": every refused input and unusable file.
const base::Error& errMacosRuntimeRejected();
// "macOS updater native owner was not created": joined to failures before the helper is contacted
// (outside recovery mode), so that the run driver knows no helper took charge of the operation.
const base::Error& errMacosNativeOwnerAbsent();

// Context key under which the run driver stores the path given after --recovery-helper-socket.
inline constexpr std::string_view recoveryHelperContextKey = "recoveryHelperSocketPath";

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

// The bound from dialling the helper through its ready answer; the runtime's constructor derives
// the context it gives openMacosHelper with it.
inline constexpr std::chrono::seconds macosHelperConnectionTimeout{390};

using helperDial =
    std::function<base::Result<std::unique_ptr<base::Conn>>(const base::Context& ctx, const std::string& path)>;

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
