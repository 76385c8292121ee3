/*
 * Carries the open exchange and the action exchange of one operation over a Framer. Each exchange
 * method calls Bind before it touches the stream, so whichever runs first fixes the operation, and
 * a later call for another one fails without reading or writing. Failed checks and a foreign
 * reference come back as errInvalidFrame, while a helper's refusal has its own error type.
 */
#include "helperwire/session.h"

namespace helperwire {

bool Session::Bind(const Reference& reference) {
  if (!ValidReference(reference)) return false;
  // A valid reference has neither part empty, so two empty parts mean that nothing is bound yet.
  if (reference_.OperationID.empty() && reference_.RequestDigest.empty()) {
    reference_ = reference;
    return true;
  }
  return reference_ == reference;
}

base::Error Session::WriteOpen(const OpenRequest& document, const OpenRequest& request,
                               std::span<const std::string_view> acceptedPlatforms) {
  if (!ValidOpenRequest(request, acceptedPlatforms)) return errInvalidFrame();
  if (!Bind({request.OperationID, request.RequestDigest})) return errInvalidFrame();
  return Write(document);
}

base::Error Session::ReadReady(const Reference& reference, std::string_view nonce) {
  // Built before Bind runs, so a malformed nonce fails without binding the session.
  base::Result<OpenResponse> expected = NewReadyResponse(reference, nonce);
  if (!expected.ok() || !Bind(reference)) return errInvalidFrame();
  OpenResponse response;
  if (base::Error err = Read(&response)) return err;
  // Identity is compared before the status is acted on: a rejection counts only when it repeats
  // the identifier, digest and nonce of this exchange.
  if (!ValidOpenResponse(response) || response.OperationID != expected->OperationID ||
      response.RequestDigest != expected->RequestDigest || response.Nonce != expected->Nonce) {
    return errInvalidFrame();
  }
  if (response.Status == StatusRejected) return NewOpenRejectedError(response.Failure);
  return base::Error();
}

base::Error Session::WriteActionRequest(const ActionRequest& request) {
  // The order matters: an invalid request is refused before it can bind the session.
  if (!ValidActionRequest(request) || !Bind({request.OperationID, request.RequestDigest})) {
    return errInvalidFrame();
  }
  return Write(request);
}

base::Result<ActionResponse> Session::ReadActionResponse(const Reference& reference) {
  if (!Bind(reference)) return errInvalidFrame();
  ActionResponse response;
  if (Read(&response)) return errInvalidFrame();
  response.OperationID = reference.OperationID;
  response.RequestDigest = reference.RequestDigest;
  if (!ValidActionResponse(response)) return errInvalidFrame();
  return response;
}

base::Result<ActionResponse> Session::ReadExpectedActionResponse(const Reference& reference,
                                                                 const transaction::Action& action,
                                                                 std::string_view policy) {
  base::Result<ActionResponse> response = ReadActionResponse(reference);
  if (!response.ok()) return response.error();
  // A well-formed answer about another verb, role or policy does not count.
  if (response->Verb != action.Verb || response->ArtifactRole != action.ArtifactRole ||
      response->Finalization != policy) {
    return errInvalidFrame();
  }
  return response;
}

base::Result<std::unique_ptr<Session>> NewSession(base::Reader* reader, base::Writer* writer) {
  // Framer itself accepts null and fails only on first use; refusing here reports it at creation.
  if (!reader || !writer) return errInvalidFrame();
  return std::make_unique<Session>(NewFramer(reader, writer));
}

}  // namespace helperwire
