// The application's side of the health exchange at the frame level: connect to the endpoint, send
// one frame (a JSON document and a newline), read the one response line. appupdate.h builds the
// documents from the operation; tests use this level to send frames of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/socket.h"
#include "protocol/documents.h"

namespace appupdate {

// "health endpoint closed the connection without a response"
const base::Error& ErrNoHealthResponse();
// "health response is invalid": not one well-formed response line
const base::Error& ErrInvalidHealthResponse();
// "health endpoint is not the application user's": the socket's directory is not a directory of
// this process's (effective) user with mode 0700, or the process listening on the socket runs as
// another user. Nothing has been sent.
const base::Error& ErrHealthEndpointForeign();

// One connection to a health endpoint. Every call is bounded by the deadline of the context given
// to Connect.
class HealthClient {
 public:
  // Connects only to an endpoint of this process's own user (else ErrHealthEndpointForeign): the
  // operation's nonce and this process's snapshot go to nobody else.
  static base::Result<HealthClient> Connect(const base::Context& ctx, const std::string& address);

  // Sends the bytes as they are.
  base::Error Send(std::string_view bytes);
  // Sends the document followed by a newline.
  base::Error SendFrame(std::string_view document) { return Send(std::string(document) + "\n"); }
  // Ends the sending side, so that the endpoint sees the end of the stream.
  base::Error CloseWrite();
  // Reads and decodes the response line.
  base::Result<protocol::HealthResponseDocument> ReadResponse();
  base::Error Close();

 private:
  explicit HealthClient(std::unique_ptr<base::SocketConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<base::SocketConn> conn_;
};

// Connects, sends the document as one frame and reads the response.
base::Result<protocol::HealthResponseDocument> ExchangeHealthFrame(const base::Context& ctx, const std::string& address,
                                                        std::string_view document);
base::Result<protocol::HealthResponseDocument> SendHealthAcknowledgement(const base::Context& ctx, const std::string& address,
                                                                   const protocol::HealthAcknowledgement& ack);
base::Result<protocol::HealthResponseDocument> SendHealthProgress(const base::Context& ctx, const std::string& address,
                                                            const protocol::HealthProgress& progress);

}  // namespace appupdate
