// The application's side of the health exchange, for tests and the test application: connect to
// the endpoint, send one frame (a JSON document and a newline), read the one response line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/socket.h"
#include "protocol/documents.h"

namespace healthclient {

// "health endpoint closed the connection without a response"
const base::Error& ErrNoResponse();
// "health response is invalid": not one well-formed response line
const base::Error& ErrInvalidResponse();

// One connection to a health endpoint. Every call is bounded by the deadline of the context given
// to Connect.
class Client {
 public:
  static base::Result<Client> Connect(const base::Context& ctx, const std::string& address);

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
  explicit Client(std::unique_ptr<base::SocketConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<base::SocketConn> conn_;
};

// Connects, sends the document as one frame and reads the response.
base::Result<protocol::HealthResponseDocument> Exchange(const base::Context& ctx, const std::string& address,
                                                        std::string_view document);
base::Result<protocol::HealthResponseDocument> SendAcknowledgement(const base::Context& ctx, const std::string& address,
                                                                   const protocol::HealthAcknowledgement& ack);
base::Result<protocol::HealthResponseDocument> SendProgress(const base::Context& ctx, const std::string& address,
                                                            const protocol::HealthProgress& progress);

}  // namespace healthclient
