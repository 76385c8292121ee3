/*
 * Exercises the health exchange in three layers: rules that need no socket, line framing over a
 * connected socket pair, and the wait in Await over a real Unix endpoint. Where messages are
 * exchanged with that endpoint, a thread plays the application and talks to address_ while the
 * test thread blocks in Await, then answers the returned acknowledgement through Respond. The
 * thread lives in the same process as the coordinator, so the expected process is this one and a
 * foreign pid has to come from a forked child. One Await uses the endpoint up: its directory is
 * gone after an acknowledgement, a deadline, a cancel or an error. Respond must run before joining
 * a thread that is still reading the answer, or the join waits for a reply nobody sends.
 */
#include "health/exchange.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/socket.h"
#include "health/test_util.h"
#include "process/process.h"
#include "appupdate/healthclient.h"
#include "protocol/protocol.h"
#include "testio/wait_started.h"

namespace health {
namespace {

using namespace std::chrono_literals;
using testutil::RandomDigest;

// An arbitrary fixed instant. The deadline rule takes the current time as an argument, so its
// cases can be exact and never read a clock.
const base::SteadyTime kStart = base::SteadyTime() + 1000s;

// ---- Pure rules ----

TEST(HealthExchangeRulesTest, AbsoluteTimeoutIsFourTimesTheIdleTimeoutUpTo900Seconds) {
  // 225s is the last idle timeout whose product fits, 4 * 225 = 900; one second less gives 896,
  // and 300s or 24h are cut to 900. Zero stays zero.
  struct Case {
    base::Duration idle;
    base::Duration absolute;
  } cases[] = {
      {10s, 40s}, {300s, 900s}, {225s, 900s}, {224s, 896s}, {1ms, 4ms}, {24h, 900s}, {0s, 0s},
  };
  for (const auto& c : cases) {
    // Traced in milliseconds because whole seconds would label the 1ms case 0, the same as the 0s
    // case.
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.idle).count());
    EXPECT_EQ(AbsoluteTimeout(c.idle), c.absolute);
  }
}

// A higher sequence moves the deadline to now plus the idle timeout, but not past the ceiling.
// With 10s idle, a first report at 5s gives 15s; one at 35s would give 45s and is cut to the
// ceiling at 40s.
TEST(HealthExchangeRulesTest, ProgressMovesTheDeadlineOnlyForAHigherSequence) {
  const base::SteadyTime current = kStart + 10s;
  const base::SteadyTime absolute = kStart + 40s;
  struct Case {
    const char* name;
    base::SteadyTime now;
    int64_t last;
    int64_t sequence;
    base::SteadyTime deadline;
    int64_t new_last;
    // Being accepted and extending the wait are separate results. Repeating sequence 3 is accepted
    // but leaves the deadline at 10s, so a stuck application cannot keep the wait alive by
    // resending; falling back to 2 is refused and the last sequence stays 3.
    bool accepted;
  } cases[] = {
      {"first report", kStart + 5s, 0, 3, kStart + 15s, 3, true},
      {"going backwards", kStart + 6s, 3, 2, current, 3, false},
      {"the same again", kStart + 7s, 3, 3, current, 3, true},
      {"higher, capped by the ceiling", kStart + 35s, 3, 4, absolute, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progressDeadline got = refreshProgressDeadline(current, absolute, c.now, 10s, c.last, c.sequence);
    EXPECT_EQ(got.Deadline, c.deadline);
    EXPECT_EQ(got.LastSequence, c.new_last);
    EXPECT_EQ(got.Accepted, c.accepted);
  }
}

TEST(HealthExchangeRulesTest, ClassifiesHowTheWaitEnded) {
  static const base::Error fallback = base::NewError("accept failed");
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A negative timeout gives a context that has already expired, so nothing has to sleep.
  base::Context expired = base::WithTimeout(base::Context::Background(), -1s);
  base::Context live = base::WithTimeout(base::Context::Background(), 1h);

  // Both contexts have ended here. The caller's cancellation takes precedence and must not look
  // like a missed deadline.
  base::Error err = classifyAwaitContextError(cancelled, expired, fallback);
  EXPECT_TRUE(base::Is(err, base::ErrCancelled()));
  EXPECT_FALSE(base::Is(err, ErrAcknowledgementDeadlineExceeded()));

  err = classifyAwaitContextError(base::Context::Background(), expired, fallback);
  EXPECT_TRUE(base::Is(err, ErrAcknowledgementDeadlineExceeded()));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded()));
  // The result joins two errors, one per line, so callers can match either the health error or the
  // general deadline error.
  EXPECT_EQ(err.Message(), "health acknowledgement deadline exceeded\ncontext deadline exceeded");

  // When neither context has ended, the failure has another cause and the original error comes
  // back unchanged.
  EXPECT_EQ(classifyAwaitContextError(base::Context::Background(), live, fallback), fallback);
}

// A consistent expectation, peer and messages; cases spoil one thing each.
struct Binding {
  // The request digest is filled with 'd' and the nonce with 'a', so mixing the two up is noticed,
  // and the cases can spoil one character by writing 'e' or 'b'.
  Expectation expected{"0123abcd-0123-4abc-8def-0123456789ab",
                       std::string(64, 'd'),
                       std::string(64, 'a'),
                       "2.0.0",
                       {4242, "linux:100:000001"},
                       {"posix", 1000u, ""}};
  // What was found out about the other end of the connection, kept apart from what the message
  // claims about its sender. Both are checked, so cases can spoil either one.
  PeerIdentity peer{{4242, "linux:100:000001"}, {"posix", 1000u, ""}};

  protocol::HealthAcknowledgement Ack() const {
    return {protocol::Version, expected.OperationID, expected.HealthNonce, expected.RunningVersion, expected.Process};
  }
  // Unlike the acknowledgement, a progress report also carries the request digest, which is why
  // only its cases spoil that field.
  protocol::HealthProgress Progress(int64_t sequence) const {
    return {protocol::Version,     std::string(protocol::HealthProgressKindProgress),
            expected.OperationID,  expected.RequestDigest,
            expected.HealthNonce,  expected.RunningVersion,
            expected.Process,      sequence};
  }
};

TEST(HealthExchangeRulesTest, VerifiesAnAcknowledgementInOrder) {
  struct Case {
    const char* name;
    // Takes references to the inputs of Verify that cases may change: the binding for the peer,
    // the message, and the consumed flag.
    std::function<void(Binding&, protocol::HealthAcknowledgement&, bool&)> spoil;
    // The reason Verify is expected to return. The matching case has none, and neither has the one
    // that changes the start identity inside the message: that field is not compared, while the
    // peer's start identity is.
    std::string_view rejection;
  } cases[] = {
      {"matching", [](Binding&, protocol::HealthAcknowledgement&, bool&) {}, ""},
      {"the sender's own start identity is not compared",
       [](Binding&, protocol::HealthAcknowledgement& a, bool&) { a.Process.StartIdentity = "linux:7:000000"; }, ""},
      {"consumed", [](Binding&, protocol::HealthAcknowledgement&, bool& consumed) { consumed = true; }, RejectionReplay},
      {"invalid", [](Binding&, protocol::HealthAcknowledgement& a, bool&) { a.SchemaVersion = 2; }, RejectionInvalid},
      {"operation",
       [](Binding&, protocol::HealthAcknowledgement& a, bool&) { a.OperationID = "0123abcd-0123-4abc-8def-0123456789ac"; },
       RejectionOperation},
      {"nonce wrong in its last byte",
       [](Binding&, protocol::HealthAcknowledgement& a, bool&) { a.HealthNonce.back() = 'b'; }, RejectionNonce},
      {"version", [](Binding&, protocol::HealthAcknowledgement& a, bool&) { a.RunningVersion = "2.0.1"; },
       RejectionVersion},
      {"pid in the message", [](Binding&, protocol::HealthAcknowledgement& a, bool&) { a.Process.PID = 4243; },
       RejectionProcess},
      {"pid of the peer", [](Binding& b, protocol::HealthAcknowledgement&, bool&) { b.peer.Process.PID = 4243; },
       RejectionProcess},
      {"start identity of the peer (pid reused)",
       [](Binding& b, protocol::HealthAcknowledgement&, bool&) { b.peer.Process.StartIdentity = "linux:200:000001"; },
       RejectionProcess},
      {"user of the peer", [](Binding& b, protocol::HealthAcknowledgement&, bool&) { b.peer.Principal.UID = 1001u; },
       RejectionPrincipal},
      {"operation wins over nonce",
       [](Binding&, protocol::HealthAcknowledgement& a, bool&) {
         // Two fields are wrong at once, which pins the order of the checks: the operation is
         // compared before the nonce, so its reason is the one reported.
         a.OperationID = "0123abcd-0123-4abc-8def-0123456789ac";
         a.HealthNonce.back() = 'b';
       },
       RejectionOperation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, since spoil may change the expectation or the peer and that must
    // not leak into the next one.
    Binding b;
    protocol::HealthAcknowledgement ack = b.Ack();
    bool consumed = false;
    c.spoil(b, ack, consumed);
    EXPECT_EQ(Verify(b.expected, b.peer, ack, consumed), c.rejection);
  }
}

// A wrong kind or a sequence of 0 makes the report invalid. A wrong request digest is reported as
// an operation mismatch and has no reason of its own.
TEST(HealthExchangeRulesTest, VerifiesAProgressReport) {
  struct Case {
    const char* name;
    std::function<void(protocol::HealthProgress&)> spoil;
    std::string_view rejection;
  } cases[] = {
      {"matching", [](protocol::HealthProgress&) {}, ""},
      {"sequence 0", [](protocol::HealthProgress& p) { p.Sequence = 0; }, RejectionInvalid},
      {"kind", [](protocol::HealthProgress& p) { p.Kind = "ACCEPTED"; }, RejectionInvalid},
      {"request digest", [](protocol::HealthProgress& p) { p.RequestDigest.back() = 'e'; }, RejectionOperation},
      {"nonce", [](protocol::HealthProgress& p) { p.HealthNonce.front() = 'b'; }, RejectionNonce},
      {"pid", [](protocol::HealthProgress& p) { p.Process.PID = 1; }, RejectionProcess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b;
    // Sequence 1 is valid where 0 is not, so the unspoiled report passes.
    protocol::HealthProgress progress = b.Progress(1);
    c.spoil(progress);
    EXPECT_EQ(VerifyProgress(b.expected, b.peer, progress), c.rejection);
  }
}

// Not plain equality: several cases hold identical values on both sides and still differ. A posix
// principal needs a uid and no sid, a windows principal needs a sid and no uid, and an unknown
// kind matches nothing, not even itself.
TEST(HealthExchangeRulesTest, ComparesPrincipalsByKind) {
  struct Case {
    const char* name;
    protocol::SourcePrincipal a;
    protocol::SourcePrincipal b;
    bool same;
  } cases[] = {
      {"posix", {"posix", 501u, ""}, {"posix", 501u, ""}, true},
      {"posix, other uid", {"posix", 501u, ""}, {"posix", 502u, ""}, false},
      {"posix without uids", {"posix", std::nullopt, ""}, {"posix", std::nullopt, ""}, false},
      {"posix with a sid", {"posix", 501u, "S-1-5"}, {"posix", 501u, "S-1-5"}, false},
      {"windows", {"windows", std::nullopt, "S-1-5-21"}, {"windows", std::nullopt, "S-1-5-21"}, true},
      {"windows, empty sids", {"windows", std::nullopt, ""}, {"windows", std::nullopt, ""}, false},
      {"windows with a uid", {"windows", 1u, "S-1-5-21"}, {"windows", 1u, "S-1-5-21"}, false},
      {"kinds differ", {"posix", 501u, ""}, {"windows", std::nullopt, "S-1-5-21"}, false},
      {"unknown kind", {"plan9", 501u, ""}, {"plan9", 501u, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(samePrincipal(c.a, c.b), c.same);
  }
}

// ---- Framing over a real socket pair ----

TEST(HealthExchangeFramingTest, ReadsOneBoundedLine) {
  struct Case {
    const char* name;
    std::string sent;
    // When false, the writer stays open, so readFrame has to decide from the bytes alone. For 5000
    // bytes without a newline it must give up once the limit is passed and not wait for more.
    bool close_after;
    std::optional<std::string> frame;  // nullopt: errFrameBoundary
  } cases[] = {
      {"a line", "{}\n", false, "{}"},
      {"what follows the newline is ignored", "{}\nmore", false, "{}"},
      {"exactly the limit", std::string(4096, 'x') + "\n", false, std::string(4096, 'x')},
      {"one byte over", std::string(4097, 'x') + "\n", false, std::nullopt},
      {"no newline within the buffer", std::string(5000, 'x'), false, std::nullopt},
      {"empty line", "\n", false, std::nullopt},
      {"the stream ends first", "{}", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = base::SocketConnPair();
    ASSERT_TRUE(pair.ok());
    auto& [reader, writer] = *pair;
    // Deadlines on both ends turn a blocked read or write into a failure instead of a hang.
    ASSERT_TRUE(writer->SetDeadline(std::chrono::steady_clock::now() + 10s).ok());
    ASSERT_TRUE(reader->SetDeadline(std::chrono::steady_clock::now() + 10s).ok());
    // One write may take only part of the data. The whole input goes out before reading starts, on
    // the same thread, so it has to fit in the socket's buffers; the longest case is 5000 bytes.
    size_t done = 0;
    while (done < c.sent.size()) {
      auto n = writer->Write(c.sent.data() + done, c.sent.size() - done);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      done += *n;
    }
    if (c.close_after) {
      ASSERT_FALSE(writer->Close());
    }
    // The limit counts the content without its newline: 4096 characters plus the newline, 4097
    // bytes on the wire, is still a valid frame.
    auto frame = readFrame(*reader, 4096);
    if (c.frame) {
      ASSERT_TRUE(frame.ok()) << frame.error().Message();
      EXPECT_EQ(*frame, *c.frame);
    } else {
      ASSERT_FALSE(frame.ok());
      EXPECT_TRUE(base::Is(frame.error(), errFrameBoundary()));
    }
  }
}

TEST(HealthExchangeFramingTest, WritesOneBoundedLine) {
  struct Case {
    const char* name;
    std::string encoding;
    bool ok;
  } cases[] = {
      {"a document", R"({"schemaVersion":1,"status":"ACCEPTED"})", true},
      {"exactly the limit", std::string(1024, 'x'), true},
      {"over the limit", std::string(1025, 'x'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = base::SocketConnPair();
    ASSERT_TRUE(pair.ok());
    auto& [reader, writer] = *pair;
    base::Error err = writeFrame(*writer, c.encoding, 1024);
    // Closing ends the stream for the read loop below, while bytes already written can still be
    // read.
    ASSERT_FALSE(writer->Close());
    std::string got;
    char buf[512];
    for (;;) {
      auto n = reader->Read(buf, sizeof(buf));
      // The end of the stream arrives as an error from Read, which is the loop's one way out.
      if (!n.ok()) break;
      got.append(buf, *n);
    }
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(got, c.encoding + "\n");
    } else {
      EXPECT_TRUE(base::Is(err, errFrameBoundary()));
      // A refused frame leaves nothing on the wire, so the reader never sees a truncated document.
      EXPECT_EQ(got, "");
    }
  }
}

// ---- The wait, over a real endpoint ----

// Sends bytes from a forked child process and reports through its exit status whether the answer
// was `want` (0), something else (1) or the connection failed (2). Without bytes the child exits
// right after connecting. Only async-signal-safe calls run in the child.
int sendFromChild(const std::string& address, const std::string& bytes, const std::string& want) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  // The child leaves through _exit on each path, so exit handlers and buffered output inherited
  // from the parent do not run a second time.
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The address must be shorter than sun_path; the zeroed structure then supplies the
    // terminating null.
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) _exit(2);
    if (bytes.empty()) _exit(0);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(2);
    char buf[256];
    size_t got = 0;
    // Reads until the other side closes, so extra bytes after the expected answer count as a
    // mismatch. A full buffer ends the loop as well.
    for (;;) {
      ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof(buf)) break;
    }
    // The length is compared first, so memcmp does not read past the end of want.
    _exit(got == want.size() && std::memcmp(buf, want.data(), got) == 0 ? 0 : 1);
  }
  int status = 0;
  // -1 marks a failed fork or an abnormal end and stays apart from the child's own codes 0 to 2.
  // Waiting also reaps the child, so its pid no longer exists once this function returns.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Gives each test its own endpoint and an expectation that names the test process itself as the
// application, so a client thread in this process passes the process check.
class HealthExchangeTest : public testutil::UnprivilegedTest {
 protected:
  void SetUp() override {
    UnprivilegedTest::SetUp();
    digest_ = RandomDigest();
    auto endpoint = NewRestartEndpoint(Me(), digest_);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
    endpoint_ = std::move(endpoint).value();
    address_ = endpoint_->Address();
    auto me = process::Capture(::getpid());
    ASSERT_TRUE(me.ok());
    std::string nonce = RandomDigest();
    // The digest is the one the endpoint was created with; the nonce is drawn separately, so the
    // two differ.
    expected_ = Expectation{"0123abcd-0123-4abc-8def-0123456789ab", digest_, nonce, "2.0.0", *me, Me()};
  }

  void TearDown() override {
    // The pointer is null if SetUp stopped early. After an Await the endpoint has already been
    // taken down, so the result of closing it again is dropped.
    if (endpoint_) (void)endpoint_->Close();
    UnprivilegedTest::TearDown();
  }

  protocol::HealthAcknowledgement Ack() const {
    return {protocol::Version, expected_.OperationID, expected_.HealthNonce, expected_.RunningVersion,
            expected_.Process};
  }
  protocol::HealthProgress Progress(int64_t sequence) const {
    return {protocol::Version,     std::string(protocol::HealthProgressKindProgress),
            expected_.OperationID, expected_.RequestDigest,
            expected_.HealthNonce, expected_.RunningVersion,
            expected_.Process,     sequence};
  }
  // The encoded acknowledgement padded with blanks to exactly `size` bytes.
  std::string PaddedAck(size_t size) const {
    std::string doc = protocol::EncodeHealthAcknowledgement(Ack());
    // The blanks go right after the opening brace, where JSON ignores them, so the document keeps
    // its meaning. A 300 byte document padded to 4096 gets 3796 blanks. The size must not be below
    // the document's own length, or the unsigned subtraction wraps.
    doc.insert(1, size - doc.size(), ' ');
    return doc;
  }

  // Each call starts a new 30 second limit, so a client that never gets an answer fails instead of
  // hanging the test.
  static base::Context ClientContext() { return base::WithTimeout(base::Context::Background(), 30s); }

  // The directory that holds the socket stands for the endpoint: once it is gone, the wait has
  // cleaned up.
  bool DirectoryExists() const {
    struct stat st;
    return ::lstat(base::DirName(address_).c_str(), &st) == 0;
  }

  std::string digest_;
  std::string address_;
  // Shared because Await is given the endpoint while the fixture keeps its own reference for
  // TearDown.
  std::shared_ptr<Endpoint> endpoint_;
  Expectation expected_;
};

TEST_F(HealthExchangeTest, ProgressThenAHeldAcknowledgementAnsweredOnce) {
  // Await blocks the test thread, so the application's side has to run on a thread of its own.
  std::thread app([&] {
    struct Step {
      // 3 sets the mark, 2 falls below it and is refused, and a second 3 is accepted as a repeat,
      // which also shows that the refusal did not lower the mark.
      int64_t sequence;
      std::string_view status;
    } steps[] = {{3, "PROGRESS"}, {2, "REJECTED"}, {3, "PROGRESS"}};
    for (const auto& s : steps) {
      SCOPED_TRACE(s.sequence);
      auto r = appupdate::SendHealthProgress(ClientContext(), address_, Progress(s.sequence));
      // A failed ASSERT in here leaves this lambda, not the test; the test thread carries on in
      // Await.
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Status, s.status);
    }
    auto client = appupdate::HealthClient::Connect(ClientContext(), address_);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_FALSE(client->SendFrame(protocol::EncodeHealthAcknowledgement(Ack())));
    auto r = client->ReadResponse();  // held until the coordinator answers
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, "ACCEPTED");
    // After the one answer the connection holds nothing more, so a second read reports that there
    // is no response.
    auto again = client->ReadResponse();
    EXPECT_TRUE(base::Is(again.error(), appupdate::ErrNoHealthResponse()));
  });

  auto pending = Await(base::Context::Background(), endpoint_, 30s, expected_);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_EQ(pending->Acknowledgement, Ack());

  // The endpoint is gone: nobody else can connect any more.
  EXPECT_FALSE(DirectoryExists());
  EXPECT_FALSE(base::DialUnix(ClientContext(), address_).ok());

  base::Context ctx = ClientContext();
  // PROGRESS is not a final answer. It is refused without using up the single response, as the
  // accepted answer on the next line shows.
  EXPECT_TRUE(base::Is(pending->Respond(ctx, "PROGRESS"), errInvalidTransport()));
  EXPECT_FALSE(pending->Respond(ctx, "ACCEPTED"));
  EXPECT_TRUE(base::Is(pending->Respond(ctx, "ACCEPTED"), errResponseConsumed()));
  EXPECT_TRUE(base::Is(pending->Respond(ctx, "REJECTED"), errResponseConsumed()));
  // Joined after Respond, because the thread is blocked in ReadResponse until the answer is
  // written.
  app.join();
}

TEST_F(HealthExchangeTest, BadFramesAreRefusedAndTheWaitGoesOn) {
  // The exact bytes of the refusal, needed because the forked child compares raw output and does
  // not parse it.
  const std::string rejected = "{\"schemaVersion\":1,\"status\":\"REJECTED\"}\n";
  // Starts from the valid acknowledgement and spoils a copy, so each refusal has a single cause.
  auto ack_with = [&](auto spoil) {
    protocol::HealthAcknowledgement a = Ack();
    spoil(a);
    return protocol::EncodeHealthAcknowledgement(a) + "\n";
  };
  auto progress_with = [&](auto spoil) {
    protocol::HealthProgress p = Progress(1);
    spoil(p);
    return protocol::EncodeHealthProgress(p) + "\n";
  };
  // The cases fall in two groups. Input that is not a proper frame (empty, unterminated or too
  // long) gets no answer; a frame that was read whole but fails parsing or verification is
  // answered REJECTED. Neither ends the wait.
  struct Case {
    const char* name;
    std::string bytes;
    bool close_write;       // end the stream after the bytes
    bool from_child;        // sent by another process of the same user
    bool answered;          // REJECTED, or no answer at all
  } cases[] = {
      {"not JSON", "hello\n", false, false, true},
      {"neither acknowledgement nor progress", "{\"schemaVersion\":1}\n", false, false, true},
      {"empty line", "\n", false, false, false},
      {"unterminated", protocol::EncodeHealthAcknowledgement(Ack()), true, false, false},
      {"4097 bytes", PaddedAck(4097) + "\n", false, false, false},
      {"nonce wrong in its last byte",
       ack_with([](protocol::HealthAcknowledgement& a) { a.HealthNonce.back() = a.HealthNonce.back() == '0' ? '1' : '0'; }),
       false, false, true},
      {"wrong operation",
       ack_with([](protocol::HealthAcknowledgement& a) { a.OperationID = "ffffffff-0123-4abc-8def-0123456789ab"; }), false,
       false, true},
      {"wrong version", ack_with([](protocol::HealthAcknowledgement& a) { a.RunningVersion = "1.9.9"; }), false, false,
       true},
      {"another pid in the message", ack_with([](protocol::HealthAcknowledgement& a) { a.Process.PID += 1; }), false,
       false, true},
      {"progress for another request", progress_with([](protocol::HealthProgress& p) { p.RequestDigest = RandomDigest(); }),
       false, false, true},
      {"progress with sequence 0", progress_with([](protocol::HealthProgress& p) { p.Sequence = 0; }), false, false,
       true},
      {"the right acknowledgement from another process",
       protocol::EncodeHealthAcknowledgement(Ack()) + "\n", false, true, true},
  };

  std::thread app([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.from_child) {
        // The bytes are a correct acknowledgement, and the same message from this process would be
        // accepted. What gives the child away is the pid of the connecting process.
        EXPECT_EQ(sendFromChild(address_, c.bytes, rejected), 0);
        continue;
      }
      auto client = appupdate::HealthClient::Connect(ClientContext(), address_);
      ASSERT_TRUE(client.ok()) << client.error().Message();
      ASSERT_FALSE(client->Send(c.bytes));
      if (c.close_write) {
        // Closes the sending half only, so the stream ends without a newline while the client can
        // still look for an answer.
        ASSERT_FALSE(client->CloseWrite());
      }
      auto r = client->ReadResponse();
      if (c.answered) {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->Status, "REJECTED");
      } else {
        EXPECT_TRUE(base::Is(r.error(), appupdate::ErrNoHealthResponse())) << r.error().Message();
      }
    }
    // A frame of exactly the limit is read whole.
    auto client = appupdate::HealthClient::Connect(ClientContext(), address_);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    // SendFrame is given the document without its newline, while the byte strings for Send above
    // bring their own.
    ASSERT_FALSE(client->SendFrame(PaddedAck(4096)));
    auto r = client->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, "REJECTED");  // answered below
  });

  auto pending = Await(base::Context::Background(), endpoint_, 30s, expected_);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_EQ(pending->Acknowledgement, Ack());
  // The coordinator may turn down an acknowledgement that passed verification. Respond itself
  // succeeds, and the client sees REJECTED.
  EXPECT_FALSE(pending->Respond(ClientContext(), "REJECTED"));
  app.join();
}

// Rising progress keeps the wait going past the idle timeout, and an acknowledgement that comes
// after the idle timeout, inside an extension, is accepted.
TEST_F(HealthExchangeTest, AnAcknowledgementInsideAProgressExtensionIsAccepted) {
  // With 1s idle the absolute limit is 4s, which leaves ample room for an acknowledgement at about
  // 1.2s.
  const auto idle = 1s;
  const auto started = std::chrono::steady_clock::now();
  std::thread app([&] {
    int64_t sequence = 0;
    // Reports go out about every 100ms until 1.2s, past the first deadline at 1s. The wait is
    // still open then because each report moved the deadline to about a second after itself.
    while (std::chrono::steady_clock::now() < started + idle + 200ms) {
      // The sequence has to rise each time, since a repeated number would be answered but would
      // not extend the wait.
      auto r = appupdate::SendHealthProgress(ClientContext(), address_, Progress(++sequence));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_EQ(r->Status, "PROGRESS");
      (void)base::Context::Background().Sleep(100ms);  // pacing, not synchronisation
    }
    auto r = appupdate::SendHealthAcknowledgement(ClientContext(), address_, Ack());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, "ACCEPTED");
  });
  auto pending = Await(base::Context::Background(), endpoint_, idle, expected_);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  // Guards the premise: had the acknowledgement come in before the idle timeout, the test would
  // say nothing about extensions.
  EXPECT_GE(std::chrono::steady_clock::now(), started + idle);
  EXPECT_FALSE(pending->Respond(ClientContext(), "ACCEPTED"));
  app.join();
}

// However long progress keeps rising, the absolute deadline ends the wait.
TEST_F(HealthExchangeTest, RisingProgressStillEndsAtTheAbsoluteDeadline) {
  const auto idle = 1s;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::atomic<int> extended_past_idle{0};
  std::thread app([&] {
    int64_t sequence = 0;
    while (!done) {
      auto r = appupdate::SendHealthProgress(ClientContext(), address_, Progress(++sequence));
      if (!r.ok()) break;  // the endpoint is gone
      // Counts reports accepted after the first idle deadline, which proves that the wait was
      // really being extended before the ceiling ended it.
      if (r->Status == "PROGRESS" && std::chrono::steady_clock::now() > started + idle) ++extended_past_idle;
      (void)base::Context::Background().Sleep(100ms);  // pacing, not synchronisation
    }
  });
  auto pending = Await(base::Context::Background(), endpoint_, idle, expected_);
  const auto ended = std::chrono::steady_clock::now();
  // Set before the join, since the sending loop checks it to stop.
  done = true;
  app.join();
  ASSERT_FALSE(pending.ok());
  EXPECT_TRUE(base::Is(pending.error(), ErrAcknowledgementDeadlineExceeded())) << pending.error().Message();
  EXPECT_GT(extended_past_idle.load(), 0);
  // The ceiling is 4 * 1s. The start was taken before Await was called, so the wait's own limit
  // cannot fall earlier than this bound.
  EXPECT_GE(ended, started + AbsoluteTimeout(idle));
}

// An answer whose write fails (the application has gone) is still the one answer.
TEST_F(HealthExchangeTest, AFailedAnswerIsStillTheOneAnswer) {
  std::thread app([&] {
    auto client = appupdate::HealthClient::Connect(ClientContext(), address_);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_FALSE(client->SendFrame(protocol::EncodeHealthAcknowledgement(Ack())));
    ASSERT_FALSE(client->Close());
  });
  auto pending = Await(base::Context::Background(), endpoint_, 30s, expected_);
  // Joined before answering, so the client has certainly closed its end and the write below has
  // nobody to reach.
  app.join();
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  base::Error first = pending->Respond(ClientContext(), "ACCEPTED");
  EXPECT_TRUE(first);
  // The first failure comes from the write, not from the one-answer rule; the later calls then
  // find the answer spent, so a failed write cannot be retried or changed to REJECTED.
  EXPECT_FALSE(base::Is(first, errResponseConsumed()));
  EXPECT_TRUE(base::Is(pending->Respond(ClientContext(), "ACCEPTED"), errResponseConsumed()));
  EXPECT_TRUE(base::Is(pending->Respond(ClientContext(), "REJECTED"), errResponseConsumed()));
}

TEST_F(HealthExchangeTest, TheIdleDeadlineEndsTheWait) {
  // Nobody connects, so the idle deadline at 200ms comes well before the absolute one at 800ms.
  const auto idle = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto pending = Await(base::Context::Background(), endpoint_, idle, expected_);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(pending.ok());
  EXPECT_TRUE(base::Is(pending.error(), ErrAcknowledgementDeadlineExceeded())) << pending.error().Message();
  EXPECT_FALSE(DirectoryExists());
  // Not before its deadline, and promptly after it (loosely: this machine is shared).
  EXPECT_GE(elapsed, idle);
  EXPECT_LT(elapsed, 30s);
}

TEST_F(HealthExchangeTest, TheCallersContextEndsTheWaitWithItsOwnError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testio::WaitStarted waiting;
  // A structured binding cannot be captured by name in C++17, so cancel is copied through an
  // initialiser.
  std::thread canceller([&waiting, cancel = cancel] {
    EXPECT_TRUE(waiting.Await());
    cancel();
  });
  auto pending = Await(ctx, endpoint_, 30s, expected_);
  canceller.join();
  ASSERT_FALSE(pending.ok());
  // The 30s idle timeout is far off, so the cancel is what ends the wait, and it must not be
  // reported as a missed acknowledgement.
  EXPECT_TRUE(base::Is(pending.error(), base::ErrCancelled()));
  EXPECT_FALSE(base::Is(pending.error(), ErrAcknowledgementDeadlineExceeded()));
  EXPECT_FALSE(DirectoryExists());
}

TEST_F(HealthExchangeTest, APeerThatCannotBeIdentifiedEndsTheWait) {
  // Connects and exits before the wait looks at it.
  EXPECT_EQ(sendFromChild(address_, "", ""), 0);
  // The connection is still queued on the endpoint although the process behind it has exited and
  // been reaped, so its identity can no longer be captured. Unlike a bad frame, this ends the wait
  // with an error.
  auto pending = Await(base::Context::Background(), endpoint_, 30s, expected_);
  ASSERT_FALSE(pending.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(pending.error().Message().rfind("capture Unix health peer: ", 0), 0u) << pending.error().Message();
  EXPECT_TRUE(base::Is(pending.error(), process::ErrNotFound()));
  EXPECT_FALSE(DirectoryExists());
}

TEST_F(HealthExchangeTest, RefusesInvalidArgumentsAndStillConsumesTheEndpoint) {
  auto none = Await(base::Context::Background(), nullptr, 30s, expected_);
  EXPECT_TRUE(base::Is(none.error(), errInvalidTransport()));
  // An idle timeout of zero is refused as an argument, yet the endpoint is taken down all the
  // same, so a caller needs a new one to try again.
  auto zero = Await(base::Context::Background(), endpoint_, 0s, expected_);
  EXPECT_TRUE(base::Is(zero.error(), errInvalidTransport()));
  EXPECT_FALSE(DirectoryExists());
}

TEST_F(HealthExchangeTest, ConcurrentAnswersProduceExactlyOne) {
  // Written by the application thread and read after its join, so it needs no lock.
  std::string status;
  std::thread app([&] {
    auto r = appupdate::SendHealthAcknowledgement(ClientContext(), address_, Ack());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    status = r->Status;
  });
  auto pending = Await(base::Context::Background(), endpoint_, 30s, expected_);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();

  std::atomic<int> answered{0};
  std::atomic<int> consumed{0};
  // Any other error raises neither counter, so the totals of one and one below account for both
  // calls.
  auto answer = [&](std::string_view s) {
    base::Error err = pending->Respond(ClientContext(), s);
    if (!err) {
      ++answered;
    } else if (base::Is(err, errResponseConsumed())) {
      ++consumed;
    }
  };
  std::thread accept_answer(answer, "ACCEPTED");
  std::thread reject_answer(answer, "REJECTED");
  accept_answer.join();
  reject_answer.join();
  app.join();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(consumed.load(), 1);
  // Which thread wins is left open; what matters is that the client receives one of the two
  // answers.
  EXPECT_TRUE(status == "ACCEPTED" || status == "REJECTED") << status;
}

}  // namespace
}  // namespace health
