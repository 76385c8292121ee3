/*
 * Pins two outputs that other code can depend on: the text and code of a validation error, and the
 * exact JSON bytes of the written documents. The first test wraps an error and then looks through
 * the wrapper. The second fills records by hand and compares the encoder's whole output, so a
 * change in member order, null handling or spacing fails it.
 */
#include "protocol/documents.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

TEST(ValidationErrorTest, TextAndCode) {
  base::Error err = base::Wrap("read state", NewValidationError(ValidationErrorCodeInvalidJSON));
  EXPECT_EQ(err.Message(), "read state: updater operation protocol rejected: INVALID_JSON");
  // The typed error must stay reachable through the added "read state" context, because
  // ValidationErrorCodeOf is expected to find its code there.
  ASSERT_NE(base::As<ValidationError>(err), nullptr);
  EXPECT_EQ(ValidationErrorCodeOf(err), "INVALID_JSON");
  EXPECT_EQ(ValidationErrorCodeOf(base::NewError("other")), "");
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// The documents the coordinator writes: members in declaration order, null for absent optional
// objects in state and failure documents, absent optional members left out of results.
TEST(DocumentsTest, WrittenForms) {
  // These short values would fail the document validators; encoding applies no such rules, so they
  // keep the expected text readable.
  const std::string id = "id";
  const std::string digest = "d";
  OperationStateDocument state;
  state.SchemaVersion = 1;
  state.OperationID = id;
  state.RequestDigest = digest;
  state.Sequence = 3;
  state.Phase = std::string(PhaseInstall);
  state.InstallAttempts = 1;
  state.RollbackProcess = ProcessSnapshot{42, "linux:1:000002"};
  state.Failure = OperationFailure{std::string(FailureCodeInstallerFailed), std::string(PhaseInstall), std::nullopt};
  state.UpdatedAt = 1700000000000;
  EXPECT_EQ(strictjson::Encode(state),
            R"({"schemaVersion":1,"operationId":"id","requestDigest":"d","sequence":3,"phase":"INSTALL",)"
            R"("installAttempts":1,"rollbackAttempts":0,"targetProcess":null,)"
            R"("rollbackProcess":{"pid":42,"startIdentity":"linux:1:000002"},)"
            R"("failure":{"code":"INSTALLER_FAILED","phase":"INSTALL","diskSpace":null},"updatedAt":1700000000000})");

  OperationResultDocument result;
  result.SchemaVersion = 1;
  result.OperationID = id;
  result.RequestDigest = digest;
  result.CompletedAt = 5;
  result.Status = std::string(ResultStatusAuthorizationCancelled);
  result.AuthorizationPhase = std::string(PhaseInstall);
  EXPECT_EQ(strictjson::Encode(result),
            R"({"schemaVersion":1,"operationId":"id","requestDigest":"d","completedAt":5,)"
            R"("status":"AUTHORIZATION_CANCELLED","phase":"INSTALL"})");

  // A uid of 0 is present and must be written; only the reset optional below drops the member.
  SourcePrincipal principal{std::string(PrincipalKindPosix), 0u, ""};
  EXPECT_EQ(strictjson::Encode(principal), R"({"kind":"posix","uid":0})");
  principal.UID.reset();
  EXPECT_EQ(strictjson::Encode(principal), R"({"kind":"posix"})");
}

}  // namespace
}  // namespace protocol
