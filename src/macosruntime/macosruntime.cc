/*
 * Opens the files an install helper needs, passes them to it over a Unix socket, and checks an
 * installed application bundle. openMacosArtifactFiles and openMacosSourceFiles both go through
 * openMacosArtifactFile, so each descriptor they return belongs to the regular file that was
 * looked up. The caller gives both sets to openMacosHelper, which dials, sends them and runs the
 * open exchange on the same connection. The recovery lookup applies the same socket path rule as
 * that dialling code, while bundle verification runs independently of both. No mutable state
 * survives a call; the two error values are constants built on first use.
 */
#include "macosruntime/macosruntime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cerrno>

#include "base/path.h"
#include "base/socket.h"
#include "builddescription/build_settings.h"
#include "native/fenra_native.h"
#include "protocol/protocol.h"

namespace macosruntime {

// Function-local statics are initialised once, even with concurrent first callers. Refusals return
// this one value, so callers can recognise it with base::Is.
const base::Error& errMacosRuntimeRejected() {
  static const base::Error err = base::NewError("macOS updater runtime rejected");
  return err;
}

const base::Error& errMacosNativeOwnerAbsent() {
  static const base::Error err = base::NewError("macOS updater native owner was not created");
  return err;
}

bool validHelperSocketLeaf(std::string_view leaf) {
  // The suffix alone is 5 bytes, so the minimum of 6 demands at least one character before it:
  // "x.sock" passes and ".sock" does not.
  if (leaf.size() < minimumHelperSocketLeafBytes || !leaf.ends_with(helperSocketSuffix)) return false;
  for (char c : leaf) {
    // Spelled-out ASCII ranges keep the result independent of the locale. The bytes of a UTF-8
    // letter such as "é" fall outside them whether char is signed or not, and so does "/".
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool validHelperSocketPath(std::string_view path) {
  // The empty test must come first because front() needs a character. Comparing with the cleaned
  // form refuses spellings such as "/var/run/../run/a.sock", which would otherwise name an allowed
  // directory. The strict length limit leaves room for the terminating NUL: 103 bytes plus one
  // fill 104.
  return !path.empty() && path.front() == '/' && base::CleanPath(path) == path &&
         base::DirName(path) == helperSocketDirectory && path.size() < helperSocketPathLimit &&
         validHelperSocketLeaf(base::BaseName(path));
}

recoveryHelperSocket recoveryHelperSocketPath(const base::Context& ctx) {
  return recoveryHelperSocketPath(ctx, builddescription::settings::kHelperSocketPath);
}

recoveryHelperSocket recoveryHelperSocketPath(const base::Context& ctx, std::string_view configuredSocketPath) {
  const std::any* value = ctx.Value(std::string(recoveryHelperContextKey));
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The value must
  // be stored as a std::string; a const char* under the key counts as no recovery path at all.
  const std::string* path = value == nullptr ? nullptr : std::any_cast<std::string>(value);
  if (path == nullptr) return {};
  // The recovery flag stays true beside the error, so a caller can tell a refused path from
  // recovery mode being off and does not fall back to the normal helper by mistake.
  if (!validHelperSocketPath(*path) || *path == configuredSocketPath) return {"", true, errMacosRuntimeRejected()};
  return {*path, true, base::Error()};
}

base::Result<base::UniqueFd> openMacosArtifactFile(const std::string& path) {
  return openMacosArtifactFile(path, nullptr);
}

base::Result<base::UniqueFd> openMacosArtifactFile(const std::string& path, const std::function<void()>& afterLookup) {
  struct stat looked {};
  // lstat examines the entry itself, so a symbolic link is refused here even when it points to a
  // regular file. FIFOs and devices are also turned away before any open.
  if (::lstat(path.c_str(), &looked) != 0 || !S_ISREG(looked.st_mode)) return errMacosRuntimeRejected();
  // The hook runs in the gap between look-up and open, the interval that the later comparison of
  // the two stat results covers.
  if (afterLookup) afterLookup();
  // Without blocking: a file swapped for a FIFO must not hold the open; the check below refuses it.
  base::UniqueFd fd(
      base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  // Reported with its errno and not as a rejection, so that a caller can still recognise a case
  // such as EACCES.
  if (!fd) return base::PathErr("open", path, errno);
  struct stat opened {};
  // fstat examines the descriptor, so later renames of the path cannot affect the answer. Device
  // and inode are compared together because an inode number is unique only within one file system.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != looked.st_dev ||
      opened.st_ino != looked.st_ino) {
    return errMacosRuntimeRejected();
  }
  // Handed over as a plain blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was needed only for the open. Status flags belong to the open file description,
  // which a process receiving the descriptor shares, so leaving the flag set would carry it over
  // to the helper.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return base::SyscallErr("fcntl", errno);
  return fd;
}

base::Result<helperprotocol::ArtifactFiles> openMacosArtifactFiles(const std::string& userDataPath,
                                                                   const protocol::OperationRequestDocument& request) {
  // The whole document is validated before any of its cache keys is joined into a path.
  if (userDataPath.empty() || userDataPath.front() != '/' || !protocol::IsValidOperationRequestDocument(request)) {
    return errMacosRuntimeRejected();
  }
  const protocol::OperationRequestPayload& r = request.Request;
  // The kind of each entry has to match the directory it is read from below: manifests for the two
  // release manifests, artifacts for the two installers.
  if (r.Target.ReleaseManifest.Kind != protocol::CacheEntryKindReleaseManifest ||
      r.Target.Installer.Kind != protocol::CacheEntryKindArtifact ||
      r.Rollback.ReleaseManifest.Kind != protocol::CacheEntryKindReleaseManifest ||
      r.Rollback.Installer.Kind != protocol::CacheEntryKindArtifact) {
    return errMacosRuntimeRejected();
  }
  const std::string root = base::CleanPath(userDataPath);
  const std::string manifests = base::JoinPath(root, "updater/cache/manifests");
  const std::string artifacts = base::JoinPath(root, "updater/cache/artifacts");
  helperprotocol::ArtifactFiles files;
  ASSIGN_OR_RETURN(files.TargetManifest, openMacosArtifactFile(base::JoinPath(manifests, r.Target.ReleaseManifest.CacheKey)));
  ASSIGN_OR_RETURN(files.Target, openMacosArtifactFile(base::JoinPath(artifacts, r.Target.Installer.CacheKey)));
  ASSIGN_OR_RETURN(files.RollbackManifest,
                   openMacosArtifactFile(base::JoinPath(manifests, r.Rollback.ReleaseManifest.CacheKey)));
  ASSIGN_OR_RETURN(files.Rollback, openMacosArtifactFile(base::JoinPath(artifacts, r.Rollback.Installer.CacheKey)));
  return files;
}

base::Result<helperprotocol::SourceFiles> openMacosSourceFiles(const std::string& userDataPath,
                                                               const operation::Reference& reference) {
  // Supplies the path lookup for the running process. The string copies the text out of the stack
  // buffer, which is gone once the lambda returns.
  return openMacosSourceFiles(userDataPath, reference, []() -> base::Result<std::string> {
    char buffer[FENRA_PROCESS_PATH_MAX_SIZE];
    if (!FenraProcessExecutablePath(static_cast<int>(::getpid()), buffer)) return errMacosRuntimeRejected();
    return std::string(buffer);
  });
}

base::Result<helperprotocol::SourceFiles> openMacosSourceFiles(
    const std::string& userDataPath, const operation::Reference& reference,
    const std::function<base::Result<std::string>()>& executablePath) {
  // The operation identifier becomes a path element: only a valid reference names a directory.
  if (userDataPath.empty() || userDataPath.front() != '/' || !operation::validReference(reference) || !executablePath) {
    return errMacosRuntimeRejected();
  }
  auto executable = executablePath();
  // A relative path would be resolved against the working directory and could name some other
  // file.
  if (!executable.ok() || !base::IsAbsolutePath(*executable)) return errMacosRuntimeRejected();
  helperprotocol::SourceFiles files;
  // The result is examined by hand instead of with ASSIGN_OR_RETURN, so an open error such as
  // EACCES becomes the plain rejection here, unlike in openMacosArtifactFiles.
  auto coordinator = openMacosArtifactFile(*executable);
  if (!coordinator.ok()) return errMacosRuntimeRejected();
  files.Coordinator = std::move(coordinator).value();
  // For user data "/data/" and operation "op1" this gives
  // "/data/updater/operations/op1/request.json".
  const std::string request =
      base::JoinPath(base::CleanPath(userDataPath), "updater/operations", reference.OperationID + "/request.json");
  auto opened = openMacosArtifactFile(request);
  if (!opened.ok()) return errMacosRuntimeRejected();
  files.Request = std::move(opened).value();
  return files;
}

installedApplicationVerifier systemInstalledApplicationVerifier(std::string applicationPath,
                                                                std::string applicationIdentifier, std::string product,
                                                                std::string edition, std::string providerBundleName) {
  // Aggregate initialisation follows the field order of the struct. The first five fields are all
  // strings, so swapping two of them would still compile.
  return {std::move(applicationPath),
          std::move(applicationIdentifier),
          std::move(product),
          std::move(edition),
          std::move(providerBundleName),
          [](std::string_view path, const appbundle::Identity& identity, uid_t owner) {
            return appbundle::Verify(path, identity, owner);
          },
          [](std::string_view path, const updatecapability::InstalledExpectation& expectation) {
            return updatecapability::VerifyInstalled(path, expectation);
          }};
}

base::Error verifyInstalledApplication(const base::Context& ctx, const installedApplicationVerifier& verifier,
                                       const protocol::OperationRequestDocument& request, std::string_view version) {
  if (!verifier.verifyInstalled || !verifier.verifyCapability || verifier.applicationPath.empty()) {
    return errMacosRuntimeRejected();
  }
  // The context is examined before the first verifier and after the second, but not between them.
  RETURN_IF_ERROR(ctx.Err());
  // The expected bundle name is the last element of the path, so "/Applications/Foo.app" expects
  // "Foo.app". The executable name comes from the request, the identifier from the fixed settings.
  const appbundle::Identity identity{base::BaseName(verifier.applicationPath), verifier.applicationIdentifier,
                                     std::string(version), request.Request.Installation.ExecutableName};
  RETURN_IF_ERROR(verifier.verifyInstalled(verifier.applicationPath, identity, 0));
  const updatecapability::InstalledExpectation expectation{std::string(updatecapability::PlatformMacOS),
                                                           verifier.product, verifier.edition, std::string(version),
                                                           verifier.providerBundleName};
  // Reached only when the bundle check passed. The first failing verifier's error is returned
  // unchanged, which lets definitiveMacosInstalledApplicationError classify it.
  RETURN_IF_ERROR(verifier.verifyCapability(verifier.applicationPath, expectation));
  return ctx.Err();
}

base::Error verifyInstalledApplicationBounded(const base::Context& ctx, const installedApplicationVerifier& verifier,
                                              const protocol::OperationRequestDocument& request,
                                              std::string_view version, base::Duration bound) {
  const base::Context bounded = base::WithTimeout(ctx, bound);
  // A verifier's own error is returned ahead of the deadline error, so a mismatch found after the
  // bound has passed is still reported as a mismatch.
  RETURN_IF_ERROR(verifyInstalledApplication(bounded, verifier, request, version));
  return bounded.Err();
}

bool definitiveMacosInstalledApplicationError(const base::Error& err) {
  // A success also gives false, so callers must look at the error itself before reading false as
  // an open question.
  return base::Is(err, appbundle::ErrInvalidInstalledApplication()) ||
         base::Is(err, updatecapability::ErrInvalidInstalledCapability());
}

base::Result<std::unique_ptr<helperwire::Client>> openMacosHelper(const base::Context& ctx, const std::string& socketPath,
                                                                  const operation::Reference& reference,
                                                                  const protocol::OperationRequestDocument& request,
                                                                  const helperprotocol::ArtifactFiles& artifacts,
                                                                  const helperprotocol::SourceFiles& sources) {
  return openMacosHelperWith(ctx, socketPath, reference, request, artifacts, sources, dialMacosHelper);
}

base::Result<std::unique_ptr<base::Conn>> dialMacosHelper(const base::Context& ctx, const std::string& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::SocketConn> conn, base::DialUnix(ctx, path));
  return std::unique_ptr<base::Conn>(std::move(conn));
}

base::Result<std::unique_ptr<helperwire::Client>> openMacosHelperWith(
    const base::Context& ctx, const std::string& socketPath, const operation::Reference& reference,
    const protocol::OperationRequestDocument& request, const helperprotocol::ArtifactFiles& artifacts,
    const helperprotocol::SourceFiles& sources, const helperDial& dial) {
  // Both checks come before the dial, so a refused path causes no connection attempt.
  if (!dial || !validHelperSocketPath(socketPath)) return errMacosRuntimeRejected();
  ASSIGN_OR_RETURN(std::unique_ptr<base::Conn> connection, dial(ctx, socketPath));
  // The guard holds the pointer by reference and tests it when it runs, so each early return below
  // closes the connection while this function still has it.
  base::ScopeGuard close_connection([&] {
    if (connection) (void)connection->Close();
  });
  // SendArtifactFiles and SendSourceFiles receive no context, so the deadline on the connection is
  // what limits their waiting.
  RETURN_IF_ERROR(connection->SetDeadline(ctx.Deadline()));
  RETURN_IF_ERROR(helperprotocol::SendArtifactFiles(connection.get(), artifacts));
  const bool coordinator = sources.Coordinator.valid();
  const bool document = sources.Request.valid();
  // The artifact message has already gone out at this point. With both files absent the two flags
  // are equal, and the source message is simply skipped.
  if (coordinator != document) return errMacosRuntimeRejected();
  if (coordinator) RETURN_IF_ERROR(helperprotocol::SendSourceFiles(connection.get(), sources));
  auto nonce = helperwire::NewNonce();
  if (!nonce.ok()) return errMacosRuntimeRejected();
  // The same nonce goes into the request and to OpenClient, so that the helper's echo can be
  // compared with what was sent.
  auto open = helperprotocol::NewOpenRequest(reference, *nonce, request);
  if (!open.ok()) return errMacosRuntimeRejected();
  ASSIGN_OR_RETURN(std::unique_ptr<helperwire::Client> client,
                   helperwire::OpenClient(ctx, connection, reference, *nonce, *open, *open,
                                          helperprotocol::acceptedPlatforms));
  // Reached only when the open exchange succeeded; from here the client is responsible for
  // closing.
  close_connection.Dismiss();
  return client;
}

}  // namespace macosruntime
