/*
 * Plays the coordinator's part against a helper daemon for a prepared operation. The operation's
 * cache files, its request and the running executable are opened first, then sent as descriptor
 * messages over a freshly dialed socket, and the open exchange follows on the same connection.
 * Every step reports into one OpenedClient, which also keeps the files open so that a test can
 * compare them with what the daemon received. The first failing step ends the sequence and leaves
 * its error there.
 */
#include "helperdaemon/fixture.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace helperdaemon {

namespace {

base::UniqueFd openReadOnly(const std::string& path) {
  // A file that cannot be opened stays absent, which the descriptor message then refuses.
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

// The running executable's own path (the /proc link itself is a symbolic link).
std::string executablePath() {
  // readlink adds no terminating null, so the string is built from the returned length. A failure
  // gives an empty path, which cannot be opened and so leaves the file absent.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Cache files are found by the cache keys in the request, manifests and installers in separate
// directories. A missing file does not fail here but shows up when the descriptors are sent.
OperationFiles OpenOperationFiles(const operationfixture::PreparedOperation& op) {
  const std::string cache = op.userDataPath + "/updater/cache/";
  OperationFiles f;
  f.Artifacts.TargetManifest = openReadOnly(cache + "manifests/" + op.request.Target.ReleaseManifest.CacheKey);
  f.Artifacts.Target = openReadOnly(cache + "artifacts/" + op.request.Target.Installer.CacheKey);
  f.Artifacts.RollbackManifest = openReadOnly(cache + "manifests/" + op.request.Rollback.ReleaseManifest.CacheKey);
  f.Artifacts.Rollback = openReadOnly(cache + "artifacts/" + op.request.Rollback.Installer.CacheKey);
  // The test executable stands in for the coordinator, as it is the process that connects.
  f.Sources.Coordinator = openReadOnly(executablePath());
  f.Sources.Request = openReadOnly(op.Path("request.json"));
  return f;
}

helperwire::Reference ReferenceOf(const operationfixture::PreparedOperation& op) {
  return {op.operationId, op.requestDigest};
}

// Each call draws a new nonce, so two requests for the same operation differ.
base::Result<helperwire::OpenRequest> OpenRequestFor(const operationfixture::PreparedOperation& op) {
  ASSIGN_OR_RETURN(std::string nonce, helperwire::NewNonce());
  return helperprotocol::NewOpenRequest(ReferenceOf(op), nonce, op.RequestDocument());
}

OpenedClient OpenHelperClient(const base::Context& ctx, const std::string& socketPath,
                              const operationfixture::PreparedOperation& op, bool withSources) {
  OpenedClient out;
  out.files = OpenOperationFiles(op);
  base::Result<std::unique_ptr<base::SocketConn>> dialed = base::DialUnix(ctx, socketPath);
  if (!dialed.ok()) {
    out.err = dialed.error();
    return out;
  }
  out.connection = std::move(*dialed);
  // The descriptor messages wait for room under the connection's deadline: the context bounds
  // them as it bounds the open exchange.
  if ((out.err = out.connection->SetDeadline(ctx.Deadline()))) return out;
  // Artifacts go first, then sources, then the open frame; the daemon's record lists them in this
  // order. Without sources the exchange goes straight from artifacts to the open request.
  if ((out.err = helperprotocol::SendArtifactFiles(out.connection.get(), out.files.Artifacts))) return out;
  if (withSources && (out.err = helperprotocol::SendSourceFiles(out.connection.get(), out.files.Sources))) return out;
  base::Result<helperwire::OpenRequest> built = OpenRequestFor(op);
  if (!built.ok()) {
    out.err = built.error();
    return out;
  }
  const helperwire::OpenRequest& request = *built;
  // The nonce is taken from the request being sent, so the value given for the exchange and the
  // one on the wire cannot differ.
  helperwire::OpenClientOutcome opened =
      helperwire::OpenClientWithReadiness(ctx, out.connection, ReferenceOf(op), request.Nonce, request, request,
                                          helperprotocol::acceptedPlatforms);
  // Copied without checking for success, so a failed open still shows how far it got through
  // progress and err.
  out.client = std::move(opened.client);
  out.progress = opened.progress;
  out.err = opened.err;
  return out;
}

}  // namespace helperdaemon
