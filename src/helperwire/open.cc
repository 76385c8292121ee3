/*
 * Builds and checks the messages that tie a helper connection to one operation. The checks look
 * only at decoded values and build on one another, from the form of an identifier or nonce up to a
 * whole request or response, and they answer with a plain bool. NewReadyResponse runs the response
 * it has just built through the same checks and turns a failure into errInvalidFrame.
 */
#include "helperwire/open.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "helperwire/frame.h"
#include "protocol/protocol.h"

namespace helperwire {

std::string OpenRejectedError::Message() const {
  if (!Failure) return "privileged updater helper rejected the Open exchange";
  return "privileged updater helper rejected the Open exchange at " + Failure->Stage + ": " + Failure->Detail;
}

base::Error NewOpenRejectedError(std::optional<OpenFailure> failure) {
  return base::Error(std::make_shared<OpenRejectedError>(std::move(failure)));
}

bool ValidReference(const Reference& reference) {
  return protocol::IsValidOperationID(reference.OperationID) && protocol::IsValidSHA256(reference.RequestDigest);
}

bool ValidDigest(std::string_view value) { return protocol::IsValidSHA256(value); }

base::Result<std::string> NewNonce() {
  // The 32 bytes become 64 hex digits, the form that ValidDigest demands of a nonce.
  std::string bytes(32, '\0');
  if (base::Error err = base::RandomFill(bytes.data(), bytes.size())) return err;
  return base::HexEncode(bytes);
}

bool ValidOpenRequest(const OpenRequest& request, std::span<const std::string_view> acceptedPlatforms) {
  const std::string& platform = request.Request.TargetSystem.Platform;
  // An exact match; an empty list refuses every platform.
  if (std::find(acceptedPlatforms.begin(), acceptedPlatforms.end(), platform) == acceptedPlatforms.end()) {
    return false;
  }
  if (request.SchemaVersion != 1 || !ValidReference({request.OperationID, request.RequestDigest})) return false;
  if (!ValidDigest(request.Nonce)) return false;
  // The identifier stands both in the envelope and in the payload; without this check one message
  // could name two operations.
  if (request.Request.OperationID != request.OperationID) return false;
  return protocol::IsValidOperationRequestDocument({request.Request, request.RequestDigest});
}

bool validOpenFailure(const OpenFailure& failure) {
  if (std::find(std::begin(OpenFailureStages), std::end(OpenFailureStages), failure.Stage) ==
      std::end(OpenFailureStages)) {
    return false;
  }
  const std::string& detail = failure.Detail;
  // The length counts bytes, not characters, so 1025 two-byte letters (2050 bytes) are too long.
  return !detail.empty() && detail.size() <= maxOpenFailureDetailBytes && base::IsValidUTF8(detail) &&
         !containsUnsafeInstallerControl(detail);
}

bool ValidOpenResponse(const OpenResponse& response) {
  if (response.SchemaVersion != 1 || !ValidReference({response.OperationID, response.RequestDigest})) return false;
  if (!ValidDigest(response.Nonce)) return false;
  // A failure must be present exactly when the status is rejected; action statuses such as
  // succeeded are refused.
  if (response.Status == StatusReady) return !response.Failure.has_value();
  if (response.Status == StatusRejected) return response.Failure.has_value() && validOpenFailure(*response.Failure);
  return false;
}

bool ValidReadyResponse(const OpenResponse& response) {
  return ValidOpenResponse(response) && response.Status == StatusReady;
}

base::Result<OpenResponse> NewReadyResponse(const Reference& reference, std::string_view nonce) {
  OpenResponse response{1, reference.OperationID, reference.RequestDigest, std::string(nonce),
                        std::string(StatusReady), std::nullopt};
  if (!ValidReadyResponse(response)) return errInvalidFrame();
  return response;
}

}  // namespace helperwire
