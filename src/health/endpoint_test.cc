/*
 * Runs the endpoint against real sockets, directories and processes below the resolved /tmp; only
 * the lookup of the current user is replaced, in one test. The fixture draws a random digest for
 * each test and derives the paths that the test body and the cleanup share. The refusal tests
 * prepare nodes on disk, try to create an endpoint, then check both the error and what is left
 * behind. Setups that need another user's files go through AsRoot and are skipped when it reports
 * false. Blocking calls are ended from a second thread that first waits on a WaitStarted object.
 */
#include "health/endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/path.h"
#include "health/test_util.h"
#include "process/process.h"
#include "testio/wait_started.h"

namespace health {
namespace {

using testutil::RandomDigest;

// Resolves /tmp separately from canonicalUnixTemporaryRoot, so the expected address does not
// depend on the code under test.
std::string canonicalTmp() {
  char* p = ::realpath("/tmp", nullptr);
  std::string s(p);
  std::free(p);
  return s;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not. Callers that
// need the node's details pass st.
bool exists(const std::string& path, struct stat* st = nullptr) {
  struct stat local;
  return ::lstat(path.c_str(), st ? st : &local) == 0;
}

// Connects a new unix stream socket to address; an invalid descriptor when that fails.
base::UniqueFd connectTo(const std::string& address) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.data(), address.size());
  // A connect on a Unix stream socket completes once the connection is queued on the listener.
  // That is why the tests can connect first and call Accept afterwards in the same thread.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return base::UniqueFd();
  return fd;
}

// Holds the digest and the two paths derived from it. Tests that create nodes by hand use the same
// paths, so TearDown can clear what a failed assertion left behind.
class HealthEndpointTest : public testutil::UnprivilegedTest {
 protected:
  void SetUp() override {
    UnprivilegedTest::SetUp();
    // A fresh digest keeps a test away from directories left by other tests or by an interrupted
    // run.
    digest_ = RandomDigest();
    auto address = RestartUnixEndpointAddress(digest_);
    ASSERT_TRUE(address.ok()) << address.error().Message();
    address_ = *address;
    directory_ = base::DirName(address_);
  }

  void TearDown() override {
    ::unlink(address_.c_str());
    // Results are ignored because most tests have removed both nodes by now. In a sticky /tmp,
    // rmdir on another user's directory fails with EPERM, and then the removal is repeated as
    // root.
    if (::rmdir(directory_.c_str()) != 0 && errno == EPERM) AsRoot([&] { ::rmdir(directory_.c_str()); });
    UnprivilegedTest::TearDown();
  }

  // Takes the overload with the default platform, so the real current user and process capture are
  // used.
  base::Result<std::unique_ptr<Endpoint>> Create() { return NewRestartEndpoint(Me(), digest_); }

  std::string digest_;
  std::string address_;
  std::string directory_;
};

TEST(HealthEndpointAddressTest, DerivesTheAddressFromTheDigest) {
  std::string digest;
  // Thirty-two times "ab" gives the required 64 digits. The address keeps the first 32 of them,
  // which is "ab" sixteen times.
  for (int i = 0; i < 32; ++i) digest += "ab";
  auto address = RestartUnixEndpointAddress(digest);
  ASSERT_TRUE(address.ok()) << address.error().Message();
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "ab";
  EXPECT_EQ(*address, canonicalTmp() + "/fenra-health-" + sixteen + "/health.sock");
}

TEST_F(HealthEndpointTest, RefusesMalformedDigests) {
  std::string good = std::string(64, 'a');
  // Returns a changed copy, so each case differs from a valid digest in a single respect and its
  // refusal can have only that cause.
  auto firstReplaced = [&](char first) {
    std::string d = good;
    d[0] = first;
    return d;
  };
  struct Case {
    const char* name;
    std::string digest;
  } cases[] = {
      {"upper case", firstReplaced('A')},
      {"63 digits", good.substr(1)},
      {"65 digits", good + "a"},
      {"not hexadecimal", firstReplaced('g')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = RestartUnixEndpointAddress(c.digest);
    ASSERT_FALSE(address.ok());
    EXPECT_TRUE(base::Is(address.error(), errInvalidTransport()));
    // Comparing the whole text shows that the error comes back without any added context, which
    // base::Is alone would not reveal.
    EXPECT_EQ(address.error().Message(), "health transport input is invalid");
    auto endpoint = NewRestartEndpoint(Me(), c.digest);
    ASSERT_FALSE(endpoint.ok());
    EXPECT_TRUE(base::Is(endpoint.error(), errInvalidTransport()));
  }
}

TEST_F(HealthEndpointTest, CreatesAnOwnedDirectoryAndSocket) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  EXPECT_EQ((*endpoint)->Address(), address_);
  struct stat st;
  ASSERT_TRUE(exists(directory_, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 also covers the setuid, setgid and sticky bits, so this is stricter than
  // ownedUnixNode, which looks at 0777.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_TRUE(exists(address_, &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(validUnixAddress(directory_, address_));
}

// The root, uid and sid cases fail on the shape of the principal alone. "Another user" has a valid
// shape and is refused only by the comparison with the coordinator's own uid.
TEST_F(HealthEndpointTest, RefusesPrincipalsOtherThanTheCoordinatorsOwnUser) {
  uint32_t me = ::geteuid();
  struct Case {
    const char* name;
    protocol::SourcePrincipal principal;
  } cases[] = {
      {"root", {"posix", 0u, ""}},
      {"another user", {"posix", me + 1, ""}},
      {"no uid", {"posix", std::nullopt, ""}},
      {"with a sid", {"posix", me, "S-1-5-21-1"}},
      {"windows", {"windows", std::nullopt, "S-1-5-21-1"}},
      {"no kind", {"", me, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = NewRestartEndpoint(c.principal, digest_);
    ASSERT_FALSE(endpoint.ok());
    EXPECT_TRUE(base::Is(endpoint.error(), errInvalidTransport()));
    // No directory may appear, which shows that the principal is checked before mkdir.
    EXPECT_FALSE(exists(directory_));
  }
}

TEST_F(HealthEndpointTest, ReturnsTheFailureToReadTheCurrentUserAsIs) {
  // Being static, the error can be used in the lambda without a capture.
  static const base::Error unknown = base::NewError("who am I");
  EndpointPlatform platform = DefaultEndpointPlatform();
  platform.CurrentPrincipal = []() -> base::Result<protocol::SourcePrincipal> { return unknown; };
  auto endpoint = NewRestartEndpoint(Me(), digest_, platform);
  ASSERT_FALSE(endpoint.ok());
  // Equality, rather than base::Is, is what proves that the error was not wrapped on its way out.
  EXPECT_EQ(endpoint.error(), unknown);
  EXPECT_FALSE(exists(directory_));
}

// Each directory breaks one rule: 0755 and 0710 differ from 0700 in the permissions, and the last
// has the right mode but the wrong owner.
TEST_F(HealthEndpointTest, LeavesAForeignOrLooseDirectoryAlone) {
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign;
  } cases[] = {
      {"mode 0755", 0755, false},
      {"mode 0710", 0710, false},
      {"owned by another user", 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool made = false;
    if (c.foreign) {
      // A failed ASSERT inside the lambda leaves only the lambda, not the test.
      made = AsRoot([&] {
        ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(directory_.c_str(), c.mode), 0);
      });
      if (!made) continue;  // needs a privileged test run to create another user's directory
    } else {
      ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
      // An explicit chmod sets the mode exactly, whereas a mode given to mkdir would be reduced by
      // the umask.
      ASSERT_EQ(::chmod(directory_.c_str(), c.mode), 0);
    }
    struct stat before;
    ASSERT_TRUE(exists(directory_, &before));

    auto endpoint = Create();
    ASSERT_FALSE(endpoint.ok());
    EXPECT_TRUE(base::Is(endpoint.error(), errInvalidTransport()));

    struct stat after;
    ASSERT_TRUE(exists(directory_, &after));
    // The same inode, mode and owner together show that the directory was neither adjusted nor
    // deleted and made anew.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(exists(address_));
    if (c.foreign) {
      // The path has to be free again, because the next case creates its own directory there.
      AsRoot([&] { EXPECT_EQ(::rmdir(directory_.c_str()), 0); });
    } else {
      EXPECT_EQ(::rmdir(directory_.c_str()), 0);
    }
  }
}

TEST_F(HealthEndpointTest, ReplacesAStaleSocketOfAnEarlierCoordinator) {
  ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
  {
    // A socket whose listener is gone: connecting to it would be refused.
    base::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    // The leftover must have mode 0600, as a finished endpoint would leave it; with other
    // permissions it would be refused instead of replaced.
    ASSERT_EQ(::chmod(address_.c_str(), 0600), 0);
  }
  // Confirms the setup. Closing the descriptor left the socket file in place, but nobody listens
  // on it.
  ASSERT_FALSE(connectTo(address_).valid());

  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  base::UniqueFd client = connectTo(address_);
  EXPECT_TRUE(client.valid());
  // The client is already queued, so this returns at once; the ten seconds only keep a broken
  // endpoint from hanging the test.
  auto conn = (*endpoint)->Accept(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
  EXPECT_TRUE(conn.ok());
}

// Both nodes belong to the user and have mode 0600, so the file type is the only thing that can
// cause the refusal.
TEST_F(HealthEndpointTest, RefusesWhatIsNotItsOwnSocketAtTheAddress) {
  struct Case {
    const char* name;
    mode_t mode;
    bool fifo;
  } cases[] = {
      {"regular file", 0600, false},
      {"named pipe", 0600, true},
  };
  ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(address_.c_str(), c.mode), 0);
    } else {
      base::UniqueFd f(::open(address_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, c.mode));
      ASSERT_TRUE(f.valid());
    }
    auto endpoint = Create();
    ASSERT_FALSE(endpoint.ok());
    EXPECT_TRUE(base::Is(endpoint.error(), errInvalidTransport()));
    struct stat st;
    ASSERT_TRUE(exists(address_, &st));
    // The node must still be of the type that was created, not a socket put in its place.
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.fifo);
    ASSERT_EQ(::unlink(address_.c_str()), 0);
  }
}

// The socket address may be at most 100 bytes long: at 100 the endpoint listens, at 101 nothing
// is created.
TEST_F(HealthEndpointTest, AddressesOfAtMost100Bytes) {
  const std::string root = canonicalTmp();
  for (size_t length : {size_t{100}, size_t{101}}) {
    SCOPED_TRACE(length);
    // The 2 stands for the slashes before and after the name. With "/tmp" as the root, a length of
    // 100 leaves 100 - 4 - 2 - 11 = 83 bytes for the name: the 13 of the prefix and 70 times 'a'.
    const size_t name_length = length - root.size() - 2 - unixEndpointSocketName.size();
    std::string name(unixEndpointDirectoryPrefix);
    name.append(name_length - name.size(), 'a');
    const std::string directory = root + "/" + name;
    const std::string address = directory + "/" + std::string(unixEndpointSocketName);
    ASSERT_EQ(address.size(), length);
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0) << std::strerror(errno);
    auto endpoint = listenUnixEndpoint(directory, address, DefaultEndpointPlatform());
    if (length <= maxUnixSocketPathBytes) {
      ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
      EXPECT_TRUE(connectTo(address).valid());
      // An error object converts to true when it holds a failure, so EXPECT_FALSE means that Close
      // succeeded.
      EXPECT_FALSE((*endpoint)->Close());
      EXPECT_FALSE(exists(directory));
    } else {
      ASSERT_FALSE(endpoint.ok());
      EXPECT_TRUE(base::Is(endpoint.error(), errInvalidTransport()));
      EXPECT_FALSE(exists(address));
      // The address was refused before bind, so the directory still belongs to the caller and has
      // to be removed here.
      EXPECT_EQ(::rmdir(directory.c_str()), 0);
    }
  }
}

// A symbolic link at the directory or at the socket, or a leftover socket that is not one the
// coordinator made for itself, is refused and left as it is.
TEST_F(HealthEndpointTest, RefusesLinksAndForeignOrLooseLeftoverSockets) {
  char tmpl[] = "/tmp/endpoint-target-XXXXXX";
  // mkdtemp makes the directory with mode 0700 for the current user. Seen through a link it would
  // pass the ownership check, so only looking at the link itself can refuse it.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string target = tmpl;
  // The descriptor closes when the lambda returns, but the socket file stays, just like one left
  // by a coordinator that has ended.
  auto bindSocket = [](const std::string& path) {
    base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
  };
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: cannot be set up in this run
    std::string left;               // the node that must still be there, as it was
    // Checked before the attempt as well, so a setup that produced the wrong kind of node fails
    // the test instead of passing for another reason.
    mode_t type;
  };
  const std::string other_socket = target + "/other.sock";
  const std::vector<Case> cases = {
      {"directory is a symbolic link to a directory of ours",
       [&] { return ::symlink(target.c_str(), directory_.c_str()) == 0; }, directory_, S_IFLNK},
      {"socket is a symbolic link to a socket of ours",
       [&] {
         // The target has the right type, owner and mode, which leaves the link as the only reason
         // to refuse.
         bindSocket(other_socket);
         ::chmod(other_socket.c_str(), 0600);
         return ::mkdir(directory_.c_str(), 0700) == 0 && ::symlink(other_socket.c_str(), address_.c_str()) == 0;
       },
       address_, S_IFLNK},
      {"leftover socket of mode 0644",
       [&] {
         if (::mkdir(directory_.c_str(), 0700) != 0) return false;
         bindSocket(address_);
         return ::chmod(address_.c_str(), 0644) == 0;
       },
       address_, S_IFSOCK},
      {"leftover socket of another user",
       [&] {
         if (::mkdir(directory_.c_str(), 0700) != 0) return false;
         bindSocket(address_);
         ::chmod(address_.c_str(), 0600);
         // Only the owner changes; directory, type and mode stay acceptable.
         return AsRoot([&] { EXPECT_EQ(::lchown(address_.c_str(), 0, 0), 0); });
       },
       address_, S_IFSOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A setup may have stopped halfway. The directory path can hold a link or a real directory, so
    // both unlink and rmdir are tried and the one that does not fit simply fails.
    if (!c.prepare()) {
      ::unlink(address_.c_str());
      ::unlink(directory_.c_str());
      ::rmdir(directory_.c_str());
      continue;  // another user's socket needs a privileged test run
    }
    struct stat before;
    ASSERT_TRUE(exists(c.left, &before));
    ASSERT_EQ(before.st_mode & S_IFMT, c.type);
    auto endpoint = Create();
    ASSERT_FALSE(endpoint.ok());
    EXPECT_TRUE(base::Is(endpoint.error(), errInvalidTransport())) << endpoint.error().Message();
    struct stat after;
    ASSERT_TRUE(exists(c.left, &after));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (::unlink(address_.c_str()) != 0 && errno == EACCES) AsRoot([&] { ::unlink(address_.c_str()); });
    ::unlink(directory_.c_str());  // the link, if the directory was one
    ::rmdir(directory_.c_str());
    ::unlink(other_socket.c_str());
  }
  // rmdir succeeds only on an empty directory, so this also shows that nothing was created in the
  // target through the link.
  EXPECT_EQ(::rmdir(target.c_str()), 0);
}

// A failure after the socket was bound removes the socket and the directory again: here the
// directory is not where an endpoint may live, which the final check finds.
TEST_F(HealthEndpointTest, AFailureAfterBindingRemovesWhatWasCreated) {
  // The directory has mode 0700 and the right owner, so the first check passes and the socket is
  // bound. Its name lacks the "fenra-health-" prefix, which validUnixAddress notices only at the
  // end.
  char tmpl[] = "/tmp/endpoint-elsewhere-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string directory = tmpl;
  const std::string address = directory + "/" + std::string(unixEndpointSocketName);
  auto endpoint = listenUnixEndpoint(directory, address, DefaultEndpointPlatform());
  ASSERT_FALSE(endpoint.ok());
  EXPECT_TRUE(base::Is(endpoint.error(), errUnixSocketOwnershipInvalid())) << endpoint.error().Message();
  EXPECT_FALSE(exists(address));
  EXPECT_FALSE(exists(directory));
}

TEST_F(HealthEndpointTest, AcceptWithAnExpiredContextLeavesNothingBehind) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  // No client ever connects, so the wait can end only when the 50 milliseconds are over.
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto conn = (*endpoint)->Accept(ctx);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrDeadlineExceeded()));
  EXPECT_FALSE(exists(address_));
  EXPECT_FALSE(exists(directory_));

  // This context never ends, so the call returns only because Accept looks at the closed flag
  // before it waits.
  auto again = (*endpoint)->Accept(base::Context::Background());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), base::ErrClosedConnection()));
  EXPECT_FALSE((*endpoint)->Close());
}

TEST_F(HealthEndpointTest, AcceptEndsWithACancelledContext) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testio::WaitStarted waiting;
  // The cancellation waits for Await, so that it is meant to hit an Accept already waiting rather
  // than one that has not begun. The closure holds its own copy of cancel.
  std::thread canceller([&waiting, cancel = cancel] {
    EXPECT_TRUE(waiting.Await());
    cancel();
  });
  auto conn = (*endpoint)->Accept(ctx);
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCancelled()));
  EXPECT_FALSE(exists(directory_));
}

TEST_F(HealthEndpointTest, CloseTwiceSucceedsAndRemovesEverything) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  EXPECT_FALSE((*endpoint)->Close());
  EXPECT_FALSE(exists(address_));
  EXPECT_FALSE(exists(directory_));
  // The second call finds the closed flag set and reports success without touching the paths
  // again.
  EXPECT_FALSE((*endpoint)->Close());
  EXPECT_FALSE(connectTo(address_).valid());
}

TEST_F(HealthEndpointTest, CloseFromAnotherThreadReleasesABlockedAccept) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  // The thread gets a plain pointer; the endpoint stays owned by the test and outlives the thread
  // because of the join below.
  Endpoint* ep = endpoint->get();
  testio::WaitStarted waiting;
  std::thread closer([&waiting, ep] {
    EXPECT_TRUE(waiting.Await());
    EXPECT_FALSE(ep->Close());
  });
  auto conn = ep->Accept(base::Context::Background());
  // Accept can return as soon as the listener is closed, while Close is still deleting files.
  // Without the join before the checks, the directory might still be there.
  closer.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrClosedConnection()));
  EXPECT_FALSE(exists(directory_));
}

TEST_F(HealthEndpointTest, IdentifiesThePeerFromTheKernel) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  base::UniqueFd client = connectTo(address_);
  ASSERT_TRUE(client.valid());
  auto conn = (*endpoint)->Accept(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto peer = (*conn)->PeerIdentity();
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  // Client and server are the same process here, so the identity reported for the peer must equal
  // a snapshot of the test itself.
  auto me = process::Capture(::getpid());
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(peer->Process, *me);
  EXPECT_EQ(peer->Principal, Me());

  EXPECT_FALSE((*conn)->Close());
  EXPECT_FALSE((*conn)->Close());
  auto closed = (*conn)->PeerIdentity();
  ASSERT_FALSE(closed.ok());
  // After a Close there is no descriptor to ask, and PeerIdentity turns that into EINVAL. The
  // rfind from position 0 tests for a prefix.
  EXPECT_TRUE(base::IsErrno(closed.error(), EINVAL));
  EXPECT_EQ(closed.error().Message().rfind("access Darwin health connection: ", 0), 0u);
}

TEST_F(HealthEndpointTest, APeerThatHasExitedCannotBeIdentified) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  // A separate process is needed because the peer has to be gone by the time it is identified,
  // while its connection stays queued.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connect (the kernel records this process as the peer) and exit at once.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    // _exit skips exit handlers and the flushing of inherited buffers, which belong to the parent.
    // The status tells the parent whether connect worked.
    _exit(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : 1);
  }
  int status = 0;
  // Reaping the child matters: until then it would remain as a zombie that still holds its pid,
  // and the lookup could find it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto conn = (*endpoint)->Accept(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto peer = (*conn)->PeerIdentity();
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().Message().rfind("capture Unix health peer: ", 0), 0u) << peer.error().Message();
  // The credentials could still be read, so the failure comes from the capture step and its cause
  // stays visible through the wrapping.
  EXPECT_TRUE(base::Is(peer.error(), process::ErrNotFound()));
}

TEST_F(HealthEndpointTest, ReadAndWriteEndAtTheContextOrAClose) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  base::UniqueFd client = connectTo(address_);
  ASSERT_TRUE(client.valid());
  auto conn = (*endpoint)->Accept(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  char buf[16];

  // Nothing arrives: the deadline ends the read.
  (*conn)->SetContext(base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50)));
  auto n = (*conn)->Read(buf, sizeof(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), base::ErrDeadlineExceeded()));

  // Bytes arrive: they are read.
  (*conn)->SetContext(base::Context::Background());
  // The expired context was replaced first; a Read still bound by it would fail although data is
  // waiting.
  ASSERT_EQ(::write(client.get(), "hi", 2), 2);
  n = (*conn)->Read(buf, sizeof(buf));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "hi");

  // A Close from another thread ends a blocked read.
  Connection* c = conn->get();
  testio::WaitStarted waiting;
  std::thread closer([&waiting, c] {
    EXPECT_TRUE(waiting.Await());
    EXPECT_FALSE(c->Close());
  });
  n = c->Read(buf, sizeof(buf));
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), base::ErrClosedConnection()));
  // One byte is enough to reach the closed socket. A zero-length Write would return 0 without
  // looking at it.
  auto w = c->Write("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::Is(w.error(), base::ErrClosedConnection()));
}

TEST_F(HealthEndpointTest, APeerThatLeftEndsTheStreamAndWritingIsAnErrorNotASignal) {
  auto endpoint = Create();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().Message();
  base::UniqueFd client = connectTo(address_);
  ASSERT_TRUE(client.valid());
  auto conn = (*endpoint)->Accept(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // Closing the client before any data was sent makes the next Read see the end of the stream at
  // once.
  client.Reset();
  char buf[4];
  auto n = (*conn)->Read(buf, sizeof(buf));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF()));
  std::string big(1 << 20, 'x');
  auto w = (*conn)->Write(big.data(), big.size());
  ASSERT_FALSE(w.ok());
  // Which of the two errors appears is left open. That the test gets this far shows that no
  // SIGPIPE ended the process.
  EXPECT_TRUE(base::IsErrno(w.error(), EPIPE) || base::IsErrno(w.error(), ECONNRESET)) << w.error().Message();
}

}  // namespace
}  // namespace health
