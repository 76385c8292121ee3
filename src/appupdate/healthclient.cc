/*
 * Runs one request and response over a unix socket, refusing any peer that is not the process's
 * own effective user. Connect checks the socket's directory, then the peer's credentials, and only
 * then hands out a client, so Send and ReadResponse work on a connection already tied to that
 * user. The context's deadline is set once on the connection and bounds the calls that follow.
 * ExchangeHealthFrame chains connect, send, read and close for a single frame, and the two
 * functions after it differ only in which document they encode.
 */
#include "appupdate/healthclient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/path.h"
#include "health/endpoint.h"
#include "native/fenra_native.h"
#include "protocol/protocol.h"
#include "strictjson/strictjson.h"

namespace appupdate {

const base::Error& ErrNoHealthResponse() {
  static const base::Error err = base::NewError("health endpoint closed the connection without a response");
  return err;
}

const base::Error& ErrInvalidHealthResponse() {
  static const base::Error err = base::NewError("health response is invalid");
  return err;
}

const base::Error& ErrHealthEndpointForeign() {
  static const base::Error err = base::NewError("health endpoint is not the application user's");
  return err;
}

base::Result<HealthClient> HealthClient::Connect(const base::Context& ctx, const std::string& address) {
  // Another user can neither rename nor replace a directory of this user in the sticky temporary
  // root, nor create anything inside it while it is 0700.
  const std::string directory = base::DirName(address);
  // lstat does not follow a link, so a symbolic link in the directory's place is judged as the
  // link itself and not as the directory it points to.
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return base::PathErr("lstat", directory, errno);
  if (!health::ownedUnixNode(st, S_IFDIR, 0700)) return ErrHealthEndpointForeign();
  ASSIGN_OR_RETURN(auto conn, base::DialUnix(ctx, address));
  // Whoever listens must be this user: checked before a byte is sent.
  int32_t pid = 0;
  uint32_t uid = 0;
  // The return code itself carries the error number, so it goes to SyscallErr in place of errno.
  if (int rc = FenraHealthPeerCredentials(conn->Fd(), &pid, &uid); rc != 0) {
    (void)conn->Close();
    return base::SyscallErr("getsockopt", rc);
  }
  // The effective user is compared, the same identity that the directory check is about.
  if (uid != ::geteuid()) {
    (void)conn->Close();
    return ErrHealthEndpointForeign();
  }
  RETURN_IF_ERROR(conn->SetDeadline(ctx.Deadline()));
  return HealthClient(std::move(conn));
}

base::Error HealthClient::Send(std::string_view bytes) {
  size_t done = 0;
  // Write may take only part of the bytes. With 10 bytes of which the first call takes 4, the next
  // starts at offset 4 with 6 left. Empty input succeeds without a write.
  while (done < bytes.size()) {
    ASSIGN_OR_RETURN(size_t n, conn_->Write(bytes.data() + done, bytes.size() - done));
    done += n;
  }
  return base::Error();
}

base::Error HealthClient::CloseWrite() {
  // Only the sending half is shut down; the response can still be read afterwards.
  if (::shutdown(conn_->Fd(), SHUT_WR) != 0) return base::SyscallErr("shutdown", errno);
  return base::Error();
}

base::Result<protocol::HealthResponseDocument> HealthClient::ReadResponse() {
  std::string line;
  const size_t limit = static_cast<size_t>(protocol::HealthResponseMaxBytes);
  char buf[256];
  for (;;) {
    auto n = conn_->Read(buf, sizeof(buf));
    if (!n.ok()) {
      // A connection that ends (or is reset) before any byte carried no answer.
      if (line.empty() && (base::Is(n.error(), base::ErrEOF()) || base::IsErrno(n.error(), ECONNRESET))) {
        return ErrNoHealthResponse();
      }
      // Joining keeps the cause next to the verdict, so a caller can still recognise an expired
      // deadline, for example.
      return base::Join({ErrInvalidHealthResponse(), n.error()});
    }
    line.append(buf, *n);
    size_t newline = line.find('\n');
    if (newline != std::string::npos) {
      // The newline goes, and so does whatever arrived after it in the same chunk.
      line.resize(newline);
      break;
    }
    // Without a newline the buffer never holds more than the limit plus one 256-byte chunk.
    if (line.size() > limit) return ErrInvalidHealthResponse();
  }
  protocol::HealthResponseDocument response;
  // The size is tested again because the newline can arrive in the chunk that passes the limit:
  // exactly limit bytes pass the check in the loop, and 5 more before the newline make limit + 5.
  // Decode yields an error when it fails, so the fields are looked at only after a successful
  // decode.
  if (line.empty() || line.size() > limit || strictjson::Decode(line, &response, strictjson::DefaultMaximumDepth) ||
      response.SchemaVersion != protocol::Version ||
      std::find(protocol::HealthResponseStatuses.begin(), protocol::HealthResponseStatuses.end(), response.Status) ==
          protocol::HealthResponseStatuses.end()) {
    return ErrInvalidHealthResponse();
  }
  return response;
}

base::Error HealthClient::Close() { return conn_->Close(); }

base::Result<protocol::HealthResponseDocument> ExchangeHealthFrame(const base::Context& ctx, const std::string& address,
                                                        std::string_view document) {
  ASSIGN_OR_RETURN(HealthClient client, HealthClient::Connect(ctx, address));
  RETURN_IF_ERROR(client.SendFrame(document));
  // The result is held before closing, so a failing close cannot replace an answer already
  // received.
  auto response = client.ReadResponse();
  (void)client.Close();
  return response;
}

base::Result<protocol::HealthResponseDocument> SendHealthAcknowledgement(const base::Context& ctx, const std::string& address,
                                                                   const protocol::HealthAcknowledgement& ack) {
  return ExchangeHealthFrame(ctx, address, protocol::EncodeHealthAcknowledgement(ack));
}

base::Result<protocol::HealthResponseDocument> SendHealthProgress(const base::Context& ctx, const std::string& address,
                                                            const protocol::HealthProgress& progress) {
  return ExchangeHealthFrame(ctx, address, protocol::EncodeHealthProgress(progress));
}

}  // namespace appupdate
