/*
 * Builds, sends and checks the small messages exchanged with the helper over a connection.
 * Descriptors travel as ancillary data beside a marker byte and need a Unix stream socket, which
 * unixConnection verifies. A launch probe is a marker byte and a nonce, written by writeFull and
 * expected back unchanged. Bad input and failed transfers alike are reported as errInvalidFrame,
 * so callers cannot tell them apart.
 */
#include "helperprotocol/helperprotocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/socket.h"

namespace helperprotocol {

const base::Error& errInvalidFrame() {
  static const base::Error err = base::NewError("privileged updater helper frame is invalid");
  return err;
}

namespace {

// Goes on after a failed close, so one error does not leave the remaining files open. Files that
// hold no descriptor are skipped.
base::Error closeFiles(std::initializer_list<base::UniqueFd*> files) {
  std::vector<base::Error> errors;
  for (base::UniqueFd* f : files) {
    if (f->valid()) errors.push_back(f->Close());
  }
  return base::Join(std::move(errors));
}

// Sends the files in list order, which is the only thing that tells the receiver which is which.
// The caller keeps its own descriptors, since the kernel gives the receiver new ones.
base::Error sendDescriptors(base::Conn* connection, char data, std::initializer_list<const base::UniqueFd*> files) {
  int fd = unixConnection(connection);
  if (fd < 0) return errInvalidFrame();
  std::vector<int> fds;
  for (const base::UniqueFd* f : files) {
    if (!f->valid()) return errInvalidFrame();
    fds.push_back(f->get());
  }
  // Four descriptors make 16 bytes with a four-byte int. CMSG_SPACE adds the header and padding
  // for the buffer size, while cmsg_len below must use CMSG_LEN, which leaves out the trailing
  // padding.
  const size_t payload = fds.size() * sizeof(int);
  std::vector<char> control(CMSG_SPACE(payload), 0);
  char byte = data;
  iovec iov{&byte, 1};
  // A stream socket needs at least one byte of real data to carry the descriptors.
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(payload);
  std::memcpy(CMSG_DATA(cm), fds.data(), payload);

  // Cannot be null, because unixConnection has already made this cast succeed.
  auto* socket = dynamic_cast<base::SocketConn*>(connection);
  for (;;) {
    // MSG_DONTWAIT makes a full buffer return EAGAIN, so the wait below can honour the deadline.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == 1) return base::Error();
    if (n >= 0) return errInvalidFrame();
    int e = errno;
    if (e == EINTR) continue;
    // Nothing was sent: wait for room under the connection's deadline and send the whole again.
    if ((e == EAGAIN || e == EWOULDBLOCK) &&
        !base::WaitFd(base::Context::Background(), fd, POLLOUT, socket->deadline())) {
      continue;
    }
    return errInvalidFrame();
  }
}

}  // namespace

base::Error ArtifactFiles::Close() { return closeFiles({&TargetManifest, &Target, &RollbackManifest, &Rollback}); }

base::Error SourceFiles::Close() { return closeFiles({&Coordinator, &Request}); }

// Returns the connection's own descriptor, which stays owned by it, or -1 for null, closed or
// other kinds of connection.
int unixConnection(base::Conn* connection) {
  auto* socket = dynamic_cast<base::SocketConn*>(connection);
  if (!socket || socket->Fd() < 0) return -1;
  int domain = 0, type = 0;
  socklen_t len = sizeof(int);
  if (::getsockopt(socket->Fd(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return -1;
  // Set again because getsockopt overwrites the length.
  len = sizeof(int);
  if (::getsockopt(socket->Fd(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
  return socket->Fd();
}

base::Error SendArtifactFiles(base::Conn* connection, const ArtifactFiles& files) {
  return sendDescriptors(connection, artifactMessageByte,
                         {&files.TargetManifest, &files.Target, &files.RollbackManifest, &files.Rollback});
}

base::Error SendSourceFiles(base::Conn* connection, const SourceFiles& files) {
  return sendDescriptors(connection, sourceMessageByte, {&files.Coordinator, &files.Request});
}

// The nonce is raw bytes and may contain zeros, so its size must be carried along.
base::Result<std::string> NewLaunchProbeNonce() {
  std::string nonce(probeNonceBytes, '\0');
  if (base::RandomFill(nonce.data(), nonce.size())) return errInvalidFrame();
  return nonce;
}

// Continues after short writes: if 4 of 10 bytes go out, the next round sends the other 6. An
// empty input succeeds without writing.
base::Error writeFull(base::Writer* connection, std::string_view bytes) {
  if (!connection) return errInvalidFrame();
  while (!bytes.empty()) {
    auto n = connection->Write(bytes.data(), bytes.size());
    // A zero count would loop forever, and one above the size would break remove_prefix.
    if (!n.ok() || *n == 0 || *n > bytes.size()) return errInvalidFrame();
    bytes.remove_prefix(*n);
  }
  return base::Error();
}

base::Error SendLaunchProbe(base::Conn* connection, std::string_view nonce) {
  if (nonce.size() != probeNonceBytes) return errInvalidFrame();
  std::string payload(1, probeMessageByte);
  payload.append(nonce);
  return writeFull(connection, payload);
}

// Reads exactly one marker and one nonce, in as many pieces as they arrive, and leaves later bytes
// on the connection. An early end is an error.
base::Error ReadLaunchProbeResponse(base::Conn* connection, std::string_view nonce) {
  if (!connection || nonce.size() != probeNonceBytes) return errInvalidFrame();
  char answer[1 + probeNonceBytes];
  size_t got = 0;
  while (got < sizeof(answer)) {
    auto n = connection->Read(answer + got, sizeof(answer) - got);
    if (!n.ok() || *n == 0 || *n > sizeof(answer) - got) return errInvalidFrame();
    got += *n;
  }
  if (answer[0] != probeMessageByte) return errInvalidFrame();
  if (!equalBytes(std::string_view(answer + 1, probeNonceBytes), nonce)) return errInvalidFrame();
  return base::Error();
}

// The digest must match first, so a reference is not paired with another operation's document; the
// finished request is then validated as a whole.
base::Result<helperwire::OpenRequest> NewOpenRequest(const helperwire::Reference& reference, std::string_view nonce,
                                                     const protocol::OperationRequestDocument& document) {
  if (document.RequestDigest != reference.RequestDigest) return errInvalidFrame();
  helperwire::OpenRequest request{1, reference.OperationID, reference.RequestDigest, std::string(nonce),
                                  document.Request};
  if (!ValidOpenRequest(request)) return errInvalidFrame();
  return request;
}

bool ValidOpenRequest(const helperwire::OpenRequest& request) {
  return helperwire::ValidOpenRequest(request, acceptedPlatforms);
}

bool equalBytes(std::string_view a, std::string_view b) { return base::ConstantTimeEqual(a, b); }

}  // namespace helperprotocol
