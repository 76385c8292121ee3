/*
 * Checks the open messages, the binding of a Session, nonces and the strict decoding of frame
 * bodies. The validity tables copy a valid document, let each row edit it and compare the verdict,
 * so a wrong verdict points at one rule. The fixture supplies the valid request, ready response
 * and rejection, all three for the same prepared operation and nonce. Tests of error texts, nonces
 * and decoding need no operation and stand outside the fixture.
 */
#include "helperwire/open.h"

#include <gtest/gtest.h>

#include <functional>

#include "helperwire/frame.h"
#include "helperwire/session.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"

namespace helperwire {
namespace {


class OpenTest : public ::testing::Test {
 protected:
  // Runs before each test, so the edits of one cannot reach another. rejected_ is copied from
  // ready_ only after that is complete, and then differs in status and failure alone.
  void SetUp() override {
    op_ = operationfixture::PrepareOperation(dir_.path());
    request_ = {1, op_.operationId, op_.requestDigest, std::string(64, 'a'), op_.request};
    ready_ = {1, op_.operationId, op_.requestDigest, std::string(64, 'a'), std::string(StatusReady), std::nullopt};
    rejected_ = ready_;
    rejected_.Status = std::string(StatusRejected);
    rejected_.Failure = OpenFailure{"transaction", "another operation holds the helper"};
  }
  operationfixture::TempDir dir_;
  operationfixture::PreparedOperation op_;
  OpenRequest request_;
  OpenResponse ready_;
  OpenResponse rejected_;
};

TEST_F(OpenTest, OpenResponseValidity) {
  struct Case {
    const char* name;
    bool ready;  // start from the ready response, else from the rejection
    std::function<void(OpenResponse&)> edit;
    bool valid;
  };
  // Both helpers write through Failure, so they fit only rows that start from the rejection; in
  // the ready response the optional is empty.
  auto detail = [](std::string d) { return [d](OpenResponse& r) { r.Failure->Detail = d; }; };
  auto stage = [](std::string s) { return [s](OpenResponse& r) { r.Failure->Stage = s; }; };
  // Rows with false in second place start from the rejection. The detail limit is tested from both
  // sides, with 2048 and 2049 bytes, and the string with U+0000 needs its explicit length to keep
  // what follows the NUL.
  const Case cases[] = {
      {"ready", true, [](OpenResponse&) {}, true},
      {"rejected", false, [](OpenResponse&) {}, true},
      {"schema version 2", true, [](OpenResponse& r) { r.SchemaVersion = 2; }, false},
      {"schema version 0", true, [](OpenResponse& r) { r.SchemaVersion = 0; }, false},
      {"upper-case operation id", true, [](OpenResponse& r) { r.OperationID[0] = 'A'; }, false},
      {"short digest", true, [](OpenResponse& r) { r.RequestDigest.pop_back(); }, false},
      {"upper-case nonce", true, [](OpenResponse& r) { r.Nonce[5] = 'F'; }, false},
      {"empty nonce", true, [](OpenResponse& r) { r.Nonce.clear(); }, false},
      {"ready with a failure", true, [](OpenResponse& r) { r.Failure = OpenFailure{"request", "x"}; }, false},
      {"rejected without a failure", false, [](OpenResponse& r) { r.Failure.reset(); }, false},
      {"other status", true, [](OpenResponse& r) { r.Status = "succeeded"; }, false},
      {"status in another case", true, [](OpenResponse& r) { r.Status = "Ready"; }, false},
      {"stage request", false, stage("request"), true},
      {"stage artifacts", false, stage("artifacts"), true},
      {"stage transport", false, stage("transport"), true},
      {"stage peerInspection", false, stage("peerInspection"), true},
      {"stage peerAuthentication", false, stage("peerAuthentication"), true},
      {"stage releaseAuthorization", false, stage("releaseAuthorization"), true},
      {"stage Request", false, stage("Request"), false},
      {"stage empty", false, stage(""), false},
      {"stage unknown", false, stage("signature"), false},
      {"detail empty", false, detail(""), false},
      {"detail of 2048 bytes", false, detail(std::string(2048, 'd')), true},
      {"detail of 2049 bytes", false, detail(std::string(2049, 'd')), false},
      {"detail with U+0000", false, detail(std::string("a\0b", 3)), false},
      {"detail with U+007F", false, detail("a\x7f"), false},
      {"detail with an escape", false, detail("a\x1b"), false},
      {"detail with tabs, line feeds, returns and non-ASCII", false, detail("\tline\r\nZ\xc3\xbcrich \xe2\x9c\x93"),
       true},
      {"detail that is not UTF-8", false, detail("a\xff"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the next row needs the unedited document.
    OpenResponse r = c.ready ? ready_ : rejected_;
    c.edit(r);
    EXPECT_EQ(ValidOpenResponse(r), c.valid);
    // A valid rejection must still fail here: valid is true, but the status is not ready.
    EXPECT_EQ(ValidReadyResponse(r), c.valid && r.Status == StatusReady);
  }
}

TEST_F(OpenTest, OpenRequestValidity) {
  struct Case {
    const char* name;
    std::function<void(OpenRequest&)> edit;
    std::vector<std::string_view> accepted;
    bool valid;
  };
  const std::vector<std::string_view> macos = {"macos"};
  // The platform rows leave the request alone and vary the accepted list. The bad digest has the
  // right length but no hex digits, while the bad nonce has hex digits but is one short.
  const Case cases[] = {
      {"valid", [](OpenRequest&) {}, macos, true},
      {"accepted among several", [](OpenRequest&) {}, {"windows", "macos"}, true},
      {"platform not accepted", [](OpenRequest&) {}, {"windows"}, false},
      {"no accepted platform", [](OpenRequest&) {}, {}, false},
      {"schema version 2", [](OpenRequest& r) { r.SchemaVersion = 2; }, macos, false},
      {"bad operation id", [](OpenRequest& r) { r.OperationID = "not-a-uuid"; }, macos, false},
      {"bad digest", [](OpenRequest& r) { r.RequestDigest = std::string(64, 'G'); }, macos, false},
      {"bad nonce", [](OpenRequest& r) { r.Nonce = std::string(63, 'a'); }, macos, false},
      {"payload of another operation",
       [](OpenRequest& r) { r.Request.OperationID = operationfixture::RandomOperationID(); }, macos, false},
      {"invalid payload", [](OpenRequest& r) { r.Request.HealthCheckTimeout = 999; }, macos, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRequest r = request_;
    c.edit(r);
    EXPECT_EQ(ValidOpenRequest(r, c.accepted), c.valid);
  }
}

TEST_F(OpenTest, ReadyResponseForAReference) {
  // Equal to ready_ because SetUp uses the same nonce of 64 letters.
  auto ready = NewReadyResponse({op_.operationId, op_.requestDigest}, std::string(64, 'a'));
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(*ready, ready_);
  EXPECT_EQ(NewReadyResponse({op_.operationId, op_.requestDigest}, "short").error(), errInvalidFrame());
  EXPECT_EQ(NewReadyResponse({"", op_.requestDigest}, std::string(64, 'a')).error(), errInvalidFrame());
}

TEST_F(OpenTest, BindingIsFirstComeAndFixed) {
  // Bind works on the stored reference alone, so no framer is needed for it.
  Session session(nullptr);
  const Reference first{op_.operationId, op_.requestDigest};
  // Differs from first in the identifier only; the last Bind below differs in the digest only, so
  // both parts are shown to count.
  const Reference other{operationfixture::RandomOperationID(), op_.requestDigest};
  EXPECT_FALSE(session.Bind({"bad", op_.requestDigest}));
  // The refused reference left no trace, so the session is still free for first.
  EXPECT_EQ(session.reference(), Reference{});
  EXPECT_TRUE(session.Bind(first));
  // Repeating the bound reference succeeds, which the session relies on: its methods for writing
  // and reading the exchanges each call Bind again.
  EXPECT_TRUE(session.Bind(first));
  EXPECT_FALSE(session.Bind(other));
  EXPECT_FALSE(session.Bind({op_.operationId, std::string(64, 'b')}));
  EXPECT_EQ(session.reference(), first);
  // A session without a framer refuses to read or write.
  OpenResponse r;
  EXPECT_EQ(session.Read(&r), errInvalidFrame());
  EXPECT_EQ(session.Write(r), errInvalidFrame());
}

TEST(OpenRejectedErrorTest, Texts) {
  base::Error with = NewOpenRejectedError(OpenFailure{"peerAuthentication", "signature mismatch"});
  EXPECT_EQ(with.Message(),
            "privileged updater helper rejected the Open exchange at peerAuthentication: signature mismatch");
  // As finds the concrete type behind base::Error, which lets callers reach the stage without
  // parsing the text.
  ASSERT_NE(base::As<OpenRejectedError>(with), nullptr);
  EXPECT_EQ(base::As<OpenRejectedError>(with)->Failure->Stage, "peerAuthentication");
  EXPECT_EQ(NewOpenRejectedError(std::nullopt).Message(), "privileged updater helper rejected the Open exchange");
  EXPECT_EQ(errInvalidFrame().Message(), "privileged updater helper frame is invalid");
}

TEST(NonceTest, FreshLowerCaseHex) {
  auto a = NewNonce();
  auto b = NewNonce();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(ValidDigest(*a));
  // Two random values of 256 bits coincide with negligible probability, so an equal pair would
  // mean the bytes are not random.
  EXPECT_NE(*a, *b);
}

TEST(DecodeTest, FrameBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::string digest(64, 'c');
  // The values x and n are no valid identifier or nonce: Decode checks the JSON, the declared keys
  // and their types, while ValidOpenResponse judges the values.
  const std::string good = "{\"schemaVersion\":1,\"operationId\":\"x\",\"requestDigest\":\"" + digest +
                           "\",\"nonce\":\"n\",\"status\":\"ready\"}";
  // Dropping the last character removes the closing brace, so that another member can be appended.
  // The oversized body is 266252 bytes long: 266240 letters and 12 bytes of JSON around them.
  const Case cases[] = {
      {"valid", good, true},
      {"trailing white space", good + " \t", true},
      {"empty", "", false},
      {"undeclared key", good.substr(0, good.size() - 1) + ",\"extra\":1}", false},
      {"operationId twice", good.substr(0, good.size() - 1) + ",\"operationId\":\"x\"}", false},
      {"two values", good + good, false},
      {"wrong type", "{\"schemaVersion\":\"1\"}", false},
      {"fraction", "{\"schemaVersion\":1.0}", false},
      {"not UTF-8", "{\"status\":\"\xff\"}", false},
      {"oversized", "{\"nonce\":\"" + std::string(maxFrameBodyBytes, 'a') + "\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenResponse r;
    base::Error err = Decode(c.body, &r);
    if (c.ok) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_EQ(err, errInvalidFrame());
    }
  }
  // T is named because it cannot be deduced from nullptr.
  EXPECT_EQ(Decode<OpenResponse>(good, nullptr), errInvalidFrame());
}

}  // namespace
}  // namespace helperwire
