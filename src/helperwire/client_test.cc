// The client against the test install helper daemon over real unix sockets.
#include "helperwire/client.h"

#include <gtest/gtest.h>

#include "helperdaemon/daemon.h"
#include "helperdaemon/fixture.h"
#include "helperdaemon/script.h"
#include "operationfixture/tempdir.h"

namespace helperwire {
namespace {

using helperdaemon::ConnectionRecord;
using helperdaemon::ScriptedAction;
using helperdaemon::ScriptedOpen;
using namespace std::chrono_literals;

base::Context withTimeout(std::chrono::milliseconds d) { return base::WithTimeout(base::Context::Background(), d); }

class ClientTest : public ::testing::Test {
 protected:
  // The script is shared with the running daemon, so a test can change the next answer at any time
  // without starting the daemon again. The ASSERT keeps daemon_ from being filled from a failed
  // start.
  void SetUp() override {
    op_ = operationfixture::PrepareOperation(dir_.Join("user"));
    script_ = std::make_shared<helperdaemon::ScriptedBehaviour>();
    auto daemon = helperdaemon::Daemon::Start(dir_.Join("helper.sock"), script_);
    ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
    daemon_ = std::move(*daemon);
  }

  // Opens a new connection on every call. With sources false the message that carries the
  // coordinator and request files is left out, and only the artifact files go ahead of the open
  // frame.
  helperdaemon::OpenedClient open(std::chrono::milliseconds timeout = 20s, bool sources = true) {
    return helperdaemon::OpenHelperClient(withTimeout(timeout), daemon_->path(), op_, sources);
  }

  // A failed open is recorded but does not stop the test, and the result is then null. That is why
  // callers assert on the pointer before they use it.
  std::unique_ptr<Client> openClient() {
    helperdaemon::OpenedClient opened = open();
    EXPECT_FALSE(opened.err) << opened.err.Message();
    return std::move(opened.client);
  }

  // The record of the only connection once the daemon is done with it.
  ConnectionRecord finished() {
    // Holds only for a test that made exactly one connection, and that connection must have been
    // closed by one side, or the wait cannot succeed. After a failed wait the record may be
    // incomplete, and an empty list gives a default record instead of an index out of range.
    EXPECT_TRUE(daemon_->WaitFor([](const auto& rs) { return rs.size() == 1 && rs[0].Ended; }));
    auto records = daemon_->Connections();
    return records.empty() ? ConnectionRecord{} : records[0];
  }

  // Members are destroyed in reverse order, so the daemon goes first and dir_, under which its
  // socket and the operation's files lie, goes last. Keep dir_ at the top.
  operationfixture::TempDir dir_;
  operationfixture::PreparedOperation op_;
  std::shared_ptr<helperdaemon::ScriptedBehaviour> script_;
  std::unique_ptr<helperdaemon::Daemon> daemon_;
};

TEST_F(ClientTest, OpenExchangeBindsTheConnection) {
  helperdaemon::OpenedClient opened = open();
  ASSERT_FALSE(opened.err) << opened.err.Message();
  ASSERT_NE(opened.client, nullptr);
  EXPECT_EQ(opened.connection, nullptr);  // the client owns it now
  // The flags stand in the order RequestDelivered, OwnershipPossible, Ready, here and in the other
  // tests.
  EXPECT_EQ(opened.progress, (OpenClientProgress{true, true, true}));
  EXPECT_EQ(opened.client->reference(), (Reference{op_.operationId, op_.requestDigest}));

  // Close has to come before finished(), which waits for the daemon to see the end of the
  // connection.
  ASSERT_FALSE(opened.client->Close());
  ConnectionRecord r = finished();
  EXPECT_EQ(r.Violation, "");
  // One message carries the four artifact files, the other the two source files. An ASSERT is
  // needed because both entries are indexed below.
  ASSERT_EQ(r.Messages.size(), 2u);
  // The daemon holds the very files the coordinator opened, in message order.
  const int artifacts[] = {opened.files.Artifacts.TargetManifest.get(), opened.files.Artifacts.Target.get(),
                           opened.files.Artifacts.RollbackManifest.get(), opened.files.Artifacts.Rollback.get()};
  EXPECT_EQ(r.Messages[0].Byte, 0x01);
  ASSERT_EQ(r.Messages[0].Identities.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The daemon received descriptors, not paths, so comparing file identities shows that it holds
    // the same files and not merely equal contents. The test's own descriptors are still open in
    // opened.files at this point.
    EXPECT_EQ(r.Messages[0].Identities[i], *helperserver::IdentityOf(artifacts[i]));
  }
  EXPECT_EQ(r.Messages[1].Byte, 0x02);
  ASSERT_EQ(r.Messages[1].Identities.size(), 2u);
  EXPECT_EQ(r.Messages[1].Identities[0], *helperserver::IdentityOf(opened.files.Sources.Coordinator.get()));
  EXPECT_EQ(r.Messages[1].Identities[1], *helperserver::IdentityOf(opened.files.Sources.Request.get()));
  ASSERT_TRUE(r.Open.has_value());
  EXPECT_EQ(r.Open->Request, op_.request);
  EXPECT_EQ(r.Open->OperationID, op_.operationId);
  // Encoding the decoded request again must give the received bytes exactly, which would reveal a
  // frame that decodes well but is not in the encoder's own form.
  EXPECT_EQ(r.OpenFrame, strictjson::Encode(*r.Open));
}

// The client takes no part in sending the source files and gets its ready answer without them, so
// the open succeeds and only the number of recorded messages changes.
TEST_F(ClientTest, OpenWithoutSourceMessage) {
  helperdaemon::OpenedClient opened = open(20s, /*sources=*/false);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  ASSERT_FALSE(opened.client->Close());
  ConnectionRecord r = finished();
  EXPECT_EQ(r.Messages.size(), 1u);
  EXPECT_TRUE(r.Open.has_value());
}

TEST_F(ClientTest, RejectionWithRightEchoes) {
  script_->ScriptOpen({.Reject = OpenFailure{"releaseAuthorization", "release is not authorized"}});
  helperdaemon::OpenedClient opened = open();
  const auto* rejected = base::As<OpenRejectedError>(opened.err);
  ASSERT_NE(rejected, nullptr) << opened.err.Message();
  EXPECT_EQ(rejected->Failure, (OpenFailure{"releaseAuthorization", "release is not authorized"}));
  // The two kinds of failure must stay apart: a rejection with the right echoes is a proper answer
  // from the helper, not a broken frame.
  EXPECT_FALSE(base::Is(opened.err, errInvalidFrame()));
  EXPECT_EQ(opened.client, nullptr);
  // The frame was delivered and an answer came, but it was not ready, so only the last flag stays
  // false.
  EXPECT_EQ(opened.progress, (OpenClientProgress{true, true, false}));
  // The connection stays with the caller, who closes it.
  ASSERT_NE(opened.connection, nullptr);
  EXPECT_FALSE(opened.connection->Close());
}

TEST_F(ClientTest, DaemonRejectsAMismatchedRequestDocument) {
  // The request document handed over is not the one the digest names.
  operationfixture::WriteFile(op_.Path("request.json"), op_.requestBytes + " ");
  // One added space leaves the JSON value as it was but changes the bytes, and with them the
  // digest. The open request is still built from op_, which was prepared before the edit, so the
  // client finds no mismatch and the refusal comes from the daemon.
  helperdaemon::OpenedClient opened = open();
  const auto* rejected = base::As<OpenRejectedError>(opened.err);
  ASSERT_NE(rejected, nullptr) << opened.err.Message();
  EXPECT_EQ(rejected->Failure->Stage, "request");
}

TEST_F(ClientTest, BadOpenResponses) {
  struct Case {
    const char* name;
    ScriptedOpen script;
    bool eof;  // the failure carries the end of the stream
  };
  const std::string other_digest(64, '0');
  // Each row spoils one aspect of the answer. A rejection is held to the same echoes as a ready
  // answer: with a wrong nonce or digest, an unknown stage or a bad detail it counts as an invalid
  // frame and its failure is not handed on. Only the rows where the stream stops before a line
  // feed carry the end of the stream.
  const Case cases[] = {
      {"ready with another nonce", {.Nonce = std::string(64, 'f')}, false},
      {"ready with another digest", {.RequestDigest = other_digest}, false},
      {"ready with another operation", {.OperationID = "00000000-0000-4000-8000-000000000000"}, false},
      {"schema version 2", {.SchemaVersion = 2}, false},
      {"rejection with another nonce", {.Reject = OpenFailure{"request", "no"}, .Nonce = std::string(64, 'f')}, false},
      {"rejection with another digest", {.Reject = OpenFailure{"request", "no"}, .RequestDigest = other_digest},
       false},
      {"rejection at an unknown stage", {.Reject = OpenFailure{"Request", "no"}}, false},
      {"rejection with an empty detail", {.Reject = OpenFailure{"request", ""}}, false},
      {"rejection with a NUL in the detail", {.Reject = OpenFailure{"request", std::string("a\0", 2)}}, false},
      {"empty line", {.How = {.Raw = "\n"}}, false},
      {"not JSON", {.How = {.Raw = "ready\n"}}, false},
      {"end of stream before the line feed", {.How = {.Raw = "{\"schemaVersion\":1", .CloseAfter = true}}, true},
      {"connection closed", {.How = {.Close = true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script must be in place before open(), since the daemon answers during that call. Each
    // round uses a connection of its own, so a stream broken by one case does not reach the next.
    script_->ScriptOpen(c.script);
    helperdaemon::OpenedClient opened = open();
    EXPECT_TRUE(base::Is(opened.err, errInvalidFrame())) << opened.err.Message();
    // Guards against a malformed rejection that surfaces as a genuine one, which a caller would
    // take for the helper's decision.
    EXPECT_EQ(base::As<OpenRejectedError>(opened.err), nullptr);
    EXPECT_EQ(base::Is(opened.err, base::ErrEOF()), c.eof);
    EXPECT_EQ(opened.client, nullptr);
    // The same in every row: the request went out whole, so the helper may have taken over the
    // operation even though its answer is useless.
    EXPECT_EQ(opened.progress, (OpenClientProgress{true, true, false}));
  }
}

// Inserts text before the closing brace of an encoded frame.
std::function<std::string(const std::string&)> insert(std::string text) {
  // Cuts the last two characters, the closing brace and the line feed, and puts them back after
  // the text. A frame {"a":1} with its line feed has 8 characters; the first 6 are kept, and the
  // text ,"b":2 turns it into {"a":1,"b":2} and a line feed. The text must bring its own leading
  // comma. It is captured by value, so the function stays usable after insert returns.
  return [text](const std::string& frame) { return frame.substr(0, frame.size() - 2) + text + "}\n"; };
}

TEST_F(ClientTest, ReadyResponsesWithUndeclaredOrDoubledKeys) {
  struct Case {
    const char* name;
    std::string extra;
  };
  // The doubled key repeats the value ready, so the refusal is due to the repetition itself and
  // not to two values in conflict.
  const Case cases[] = {
      {"ready with a failure object", R"(,"failure":{"stage":"request","detail":"x"})"},
      {"an additional key", R"(,"ready":true)"},
      {"a key twice", R"(,"status":"ready")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_->ScriptOpen({.How = {.Rewrite = insert(c.extra)}});
    helperdaemon::OpenedClient opened = open();
    EXPECT_EQ(opened.err, errInvalidFrame()) << opened.err.Message();
  }
  // The unchanged frame passes, so the refusals above come from the extra text alone.
  script_->ScriptOpen({.How = {.Rewrite = insert("")}});
  EXPECT_FALSE(open().err);
}

TEST_F(ClientTest, SilentHelperEndsTheOpenAtTheDeadline) {
  script_->ScriptOpen({.How = {.Silent = true}});
  helperdaemon::OpenedClient opened = open(1s);  // ample for the writes, even on a loaded machine
  EXPECT_TRUE(base::Is(opened.err, errInvalidFrame()));
  // The read error is joined to errInvalidFrame, so both checks hold on one error and a caller can
  // still recognise a timeout.
  EXPECT_TRUE(base::Is(opened.err, base::ErrDeadlineExceeded()));
  EXPECT_EQ(opened.progress, (OpenClientProgress{true, true, false}));
}

TEST_F(ClientTest, RefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    bool deadline;
    std::function<void(OpenRequest&, Reference&, std::string&)> edit;
    std::vector<std::string_view> platforms;
  };
  const std::vector<std::string_view> macos = {"macos"};
  // Each row breaks a single precondition. The payload row changes only the operation inside the
  // nested request and leaves the outer OperationID alone, so the direct comparisons with the
  // reference pass and ValidOpenRequest has to refuse it.
  const Case cases[] = {
      {"context without a deadline", false, [](OpenRequest&, Reference&, std::string&) {}, macos},
      {"platform not accepted", true, [](OpenRequest&, Reference&, std::string&) {}, {"windows"}},
      {"payload of another operation", true,
       [](OpenRequest& r, Reference&, std::string&) { r.Request.OperationID = "00000000-0000-4000-8000-000000000000"; },
       macos},
      {"reference of another operation", true,
       [](OpenRequest&, Reference& ref, std::string&) { ref.OperationID = "00000000-0000-4000-8000-000000000000"; },
       macos},
      {"reference with another digest", true,
       [](OpenRequest&, Reference& ref, std::string&) { ref.RequestDigest = std::string(64, '1'); }, macos},
      {"nonce not the request's", true, [](OpenRequest&, Reference&, std::string& n) { n = std::string(64, '2'); },
       macos},
  };
  size_t index = 0;  // of the connection in the daemon's records
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = helperdaemon::OpenRequestFor(op_);
    ASSERT_TRUE(request.ok());
    Reference reference = helperdaemon::ReferenceOf(op_);
    // A copy, so that an edit can change the nonce argument while the request keeps its own.
    std::string nonce = request->Nonce;
    c.edit(*request, reference, nonce);
    auto dialed = base::DialUnix(withTimeout(20s), daemon_->path());
    ASSERT_TRUE(dialed.ok());
    std::unique_ptr<deadlineConnection> conn = std::move(*dialed);
    helperdaemon::OperationFiles files = helperdaemon::OpenOperationFiles(op_);
    // Sent outside the client, so the daemon has one message to record even though the open itself
    // is refused.
    ASSERT_FALSE(helperprotocol::SendArtifactFiles(conn.get(), files.Artifacts));
    base::Context ctx = c.deadline ? withTimeout(20s) : base::Context::Background();
    OpenClientOutcome out = OpenClientWithReadiness(ctx, conn, reference, nonce, *request, *request, c.platforms);
    EXPECT_EQ(out.err, errInvalidFrame());
    // All three flags are false: nothing was written, so the helper cannot have taken over the
    // operation.
    EXPECT_EQ(out.progress, OpenClientProgress{});
    ASSERT_NE(conn, nullptr);
    // The refused open left the connection here. Without this close the daemon would not see the
    // end of the stream and the wait below could not succeed.
    ASSERT_FALSE(conn->Close());
    // The daemon saw the descriptor message and then the end of the stream: no open frame.
    ASSERT_TRUE(daemon_->WaitFor([&](const auto& rs) { return rs.size() > index && rs[index].Ended; }));
    // The index moves on only after this round's record is complete. Rounds run one after another
    // with one connection each, so round 0 reads record 0, round 1 record 1, and so on.
    ConnectionRecord r = daemon_->Connections()[index++];
    EXPECT_EQ(r.Messages.size(), 1u);
    EXPECT_EQ(r.OpenFrame, "");
  }
}

// Builds the two shapes of installer diagnostics, for an installer that ran and for one that did
// not start. The outcome is a free argument so that a case can also pair a shape with an outcome
// that does not fit: recoveryUnresolved is accepted with started false and refused with started
// true.
InstallerDiagnostics diagnostics(bool started, std::string outcome) {
  return started ? InstallerDiagnostics{5000, true, 1, false, std::move(outcome), "installer: done\n", false}
                 : InstallerDiagnostics{0, false, -1, false, std::move(outcome), "", false};
}

TEST_F(ClientTest, ActionsAndTheirAnswers) {
  // All cases share this client. A refused answer is still read as a whole line, so the stream
  // stays in step and the next case gets its own answer.
  std::unique_ptr<Client> client = openClient();
  ASSERT_NE(client, nullptr);
  const protocol::DiskSpaceOutcome disk{"destination", 2048, 1024};
  struct Case {
    const char* name;
    std::string verb;
    ScriptedAction script;
    std::string policy;  // for finalize
    bool ok;
  };
  // The ok column says whether the client accepts the answer, not whether the action succeeded. A
  // prepare that failed for lack of disk space is a valid response when it comes with the disk
  // space outcome, and an invalid frame without it. New rows belong at the end, because a check
  // after the loop refers to a row by its position.
  const Case cases[] = {
      {"prepare succeeded", "prepare", {}, "", true},
      {"prepare short of disk space", "prepare",
       {.Status = "failed", .FailureCode = "INSUFFICIENT_DISK_SPACE", .DiskSpace = disk}, "", true},
      {"prepare short of disk space without the outcome", "prepare",
       {.Status = "failed", .FailureCode = "INSUFFICIENT_DISK_SPACE"}, "", false},
      {"prepare not started", "prepare", {.Status = "notStarted", .FailureCode = "HELPER_FAILURE"}, "", false},
      {"install failed with diagnostics", "install",
       {.Status = "failed", .FailureCode = "INSTALLER_FAILED", .Diagnostics = diagnostics(true, "exit.1")}, "", true},
      {"install outcome unknown", "install",
       {.Status = "mutationOutcomeUnknown", .FailureCode = "INSTALLER_FAILED",
        .Diagnostics = diagnostics(false, "recoveryUnresolved")},
       "", true},
      {"install outcome unknown but started and unresolved", "install",
       {.Status = "mutationOutcomeUnknown", .FailureCode = "INSTALLER_FAILED",
        .Diagnostics = diagnostics(true, "recoveryUnresolved")},
       "", false},
      {"install answered as a rollback", "install", {.Verb = "rollback", .ArtifactRole = "rollback"}, "", false},
      {"rollback needs a restart", "rollback", {.Status = "restartRequired"}, "", true},
      {"rollback answered with the install role", "rollback", {.ArtifactRole = "target"}, "", false},
      {"finalize cleanup", "finalize", {}, "cleanup", true},
      {"finalize preserve", "finalize", {}, "preserve", true},
      {"finalize answered with the other policy", "finalize", {.Finalization = "preserve"}, "cleanup", false},
      {"finalize failed", "finalize", {.Status = "failed", .FailureCode = "HELPER_FAILURE"}, "preserve", false},
      {"answer naming the operation", "prepare",
       {.How = {.Rewrite = insert(",\"operationId\":\"" + op_.operationId + "\"")}}, "", false},
      {"answer naming the digest", "install",
       {.How = {.Rewrite = insert(",\"requestDigest\":\"" + op_.requestDigest + "\"")}}, "", false},
      {"answer with an undeclared key", "rollback", {.How = {.Rewrite = insert(",\"detail\":\"x\"")}}, "", false},
  };
  size_t frames = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_->ScriptAction(c.verb, c.script);
    base::Context ctx = withTimeout(20s);
    // Any verb other than the first three falls through to Finalize, the one action that takes the
    // policy.
    base::Result<ActionResponse> got = c.verb == "prepare"    ? client->Prepare(ctx)
                                       : c.verb == "install"  ? client->Install(ctx)
                                       : c.verb == "rollback" ? client->Rollback(ctx)
                                                              : client->Finalize(ctx, c.policy);
    // Counted before the check on ok, because the request was written even where its answer is
    // refused.
    ++frames;
    if (!c.ok) {
      EXPECT_EQ(got.error(), errInvalidFrame());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // These two values do not come from the wire: the rows whose answer names the operation or the
    // digest are refused. The response takes them from the reference the client was opened with.
    EXPECT_EQ(got->OperationID, op_.operationId);
    EXPECT_EQ(got->RequestDigest, op_.requestDigest);
    EXPECT_EQ(got->Verb, c.verb);
    EXPECT_EQ(got->Finalization, c.policy);
    // A field left out of the script stands for the daemon's default answer, which is succeeded
    // with no failure code.
    EXPECT_EQ(got->Status, c.script.Status.value_or("succeeded"));
    EXPECT_EQ(got->FailureCode, c.script.FailureCode.value_or(""));
    EXPECT_EQ(got->DiskSpace, c.script.DiskSpace);
    EXPECT_EQ(got->Diagnostics, c.script.Diagnostics);
  }
  // Every request went out on the one connection, in the wire form.
  ASSERT_FALSE(client->Close());
  ConnectionRecord r = finished();
  ASSERT_EQ(r.ActionFrames.size(), frames);
  // The empty artifactRole is written out, while finalization is missing altogether when there is
  // no policy.
  EXPECT_EQ(r.ActionFrames[0], R"({"schemaVersion":1,"verb":"prepare","artifactRole":""})");
  // Index 10 is the row "finalize cleanup", the eleventh in the table; a row added before it
  // shifts this number.
  EXPECT_EQ(r.ActionFrames[10], R"({"schemaVersion":1,"verb":"finalize","artifactRole":"","finalization":"cleanup"})");
  EXPECT_EQ(r.Violation, "");
}

TEST_F(ClientTest, ActionDeadlinesAndALateAnswer) {
  std::unique_ptr<Client> client = openClient();
  ASSERT_NE(client, nullptr);
  // A context without a deadline fails before anything is written.
  EXPECT_EQ(client->Prepare(base::Context::Background()).error(), errInvalidFrame());
  // The helper holds its answer past the client's deadline.
  auto gate = std::make_shared<helperdaemon::Gate>();
  // Scripted before the call so that the daemon already holds back its answer when the request
  // arrives. The gate is shared with the daemon and opened from the test once the client has given
  // up.
  script_->ScriptAction("prepare", {.How = {.HoldUntil = gate}});
  EXPECT_EQ(client->Prepare(withTimeout(1s)).error(), errInvalidFrame());  // the request itself must go out
  // The late answer to prepare is read in place of the install answer and fails the echo check.
  gate->Open();
  // Each action sets its own deadline on the connection, so the one that expired during prepare
  // does not carry over. This call fails on what it reads, not on time, and leaves the answer to
  // its own request in the stream.
  EXPECT_EQ(client->Install(withTimeout(20s)).error(), errInvalidFrame());
  // The next install reads the answer to the first one: a late answer that names the same action
  // passes, the client keeps no record of earlier failures.
  base::Result<ActionResponse> late = client->Install(withTimeout(20s));
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_EQ(late->Verb, "install");

  // The answer to the second install has not been read by the client at this point, since each
  // call after the timeout was one answer behind.
  ASSERT_FALSE(client->Close());
  ConnectionRecord r = finished();
  // No frame for the context without a deadline.
  ASSERT_EQ(r.Actions.size(), 3u);
  // The prepare that timed out is recorded like the others: the client gave up on the answer, not
  // on the request.
  EXPECT_EQ(r.Actions[0].Verb, "prepare");
  EXPECT_EQ(r.Actions[1].Verb, "install");
  EXPECT_EQ(r.Actions[2].Verb, "install");
}

TEST_F(ClientTest, HelperClosingTheConnection) {
  std::unique_ptr<Client> client = openClient();
  ASSERT_NE(client, nullptr);
  // The daemon ends the connection in place of an answer, so install has sent its request and
  // finds the end of the stream.
  script_->ScriptAction("install", {.How = {.Close = true}});
  EXPECT_EQ(client->Install(withTimeout(20s)).error(), errInvalidFrame());
  // The stream is gone: later actions fail too.
  EXPECT_EQ(client->Finalize(withTimeout(20s), "preserve").error(), errInvalidFrame());
}

TEST_F(ClientTest, CloseTwice) {
  std::unique_ptr<Client> client = openClient();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Close());
  // The first call gave up the connection, so this one has nothing to close and reports no error.
  EXPECT_FALSE(client->Close());
  // Fails on the missing connection even though the context has a deadline; the session, which
  // pointed to that connection, is gone as well.
  EXPECT_EQ(client->Prepare(withTimeout(20s)).error(), errInvalidFrame());
  EXPECT_TRUE(finished().Ended);
}

// A real socket whose deadline cannot be cleared.
class StuckDeadlineConn final : public base::Conn {
 public:
  explicit StuckDeadlineConn(std::unique_ptr<base::SocketConn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(char* buf, size_t len) override { return inner_->Read(buf, len); }
  base::Result<size_t> Write(const char* buf, size_t len) override { return inner_->Write(buf, len); }
  base::Error SetDeadline(std::optional<base::SteadyTime> d) override {
    // Refuses only the clearing of a deadline. Setting one still reaches the socket, so the open
    // exchange runs normally up to its last step and fails exactly there.
    if (!d) return stuck();
    return inner_->SetDeadline(d);
  }
  base::Error Close() override { return inner_->Close(); }
  // A static inside the function, so every call gives the same error and the test can look for it
  // within the joined one.
  static const base::Error& stuck() {
    static const base::Error err = base::NewError("deadline stuck");
    return err;
  }

 private:
  std::unique_ptr<base::SocketConn> inner_;
};

TEST_F(ClientTest, ProgressWhenTheWriteOrTheLastStepFails) {
  auto request = helperdaemon::OpenRequestFor(op_);
  ASSERT_TRUE(request.ok());
  const Reference reference = helperdaemon::ReferenceOf(op_);
  const std::vector<std::string_view> macos = {"macos"};

  // The helper has gone away: the open frame cannot be written.
  auto pair = base::SocketConnPair();
  ASSERT_TRUE(pair.ok());
  // With the other end closed before the open starts, the arguments are valid and the deadline can
  // be set, so the first step to fail is the write of the open frame.
  ASSERT_FALSE(pair->second->Close());
  std::unique_ptr<deadlineConnection> gone = std::move(pair->first);
  OpenClientOutcome out = OpenClientWithReadiness(withTimeout(20s), gone, reference, request->Nonce, *request,
                                                  *request, macos);
  EXPECT_EQ(out.err, errInvalidFrame());
  // Not delivered, yet ownership is possible: after a failed write the client cannot tell how much
  // of the frame got through.
  EXPECT_EQ(out.progress, (OpenClientProgress{false, true, false}));

  // The ready answer was read, but the deadline cannot be cleared: no client.
  auto dialed = base::DialUnix(withTimeout(20s), daemon_->path());
  ASSERT_TRUE(dialed.ok());
  helperdaemon::OperationFiles files = helperdaemon::OpenOperationFiles(op_);
  // The files go out before the socket is wrapped, because the wrapper offers only Read, Write,
  // SetDeadline and Close and has no means of its own to pass descriptors.
  ASSERT_FALSE(helperprotocol::SendArtifactFiles(dialed->get(), files.Artifacts));
  ASSERT_FALSE(helperprotocol::SendSourceFiles(dialed->get(), files.Sources));
  std::unique_ptr<deadlineConnection> conn = std::make_unique<StuckDeadlineConn>(std::move(*dialed));
  // The assignment replaces the whole outcome, so the flags of the first half do not linger in the
  // checks below.
  out = OpenClientWithReadiness(withTimeout(20s), conn, reference, request->Nonce, *request, *request, macos);
  EXPECT_TRUE(base::Is(out.err, errInvalidFrame()));
  EXPECT_TRUE(base::Is(out.err, StuckDeadlineConn::stuck()));
  EXPECT_EQ(out.client, nullptr);
  // Ready means that the ready answer was read, not that a client exists. A caller who sees all
  // three flags must still look at the error.
  EXPECT_EQ(out.progress, (OpenClientProgress{true, true, true}));
  // The client takes over the connection only after the deadline is cleared, so here it is still
  // the caller's to close.
  EXPECT_NE(conn, nullptr);
}

}  // namespace
}  // namespace helperwire
