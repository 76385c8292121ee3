// The checks of an open exchange, stage by stage: transport (the descriptor messages), request
// (the request document behind its descriptor), peerInspection and peerAuthentication (who is on
// the other end), artifacts (the four cache files) and releaseAuthorization (the signed release
// manifests). The transaction stage needs the daemon's own state and is checked by the daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "helperserver/transport.h"
#include "helperwire/action.h"
#include "helperwire/frame.h"
#include "helperwire/open.h"
#include "releasemanifest/releasemanifest.h"

namespace installhelper {

// The process on the other end of a connection.
struct PeerInfo {
  int64_t PID = 0;
  uint32_t UID = 0;  // effective user id when it connected
  uint32_t GID = 0;  // effective group id when it connected
  uint32_t EffectiveGID = 0;  // effective group id now
  helperserver::FileIdentity Executable;  // the file it runs now
  bool operator==(const PeerInfo&) const = default;
};
using PeerInspector = std::function<base::Result<PeerInfo>(int socketFd)>;
// The kernel's record of the peer (its credentials when it connected) and the file its process
// runs.
// Asked again before each action of a session: a peer that has since executed another program, or
// dropped its group, or ended, no longer passes.
base::Result<PeerInfo> InspectPeer(int socketFd);
// The process pid as it is now (its effective group id and executable); with a handle (>= 0) on
// it, only while the handle still holds pid before and after the reads, so a reused process id
// never passes. UID and GID are left as they are.
base::Error InspectProcess(int64_t pid, int handle, PeerInfo* info);

// Whom an install session may be held by (a recovery connection has its own expectation): the
// installed bundle's coordinator, running setgid to the coordinator group.
struct CoordinatorIdentity {
  std::string Group;        // the coordinator group's name, for the refusals
  std::optional<uint32_t> GID;  // unset: the group does not exist
  helperserver::FileIdentity Executable;  // the installed coordinator file
  std::string Refusal;      // set when the installed coordinator is not as installed (owner, mode, group)
};
// What the product this daemon serves is: requests for anything else are refused.
struct ProductSettings {
  std::string Product;
  std::string BundleIdentifier;
  std::string ExecutableName;
};

// A recovery connection: the coordinator the daemon started itself for a kept transaction.
struct RecoveryExpectation {
  std::string RequestBytes;      // the kept request document
  int64_t PID = 0;               // the coordinator started
  uint32_t UID = 0;              // as this user
  helperserver::FileIdentity Executable;  // from this file
};

// The release the transaction must move forward from, read by root from the installed bundle
// (or kept in the transaction's record since it began), never from the request.
struct InstalledRelease {
  std::string Version;  // of the installed application; empty when there is none
  std::string Refusal;  // set when the installed bundle is not this product's edition
};

struct OpenInput {
  int SocketFd = -1;
  // The descriptor messages received before the open frame, in order.
  const std::vector<helperserver::MessageByte>* Messages = nullptr;
  helperwire::OpenRequest Request;
  const RecoveryExpectation* Recovery = nullptr;
  // Without it the release is refused.
  const InstalledRelease* Installed = nullptr;
  // Without it (and without Recovery) the peer is refused.
  const CoordinatorIdentity* Coordinator = nullptr;
};

// What an accepted open exchange established.
struct OpenGrant {
  std::string RequestBytes;
  std::string UserDataPath;  // empty for a recovery connection (the kept one stays)
  uint32_t UID = 0;
  int CoordinatorFd = -1;    // borrowed from the messages; -1 for a recovery connection
  releasemanifest::Manifest TargetManifest;
  releasemanifest::Manifest RollbackManifest;
  std::string InstalledVersion;  // the version the target moves forward from
  // Descriptors of the four cache files (borrowed from the messages), in message order.
  int Artifacts[4] = {-1, -1, -1, -1};
  // Root-private copies of the target and rollback installers and of the coordinator, made while
  // their bytes were hashed: what was verified, and all that is read of them afterwards.
  base::UniqueFd TargetInstaller;
  base::UniqueFd RollbackInstaller;
  base::UniqueFd Coordinator;
  // The peer as it was authenticated: each action on the session first finds it unchanged.
  PeerInfo Peer;
};

struct OpenVerdict {
  std::optional<helperwire::OpenFailure> Failure;  // set when refused
  OpenGrant Grant;
};

class OpenChecker {
 public:
  OpenChecker(const releasemanifest::Key* trustedKey, ProductSettings product, PeerInspector inspect = InspectPeer)
      : key_(trustedKey), product_(std::move(product)), inspect_(std::move(inspect)) {}

  OpenVerdict Check(const OpenInput& input) const;
  // Whether the peer on socketFd is still the one authenticated (same process, user, groups and
  // executable); the reason when not.
  std::optional<std::string> StillThePeer(int socketFd, const PeerInfo& authenticated) const;

  // The root-private directory (the daemon's transactions directory) in which the verified copies
  // are made as unnamed files that vanish with the connection; without one, in anonymous memory.
  void SetCopyDirectory(std::string dir) { copyDirectory_ = std::move(dir); }

 private:
  const releasemanifest::Key* key_;
  ProductSettings product_;
  PeerInspector inspect_;
  std::string copyDirectory_;
};

// A coordinator larger than this is refused (peerAuthentication) before it is read.
inline constexpr uint64_t maxCoordinatorBytes = uint64_t{256} << 20;

// The open frame's request when it can be answered at all: it decodes strictly and its
// identifiers and nonce have the forms an answer must echo. Its other checks are Check's.
std::optional<helperwire::OpenRequest> DecodeOpenFrame(std::string_view body);
// A valid action request of the session's operation.
std::optional<helperwire::ActionRequest> DecodeActionFrame(std::string_view body, const helperwire::Reference& reference);

// SHA-256 and size of everything behind fd, read with pread (the holder's offset is untouched).
struct FileDigest {
  uint64_t Size = 0;
  std::string Sha256;
};
base::Result<FileDigest> DigestOf(int fd);

// Copies everything behind fd (read once, with pread) into a new unnamed file of dir that only
// root can reach (anonymous memory when dir is empty) while hashing it: the copy holds exactly the
// bytes hashed. More than limit bytes is EFBIG; a source that is not a regular file is refused.
struct VerifiedCopy {
  FileDigest Digest;
  base::UniqueFd File;
};
base::Result<VerifiedCopy> CopyWhileHashing(int fd, const std::string& dir, uint64_t limit);

}  // namespace installhelper
