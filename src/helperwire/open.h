// The open exchange that binds a helper connection to one operation.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "operation/store.h"
#include "protocol/documents.h"
#include "strictjson/strictjson.h"

namespace helperwire {

// The operation a session serves: its identifier and request digest.
using Reference = operation::Reference;

// Status of a helper answer: the open statuses and the action statuses.
using Status = std::string;
inline constexpr std::string_view StatusReady = "ready";
inline constexpr std::string_view StatusRejected = "rejected";
inline constexpr std::string_view StatusSucceeded = "succeeded";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusNotStarted = "notStarted";
inline constexpr std::string_view StatusRestartRequired = "restartRequired";
inline constexpr std::string_view StatusMutationOutcomeUnknown = "mutationOutcomeUnknown";

// The step of the helper's checks at which it refused an open exchange.
using OpenFailureStage = std::string;
inline constexpr std::string_view OpenFailureStageRequest = "request";
inline constexpr std::string_view OpenFailureStageArtifacts = "artifacts";
inline constexpr std::string_view OpenFailureStageTransport = "transport";
inline constexpr std::string_view OpenFailureStageTransaction = "transaction";
inline constexpr std::string_view OpenFailureStagePeerInspection = "peerInspection";
inline constexpr std::string_view OpenFailureStagePeerAuthentication = "peerAuthentication";
inline constexpr std::string_view OpenFailureStageReleaseAuthorization = "releaseAuthorization";
inline constexpr std::string_view OpenFailureStages[] = {
    OpenFailureStageRequest,        OpenFailureStageArtifacts,          OpenFailureStageTransport,
    OpenFailureStageTransaction,    OpenFailureStagePeerInspection,     OpenFailureStagePeerAuthentication,
    OpenFailureStageReleaseAuthorization};

// Longest detail of a rejection, in bytes.
inline constexpr size_t maxOpenFailureDetailBytes = 2048;

// Sent by the coordinator once per connection.
struct OpenRequest {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string RequestDigest;
  std::string Nonce;  // 64 lower-case hex digits, fresh for every connection
  protocol::OperationRequestPayload Request;
  bool operator==(const OpenRequest&) const = default;
};

struct OpenFailure {
  std::string Stage;  // OpenFailureStage
  std::string Detail;
  bool operator==(const OpenFailure&) const = default;
};

// The helper's answer to the open request.
struct OpenResponse {
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string RequestDigest;
  std::string Nonce;
  std::string Status;
  std::optional<OpenFailure> Failure;  // left out when none
  bool operator==(const OpenResponse&) const = default;
};

constexpr auto JSONFields(const OpenRequest*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &OpenRequest::SchemaVersion),
                            Field("operationId", &OpenRequest::OperationID),
                            Field("requestDigest", &OpenRequest::RequestDigest),
                            Field("nonce", &OpenRequest::Nonce), Field("request", &OpenRequest::Request));
}

constexpr auto JSONFields(const OpenFailure*) {
  using strictjson::Field;
  return strictjson::Fields(Field("stage", &OpenFailure::Stage), Field("detail", &OpenFailure::Detail));
}

constexpr auto JSONFields(const OpenResponse*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &OpenResponse::SchemaVersion),
                            Field("operationId", &OpenResponse::OperationID),
                            Field("requestDigest", &OpenResponse::RequestDigest),
                            Field("nonce", &OpenResponse::Nonce), Field("status", &OpenResponse::Status),
                            Field("failure", &OpenResponse::Failure, strictjson::OmitEmpty));
}

// The helper refused the open exchange. Recognised by type (base::As<OpenRejectedError>).
class OpenRejectedError final : public base::ErrorNode {
 public:
  explicit OpenRejectedError(std::optional<OpenFailure> failure) : Failure(std::move(failure)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "helperwire.OpenRejectedError"; }

  std::optional<OpenFailure> Failure;
};
base::Error NewOpenRejectedError(std::optional<OpenFailure> failure);

// Operation identifier and request digest have their patterns.
bool ValidReference(const Reference& reference);
// 64 lower-case hexadecimal digits.
bool ValidDigest(std::string_view value);

// 32 bytes from the secure random source as 64 lower-case hex digits, or the source's error.
base::Result<std::string> NewNonce();

// The payload names an accepted platform, the identifiers and nonce have their forms, the payload
// belongs to OperationID, and the request document passes request validation.
bool ValidOpenRequest(const OpenRequest& request, std::span<const std::string_view> acceptedPlatforms);
bool ValidOpenResponse(const OpenResponse& response);
bool ValidReadyResponse(const OpenResponse& response);
// A stage from the seven and a detail of 1..2048 bytes of valid UTF-8 without unsafe controls.
bool validOpenFailure(const OpenFailure& failure);
// The ready response expected for reference and nonce, or errInvalidFrame.
base::Result<OpenResponse> NewReadyResponse(const Reference& reference, std::string_view nonce);

}  // namespace helperwire
