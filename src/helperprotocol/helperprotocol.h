// What travels on the helper connection besides frames: the artifact and source descriptor
// messages sent before the open frame, and the launch probe with which the provider checks that
// the helper answers on its socket.
#pragma once

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/io.h"
#include "base/result.h"
#include "helperwire/open.h"
#include "protocol/documents.h"

namespace helperprotocol {

// Every failure of this package: "privileged updater helper frame is invalid". The underlying
// error is not passed on.
const base::Error& errInvalidFrame();

// Data byte of each descriptor message.
inline constexpr char artifactMessageByte = 0x01;
inline constexpr char sourceMessageByte = 0x02;
// The probe: probeMessageByte then the 32 nonce bytes; the answer has the same layout.
inline constexpr char probeMessageByte = 0x02;
inline constexpr size_t probeNonceBytes = 32;

// The four cache files of an operation, in message order.
struct ArtifactFiles {
  base::UniqueFd TargetManifest;
  base::UniqueFd Target;
  base::UniqueFd RollbackManifest;
  base::UniqueFd Rollback;

  // Closes every present file in order, also after a failed close; the close errors joined.
  base::Error Close();
};

// The running coordinator's executable and the operation's request document.
struct SourceFiles {
  base::UniqueFd Coordinator;
  base::UniqueFd Request;

  base::Error Close();
};

// The socket descriptor of a unix-domain stream connection, or -1 for any other connection.
int unixConnection(base::Conn* connection);

// One message with one data byte and all four (two) descriptors in one rights message, sent in a
// single call: sent whole or not at all. Refused before anything is sent when a file is missing
// or the connection is not a unix stream socket. Waits for room under the connection's deadline.
base::Error SendArtifactFiles(base::Conn* connection, const ArtifactFiles& files);
base::Error SendSourceFiles(base::Conn* connection, const SourceFiles& files);

// The only platform this side accepts in an open request.
inline constexpr std::string_view acceptedPlatforms[] = {"macos"};

// The open request for the operation: the document's digest must be the reference's, and the
// request must pass ValidOpenRequest; otherwise errInvalidFrame.
base::Result<helperwire::OpenRequest> NewOpenRequest(const helperwire::Reference& reference, std::string_view nonce,
                                                     const protocol::OperationRequestDocument& document);
// helperwire::ValidOpenRequest with "macos" as the only accepted platform.
bool ValidOpenRequest(const helperwire::OpenRequest& request);

// 32 raw bytes from the secure random source.
base::Result<std::string> NewLaunchProbeNonce();
// Writes the 33-byte probe.
base::Error SendLaunchProbe(base::Conn* connection, std::string_view nonce);
// Writes every byte in a loop; an error or a write of no byte gives errInvalidFrame.
base::Error writeFull(base::Writer* connection, std::string_view bytes);
// Reads exactly 33 bytes and checks the answer byte and the nonce (compared in constant time).
base::Error ReadLaunchProbeResponse(base::Conn* connection, std::string_view nonce);
// Constant-time comparison: the differences of all byte pairs are accumulated and only the
// accumulation is tested.
bool equalBytes(std::string_view a, std::string_view b);

}  // namespace helperprotocol
