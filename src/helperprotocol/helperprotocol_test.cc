/*
 * Runs the sending side against real sockets and checks what arrives, or that nothing does. The
 * descriptor tests send from one end of a socket pair and read the other with helperserver's
 * receive code, comparing files by identity because passed descriptors get new numbers. The probe
 * tests write prepared answers before reading them, so one thread is enough, and then repeat the
 * exchange with a running daemon. The last test builds open requests from a prepared operation and
 * changes one input at a time.
 */
#include "helperprotocol/helperprotocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <thread>

#include "base/socket.h"
#include "helperdaemon/daemon.h"
#include "helperdaemon/script.h"
#include "helperserver/transport.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"

namespace helperprotocol {
namespace {

using base::Is;

// Two connected ends: near is handed to the function under test, far plays the peer.
struct Pair {
  Pair() {
    auto conns = base::SocketConnPair();
    EXPECT_TRUE(conns.ok());
    near = std::move(conns->first);
    far = std::move(conns->second);
  }
  std::unique_ptr<base::SocketConn> near, far;
};

base::UniqueFd openFile(const char* path) { return base::UniqueFd(::open(path, O_RDONLY | O_CLOEXEC)); }

// A failed lookup gives a default identity. Two of those could compare equal, but the test has
// already been marked as failed by then.
helperserver::FileIdentity identity(int fd) {
  auto id = helperserver::IdentityOf(fd);
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : helperserver::FileIdentity{};
}

// Nothing is waiting to be read on fd.
bool nothingSent(int fd) {
  char b;
  // MSG_DONTWAIT keeps an empty socket from blocking. EAGAIN means open and empty; on a stream
  // whose peer has closed, recv returns 0 and the answer is false.
  return ::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// An executable, a device, a regular file and a directory: four different files, so a swapped pair
// shows up as a wrong identity.
ArtifactFiles artifacts() {
  ArtifactFiles f;
  f.TargetManifest = openFile("/proc/self/exe");
  f.Target = openFile("/dev/null");
  f.RollbackManifest = openFile("/etc/passwd");
  f.Rollback = openFile("/");
  return f;
}

TEST(DescriptorPassingTest, ReceiverGetsTheSameFilesInOrder) {
  Pair p;
  ArtifactFiles files = artifacts();
  ASSERT_FALSE(SendArtifactFiles(p.near.get(), files));
  SourceFiles sources;
  sources.Coordinator = openFile("/proc/self/exe");
  sources.Request = openFile("/etc/hostname");
  ASSERT_FALSE(SendSourceFiles(p.near.get(), sources));

  // Both messages are already queued here, so this also checks that one receive takes one data
  // byte with its own descriptors and leaves the second message whole.
  auto first = helperserver::ReceiveMessageByte(base::Context::Background(), p.far->Fd());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Byte, artifactMessageByte);
  EXPECT_FALSE(first->Truncated);
  ASSERT_EQ(first->Files.size(), 4u);
  const int sent[] = {files.TargetManifest.get(), files.Target.get(), files.RollbackManifest.get(),
                      files.Rollback.get()};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(first->Files[i].get(), sent[i]);  // a duplicate, not the sender's number
    EXPECT_EQ(identity(first->Files[i].get()), identity(sent[i]));
  }

  auto second = helperserver::ReceiveMessageByte(base::Context::Background(), p.far->Fd());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Byte, sourceMessageByte);
  ASSERT_EQ(second->Files.size(), 2u);
  EXPECT_EQ(identity(second->Files[0].get()), identity(sources.Coordinator.get()));
  EXPECT_EQ(identity(second->Files[1].get()), identity(sources.Request.get()));
  // The sender's copies stay open.
  EXPECT_TRUE(identity(files.Target.get()).Inode != 0);
}

TEST(DescriptorPassingTest, MissingFileSendsNothing) {
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(missing);
    // A new pair for each round, so that nothingSent looks at this round's send alone.
    Pair p;
    ArtifactFiles files = artifacts();
    // In message order, so the index names the one file that is absent while the other three stay
    // open.
    base::UniqueFd* slots[] = {&files.TargetManifest, &files.Target, &files.RollbackManifest, &files.Rollback};
    slots[missing]->Reset();
    EXPECT_EQ(SendArtifactFiles(p.near.get(), files), errInvalidFrame());
    EXPECT_TRUE(nothingSent(p.far->Fd()));
  }
  Pair p;
  SourceFiles sources;
  sources.Coordinator = openFile("/proc/self/exe");
  EXPECT_EQ(SendSourceFiles(p.near.get(), sources), errInvalidFrame());
  EXPECT_TRUE(nothingSent(p.far->Fd()));
}

// A connection that is not a socket at all.
class MemoryConn final : public base::Conn {
 public:
  base::Result<size_t> Read(char*, size_t) override { return base::ErrEOF(); }
  // Claims success for every byte: a send that fell back to plain writes, losing the descriptors,
  // would return no error and fail the test.
  base::Result<size_t> Write(const char*, size_t len) override { return len; }
  base::Error SetDeadline(std::optional<base::SteadyTime>) override { return base::Error(); }
  base::Error Close() override { return base::Error(); }
};

TEST(DescriptorPassingTest, OnlyUnixStreamConnectionsAreAccepted) {
  ArtifactFiles files = artifacts();
  MemoryConn memory;
  EXPECT_EQ(SendArtifactFiles(&memory, files), errInvalidFrame());
  EXPECT_EQ(SendArtifactFiles(nullptr, files), errInvalidFrame());

  // Unix family but the wrong socket type. The TCP connection below is the reverse, so checking
  // just one of the two properties would let one of them through.
  auto dgram = base::UnixSocketPair(SOCK_DGRAM);
  ASSERT_TRUE(dgram.ok());
  base::SocketConn datagram(std::move(dgram->first));
  EXPECT_EQ(SendArtifactFiles(&datagram, files), errInvalidFrame());
  EXPECT_TRUE(nothingSent(dgram->second.get()));

  // A TCP connection over the loopback interface.
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  // The port was left at 0, so bind picked a free one; reading the address back gives connect the
  // real number.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection from the listen backlog, so connect returns before accept4
  // is called and no second thread is needed.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  base::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  base::SocketConn tcp(std::move(client));
  EXPECT_EQ(SendArtifactFiles(&tcp, files), errInvalidFrame());
  EXPECT_TRUE(nothingSent(server.get()));

  // A closed unix connection.
  Pair p;
  ASSERT_FALSE(p.near->Close());
  EXPECT_EQ(SendArtifactFiles(p.near.get(), files), errInvalidFrame());
}

TEST(DescriptorPassingTest, SendToAGonePeerFails) {
  Pair p;
  ASSERT_FALSE(p.far->Close());
  // Writing to a closed peer fails with EPIPE and by default also raises SIGPIPE, which would kill
  // the test process; an ordinary error is expected instead.
  EXPECT_EQ(SendArtifactFiles(p.near.get(), artifacts()), errInvalidFrame());
}

TEST(FileRecordsTest, CloseClosesEveryFileAndJoinsTheErrors) {
  ArtifactFiles files = artifacts();
  // Noted now because the record no longer holds the numbers after Close. Good and bad descriptors
  // alternate, so each good one is closed after a failed close.
  const int good_target = files.Target.get();
  const int good_rollback = files.Rollback.get();
  // Descriptor numbers that are not open: their close fails with EBADF.
  files.TargetManifest.Reset();
  files.TargetManifest = base::UniqueFd(INT_MAX - 1);
  files.RollbackManifest.Reset();
  files.RollbackManifest = base::UniqueFd(INT_MAX - 2);
  base::Error err = files.Close();
  std::vector<base::Error> members = err.Causes();
  ASSERT_EQ(members.size(), 2u);
  for (const base::Error& m : members) EXPECT_EQ(base::ErrnoOf(m), EBADF);
  // F_GETFD fails on a number that is not open, so -1 shows that the file was really closed and
  // not merely dropped from the record.
  EXPECT_EQ(::fcntl(good_target, F_GETFD), -1);
  EXPECT_EQ(::fcntl(good_rollback, F_GETFD), -1);
  EXPECT_FALSE(files.Target.valid());
  // Closing again, or closing a record with absent files, is no error.
  EXPECT_FALSE(files.Close());
  SourceFiles sources;
  // Coordinator stays absent, so Close has to go past an empty first slot to reach this file.
  sources.Request = openFile("/dev/null");
  EXPECT_FALSE(sources.Close());
  EXPECT_FALSE(sources.Request.valid());
}

// Hands out at most `chunk` bytes per read, so that an answer arrives in several pieces.
class ChunkedConn final : public base::Conn {
 public:
  ChunkedConn(base::Conn* inner, size_t chunk) : inner_(inner), chunk_(chunk) {}
  // With a chunk of 5, the 33 bytes of an answer take at least seven reads: six of 5 and one of 3.
  base::Result<size_t> Read(char* buf, size_t len) override { return inner_->Read(buf, std::min(len, chunk_)); }
  base::Result<size_t> Write(const char* buf, size_t len) override { return inner_->Write(buf, len); }
  base::Error SetDeadline(std::optional<base::SteadyTime> d) override { return inner_->SetDeadline(d); }
  base::Error Close() override { return inner_->Close(); }

 private:
  // Borrowed, so it must outlive this object.
  base::Conn* inner_;
  size_t chunk_;
};

TEST(LaunchProbeTest, ProbeLayout) {
  Pair p;
  auto nonce = NewLaunchProbeNonce();
  ASSERT_TRUE(nonce.ok());
  ASSERT_EQ(nonce->size(), probeNonceBytes);
  ASSERT_FALSE(SendLaunchProbe(p.near.get(), *nonce));
  // Larger than the 33 bytes of a probe, so that any surplus would show in the count.
  char got[64];
  auto n = p.far->Read(got, sizeof(got));
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 33u);
  EXPECT_EQ(got[0], 0x02);
  EXPECT_EQ(std::string(got + 1, 32), *nonce);
  // Two nonces differ.
  EXPECT_NE(*NewLaunchProbeNonce(), *nonce);
  // Wrong nonce sizes write nothing.
  EXPECT_EQ(SendLaunchProbe(p.near.get(), nonce->substr(1)), errInvalidFrame());
  EXPECT_EQ(SendLaunchProbe(p.near.get(), *nonce + "x"), errInvalidFrame());
  EXPECT_TRUE(nothingSent(p.far->Fd()));
}

TEST(LaunchProbeTest, Answers) {
  const std::string nonce(32, '\x5a');
  std::string last_differs = nonce;
  // 0x5a and 0x5b differ in the lowest bit only, and in the last byte, so a comparison that stops
  // early or skips the end would accept it.
  last_differs.back() = '\x5b';
  struct Case {
    const char* name;
    std::string answer;
    // When false, the far end stays open, so a reader that wanted more than 33 bytes would block
    // instead of meeting the end of the stream.
    bool close_after;
    size_t chunk;
    bool ok;
  };
  const Case cases[] = {
      {"echo", "\x02" + nonce, false, 64, true},
      {"echo in pieces", "\x02" + nonce, false, 5, true},
      {"echo followed by more", "\x02" + nonce + "extra", false, 64, true},
      {"first byte 0x01", "\x01" + nonce, false, 64, false},
      {"nonce differs in the last byte", "\x02" + last_differs, false, 64, false},
      {"32 bytes then end of stream", ("\x02" + nonce).substr(0, 32), true, 64, false},
      {"nothing then end of stream", "", true, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (!c.answer.empty()) {
      ASSERT_FALSE(writeFull(p.far.get(), c.answer));
    }
    if (c.close_after) {
      // Bytes already queued stay readable after the close, so the reader gets the 32 bytes first
      // and the end of the stream after them.
      ASSERT_FALSE(p.far->Close());
    }
    ChunkedConn conn(p.near.get(), c.chunk);
    base::Error err = ReadLaunchProbeResponse(&conn, nonce);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err, errInvalidFrame());
    }
  }
}

TEST(LaunchProbeTest, ReadRefusesBadNonceAndEndsAtTheDeadline) {
  Pair p;
  // No deadline is set and nothing was sent, so this call would hang if it read before checking
  // the nonce's size.
  EXPECT_EQ(ReadLaunchProbeResponse(p.near.get(), std::string(31, 'a')), errInvalidFrame());
  // The far end stays open and silent, so the deadline alone can end the next read; running out of
  // time is reported as errInvalidFrame too.
  ASSERT_FALSE(p.near->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(ReadLaunchProbeResponse(p.near.get(), std::string(32, 'a')), errInvalidFrame());
}

TEST(LaunchProbeTest, EqualBytes) {
  EXPECT_TRUE(equalBytes("abc", "abc"));
  EXPECT_FALSE(equalBytes("abc", "abd"));
  EXPECT_FALSE(equalBytes("abc", "bbc"));
  EXPECT_FALSE(equalBytes("abc", "ab"));
}

TEST(LaunchProbeTest, AgainstTheTestDaemon) {
  operationfixture::TempDir dir;
  auto script = std::make_shared<helperdaemon::ScriptedBehaviour>();
  auto daemon = helperdaemon::Daemon::Start(dir.Join("helper.sock"), script);
  ASSERT_TRUE(daemon.ok());
  // The probe sequence: connect, deadline, nonce, probe, answer.
  auto probe = [&]() -> base::Error {
    auto conn = base::DialUnix(base::Context::Background(), (*daemon)->path());
    if (!conn.ok()) return conn.error();
    RETURN_IF_ERROR((*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3)));
    auto nonce = NewLaunchProbeNonce();
    if (!nonce.ok()) return nonce.error();
    RETURN_IF_ERROR(SendLaunchProbe(conn->get(), *nonce));
    base::Error err = ReadLaunchProbeResponse(conn->get(), *nonce);
    (void)(*conn)->Close();
    return err;
  };
  EXPECT_FALSE(probe());
  // The client can finish before the daemon has recorded the end of the connection, so the record
  // is read only once it is complete.
  ASSERT_TRUE((*daemon)->WaitFor([](const auto& rs) { return rs.size() == 1 && rs[0].Ended; }));
  auto first = (*daemon)->Connections()[0];
  // The probe's first byte, 0x02, is also sourceMessageByte; the kind and the empty message list
  // show that the daemon told the two apart.
  EXPECT_EQ(first.Kind, helperdaemon::ConnectionKind::Probe);
  EXPECT_EQ(first.ProbeNonce.size(), probeNonceBytes);
  EXPECT_TRUE(first.Messages.empty());

  // The length is right, 33 bytes, so the refusal comes from the content and not from a short
  // read.
  script->ScriptProbe({.Bytes = std::string(1, '\x01') + std::string(32, 'x')});
  EXPECT_EQ(probe(), errInvalidFrame());
  script->ScriptProbe({.How = {.Close = true}});
  EXPECT_EQ(probe(), errInvalidFrame());
}

TEST(OpenRequestTest, BuiltForTheReferenceAndMacOSOnly) {
  operationfixture::TempDir dir;
  auto op = operationfixture::PrepareOperation(dir.Join("user"));
  const helperwire::Reference reference{op.operationId, op.requestDigest};
  // An open request carries a nonce of 64 characters, unlike the 32 raw bytes of a launch probe.
  const std::string nonce(64, '7');
  auto request = NewOpenRequest(reference, nonce, op.RequestDocument());
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(*request, (helperwire::OpenRequest{1, op.operationId, op.requestDigest, nonce, op.request}));
  EXPECT_TRUE(ValidOpenRequest(*request));

  // A document whose digest is not the reference's, although everything else is valid.
  protocol::OperationRequestDocument other = op.RequestDocument();
  // Same length as the nonce above, but not the reference's digest. The second call below turns
  // the mismatch round: the document is unchanged and the reference differs.
  other.RequestDigest = std::string(64, '8');
  EXPECT_EQ(NewOpenRequest(reference, nonce, other).error(), errInvalidFrame());
  EXPECT_EQ(NewOpenRequest({op.operationId, other.RequestDigest}, nonce, op.RequestDocument()).error(),
            errInvalidFrame());
  // An invalid nonce, or a request for another platform.
  EXPECT_EQ(NewOpenRequest(reference, "nonce", op.RequestDocument()).error(), errInvalidFrame());
  // Copied from the accepted request with just the platform changed, so nothing else can cause the
  // refusal.
  helperwire::OpenRequest windows = *request;
  windows.Request.TargetSystem.Platform = "windows";
  EXPECT_FALSE(ValidOpenRequest(windows));
}

}  // namespace
}  // namespace helperprotocol
