/*
 * Opens a session with the install helper over a connection, then runs the four actions on it as
 * pairs of one request and one answer. OpenClientWithReadiness checks its arguments against each
 * other, sends the open frame, waits for the ready answer and only then builds a Client that owns
 * connection and session. The actions all go through request, which puts the context's deadline on
 * the connection before it writes. The session uses the connection by plain pointer, so the
 * connection must outlive it.
 */
#include "helperwire/client.h"

namespace helperwire {

Client::Client(std::unique_ptr<deadlineConnection> connection, std::unique_ptr<Session> session,
               Reference reference)
    : connection_(std::move(connection)), session_(std::move(session)), reference_(std::move(reference)) {}

// Takes the next answer on the stream as the answer to this request and checks it against the
// reference, action and policy just sent. A call that times out after its write leaves its answer
// unread, and the next call reads that one first.
base::Result<ActionResponse> Client::request(const base::Context& ctx, const transaction::Action& action,
                                             std::string_view policy) {
  std::optional<base::SteadyTime> deadline = ctx.Deadline();
  if (!connection_ || !session_ || !deadline) return errInvalidFrame();
  base::Result<ActionRequest> request = NewActionRequest(reference_, action, policy);
  if (!request.ok()) return errInvalidFrame();
  if (connection_->SetDeadline(*deadline)) return errInvalidFrame();
  if (session_->WriteActionRequest(*request)) return errInvalidFrame();
  base::Result<ActionResponse> response = session_->ReadExpectedActionResponse(reference_, action, policy);
  if (!response.ok()) return errInvalidFrame();
  (void)connection_->SetDeadline(std::nullopt);  // a failure to clear it is of no consequence
  return response;
}

base::Result<ActionResponse> Client::Prepare(const base::Context& ctx) {
  return request(ctx, {std::string(transaction::VerbPrepare), ""}, "");
}

base::Result<ActionResponse> Client::Install(const base::Context& ctx) {
  return request(ctx, {std::string(transaction::VerbInstall), std::string(transaction::ArtifactRoleTarget)}, "");
}

base::Result<ActionResponse> Client::Rollback(const base::Context& ctx) {
  return request(ctx, {std::string(transaction::VerbRollback), std::string(transaction::ArtifactRoleRollback)}, "");
}

base::Result<ActionResponse> Client::Finalize(const base::Context& ctx, std::string_view policy) {
  return request(ctx, {std::string(transaction::VerbFinalize), ""}, policy);
}

base::Error Client::Close() {
  if (!connection_) return base::Error();
  // Emptying the member first lets a second Close return no error and makes later actions stop at
  // the first check in request.
  std::unique_ptr<deadlineConnection> connection = std::move(connection_);
  session_.reset();  // it reads and writes the connection being closed
  return connection->Close();
}

OpenClientOutcome OpenClientWithReadiness(const base::Context& ctx, std::unique_ptr<deadlineConnection>& connection,
                                          const Reference& reference, std::string_view nonce,
                                          const OpenRequest& request, const OpenRequest& document,
                                          std::span<const std::string_view> acceptedPlatforms) {
  OpenClientOutcome out;
  std::optional<base::SteadyTime> deadline = ctx.Deadline();
  if (!connection || !deadline || request.OperationID != reference.OperationID ||
      request.RequestDigest != reference.RequestDigest || request.Nonce != nonce ||
      !ValidOpenRequest(request, acceptedPlatforms)) {
    out.err = errInvalidFrame();
    return out;
  }
  // The connection serves as both reader and writer. Moving the unique_ptr into the client later
  // does not change the address the session holds.
  base::Result<std::unique_ptr<Session>> session = NewSession(connection.get(), connection.get());
  if (!session.ok() || connection->SetDeadline(*deadline)) {
    out.err = errInvalidFrame();
    return out;
  }
  // A failed write may still have sent part of the frame, so ownership counts as possible although
  // delivery does not.
  if ((*session)->WriteOpen(document, request, acceptedPlatforms)) {
    out.progress.OwnershipPossible = true;
    out.err = errInvalidFrame();
    return out;
  }
  out.progress.RequestDelivered = true;
  out.progress.OwnershipPossible = true;
  // Passed on unchanged, so that the caller can tell a rejection by the helper from a broken
  // exchange.
  if (base::Error err = (*session)->ReadReady(reference, nonce)) {
    out.err = err;
    return out;
  }
  out.progress.Ready = true;
  if (base::Error err = connection->SetDeadline(std::nullopt)) {
    out.err = base::Join({errInvalidFrame(), err});
    return out;
  }
  // The connection is moved only here, after the last step that can fail, so each earlier return
  // leaves it with the caller.
  out.client = std::make_unique<Client>(std::move(connection), std::move(*session), reference);
  return out;
}

base::Result<std::unique_ptr<Client>> OpenClient(const base::Context& ctx,
                                                 std::unique_ptr<deadlineConnection>& connection,
                                                 const Reference& reference, std::string_view nonce,
                                                 const OpenRequest& request, const OpenRequest& document,
                                                 std::span<const std::string_view> acceptedPlatforms) {
  OpenClientOutcome out =
      OpenClientWithReadiness(ctx, connection, reference, nonce, request, document, acceptedPlatforms);
  if (out.err) return out.err;
  return std::move(out.client);
}

}  // namespace helperwire
