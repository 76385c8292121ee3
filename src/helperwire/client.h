// The coordinator's client of the install helper: the open exchange and the four actions.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "helperwire/action.h"
#include "helperwire/open.h"
#include "helperwire/session.h"

namespace helperwire {

// What the client's connection must offer: Close, Read, SetDeadline and Write.
using deadlineConnection = base::Conn;

// The five operations through which the coordinator holds its helper client, so that a recording
// decorator can stand in front of it. Each action needs a context with a deadline and gives the
// validated response or an error with no response.
class helperSession {
 public:
  virtual ~helperSession() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<ActionResponse> Finalize(const base::Context& ctx, std::string_view policy) = 0;
  virtual base::Result<ActionResponse> Install(const base::Context& ctx) = 0;
  virtual base::Result<ActionResponse> Prepare(const base::Context& ctx) = 0;
  virtual base::Result<ActionResponse> Rollback(const base::Context& ctx) = 0;
};

class Client final : public helperSession {
 public:
  Client(std::unique_ptr<deadlineConnection> connection, std::unique_ptr<Session> session, Reference reference);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ("prepare", ""), ("install", "target"), ("rollback", "rollback") with no policy; ("finalize",
  // "") with the given policy. Every failure is errInvalidFrame with no response.
  base::Result<ActionResponse> Prepare(const base::Context& ctx) override;
  base::Result<ActionResponse> Install(const base::Context& ctx) override;
  base::Result<ActionResponse> Rollback(const base::Context& ctx) override;
  base::Result<ActionResponse> Finalize(const base::Context& ctx, std::string_view policy) override;
  // Forgets and closes the connection and gives the close error; without a connection, no error.
  base::Error Close() override;

  const Reference& reference() const { return reference_; }

 private:
  base::Result<ActionResponse> request(const base::Context& ctx, const transaction::Action& action,
                                       std::string_view policy);

  std::unique_ptr<deadlineConnection> connection_;
  std::unique_ptr<Session> session_;
  Reference reference_;
};

// How far an open exchange got.
struct OpenClientProgress {
  bool RequestDelivered = false;
  bool OwnershipPossible = false;
  bool Ready = false;
  bool operator==(const OpenClientProgress&) const = default;
};

struct OpenClientOutcome {
  std::unique_ptr<Client> client;  // set on success
  OpenClientProgress progress;
  base::Error err;
};

// Runs the open exchange on connection under ctx's deadline (a context without one is refused
// before anything is written). On success the client takes the connection; on failure it stays
// with the caller, who closes it. Failures are errInvalidFrame (joined with a read error where the
// stream failed) or an OpenRejectedError.
OpenClientOutcome OpenClientWithReadiness(const base::Context& ctx, std::unique_ptr<deadlineConnection>& connection,
                                          const Reference& reference, std::string_view nonce,
                                          const OpenRequest& request, const OpenRequest& document,
                                          std::span<const std::string_view> acceptedPlatforms);
// The same without the progress flags.
base::Result<std::unique_ptr<Client>> OpenClient(const base::Context& ctx,
                                                 std::unique_ptr<deadlineConnection>& connection,
                                                 const Reference& reference, std::string_view nonce,
                                                 const OpenRequest& request, const OpenRequest& document,
                                                 std::span<const std::string_view> acceptedPlatforms);

}  // namespace helperwire
