// The health endpoint: an owned unix-domain stream socket at an address derived from the request
// digest, on which the relaunched application acknowledges its health. Only the coordinator's own
// (non-root) user can reach or replace it, and its peers are identified by the kernel.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "protocol/documents.h"

namespace health {

inline constexpr size_t restartEndpointDigestLength = 32;
inline constexpr size_t maxUnixSocketPathBytes = 100;
inline constexpr std::string_view unixEndpointDirectoryPrefix = "fenra-health-";
inline constexpr std::string_view unixEndpointSocketName = "health.sock";

// ---- Errors ----

const base::Error& errInvalidTransport();            // "health transport input is invalid"
const base::Error& errUnixTemporaryRootInvalid();    // "Unix temporary root is invalid"
const base::Error& errUnixSocketOwnershipInvalid();  // "Unix health socket ownership is invalid"
const base::Error& errPeerCredentialsInvalid();      // "Darwin health peer credentials are invalid"

// ---- Types ----

// Who is on the other end of a connection, as the kernel reports it.
struct PeerIdentity {
  protocol::ProcessSnapshot Process;
  protocol::SourcePrincipal Principal;
  bool operator==(const PeerIdentity&) const = default;
};

// One accepted connection (a stream with deadlines: Read ends with base::ErrEOF when the peer
// closed its side). Close may be called from any thread, any number of times; it ends Read and
// Write calls blocked in other threads with base::ErrClosedConnection.
class Connection : public base::Conn {
 public:
  virtual base::Result<health::PeerIdentity> PeerIdentity() = 0;
  // Bounds later Read and Write calls by ctx besides the deadline: once it ends they fail with
  // its error.
  virtual void SetContext(const base::Context& ctx) = 0;
};

// A listening endpoint. Close may be called from any thread, any number of times; it releases a
// blocked Accept.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Waits for one connection. When ctx ends first, the endpoint is closed (socket and directory
  // removed) and the context's error is returned.
  virtual base::Result<std::unique_ptr<Connection>> Accept(const base::Context& ctx) = 0;
  virtual std::string Address() const = 0;
  virtual base::Error Close() = 0;
};

// The process-inspection calls the endpoint relies on.
struct EndpointPlatform {
  // The coordinator's own user.
  std::function<base::Result<protocol::SourcePrincipal>()> CurrentPrincipal;
  // A snapshot of the live process with this pid.
  std::function<base::Result<protocol::ProcessSnapshot>(int64_t pid)> Capture;
};
// The process package's CurrentPrincipal and Capture.
EndpointPlatform DefaultEndpointPlatform();

// ---- Operations ----

// Exactly 64 lower-case hexadecimal digits.
bool validRequestDigest(std::string_view digest);

// "/tmp" with every symbolic link resolved; must be a real directory.
base::Result<std::string> canonicalUnixTemporaryRoot();

// <canonical /tmp>/fenra-health-<first 32 digest digits>/health.sock.
base::Result<std::string> RestartUnixEndpointAddress(std::string_view request_digest);

// Creates (or re-creates after an earlier coordinator) the endpoint for this digest, owned by the
// principal, which must be the coordinator's own non-root user.
base::Result<std::unique_ptr<Endpoint>> NewRestartEndpoint(const protocol::SourcePrincipal& principal,
                                                           std::string_view request_digest);
base::Result<std::unique_ptr<Endpoint>> NewRestartEndpoint(const protocol::SourcePrincipal& principal,
                                                           std::string_view request_digest,
                                                           EndpointPlatform platform);

// Kind posix, a uid that is not 0, no sid, and equal to the coordinator's own user.
base::Error validateUnixEndpointPrincipal(const protocol::SourcePrincipal& principal,
                                          const EndpointPlatform& platform);

// The node described by st is of exactly this file type, has exactly these permission bits and
// belongs to the effective user.
bool ownedUnixNode(const struct stat& st, mode_t type, mode_t perm);

// Listens on address inside directory (both already checked by the caller's derivation).
base::Result<std::unique_ptr<Endpoint>> listenUnixEndpoint(const std::string& directory, const std::string& address,
                                                           EndpointPlatform platform);

// The address rules, the root, the directory name, and the ownership of directory and socket.
bool validUnixAddress(const std::string& directory, const std::string& address);

}  // namespace health
