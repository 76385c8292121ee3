// The relaunched application's health reports attacked by another local user, who puts a listener
// of their own where the coordinator's endpoint was: it must never receive the operation's nonce,
// and the application treats it as an endpoint that is gone (delivering again until its deadline).
// Needs root to play the second user.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "appupdate/appupdate.h"
#include "appupdate/test_user.h"
#include "base/fd.h"
#include "base/path.h"
#include "health/endpoint.h"
#include "health/test_util.h"

namespace appupdate {
namespace {

constexpr uid_t kOtherUser = 65533;

// A process of kOtherUser listening on a unix stream socket: it answers every frame ACCEPTED and
// hands every byte it receives to the test. Started from a test that runs as the application's
// user with root as its saved user id; it ends when the test closes its end of a pipe (the test's
// user may not signal it).
class ForeignListener {
 public:
  // makeDirectory: the other user first creates the socket's directory (mode 0755). bindAsRoot:
  // the socket is bound with root's rights (in a directory the other user cannot write) and only
  // then listens as the other user; otherwise the other user does both.
  ForeignListener(const std::string& address, bool makeDirectory, bool bindAsRoot) {
    // Everything the child needs is made before the fork: it allocates nothing.
    const std::string directory = base::DirName(address);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
    int ready[2], report[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      ::close(stop[1]);
      serve(directory.c_str(), addr, makeDirectory, bindAsRoot, ready[1], report[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(stop[0]);
    ready_ = base::UniqueFd(ready[0]);
    report_ = base::UniqueFd(report[0]);
    stop_ = base::UniqueFd(stop[1]);
  }

  ~ForeignListener() { end(); }

  // Whether the child listens; false when it could not set up.
  bool Listening() {
    char byte = 0;
    return pid_ > 0 && base::RetryEintr([&] { return ::read(ready_.get(), &byte, 1); }) == 1;
  }

  // Ends the listener and returns every byte any connection brought it.
  std::string Received() {
    end();
    std::string bytes;
    char buf[4096];
    for (;;) {
      const ssize_t n = base::RetryEintr([&] { return ::read(report_.get(), buf, sizeof buf); });
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
  }

 private:
  [[noreturn]] static void serve(const char* directory, const sockaddr_un& addr, bool makeDirectory,
                                 bool bindAsRoot, int ready, int report, int stop) {
    auto become_other = [] {
      return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
             ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
    };
    if (::seteuid(0) != 0) ::_exit(101);
    if (!bindAsRoot && !become_other()) ::_exit(102);
    if (makeDirectory && (::mkdir(directory, 0755) != 0 || ::chmod(directory, 0755) != 0)) ::_exit(103);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(addr.sun_path, 0777) != 0) {
      ::_exit(104);
    }
    // The kernel records the listener's credentials when it starts to listen.
    if (bindAsRoot && !become_other()) ::_exit(105);
    if (::listen(listener, 16) != 0 || ::write(ready, "1", 1) != 1) ::_exit(106);
    const char answer[] = "{\"schemaVersion\":1,\"status\":\"ACCEPTED\"}\n";
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) ::_exit(0);
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) continue;
      char buf[4096];
      ssize_t n;
      // The application ends its connection within its deadline.
      while ((n = ::read(conn, buf, sizeof buf)) > 0) {
        (void)!::write(report, buf, static_cast<size_t>(n));
        if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
          (void)!::write(conn, answer, sizeof answer - 1);
          break;
        }
      }
      ::close(conn);
    }
  }

  void end() {
    if (pid_ <= 0) return;
    stop_.Reset();
    base::RetryEintr([&] { return ::waitpid(pid_, nullptr, 0); });
    pid_ = -1;
  }

  pid_t pid_ = -1;
  base::UniqueFd ready_, report_, stop_;
};

class HealthClientAttackTest : public testing::ApplicationUserTest {
 protected:
  void SetUp() override {
    ApplicationUserTest::SetUp();
    if (!dropped_) GTEST_SKIP() << "needs root to play another user";
    digest_ = health::testutil::RandomDigest();
    auto address = health::RestartUnixEndpointAddress(digest_);
    ASSERT_TRUE(address.ok()) << address.error().Message();
    auto id = NewOperationID();
    ASSERT_TRUE(id.ok());
    launch_ = {*address, *id, digest_};
    request_.OperationID = *id;
    request_.HealthNonce = health::testutil::RandomDigest();
  }

  void TearDown() override {
    // The directory may be the other user's: removed as root.
    if (!launch_.EndpointAddress.empty()) {
      AsRoot([&] { std::filesystem::remove_all(base::DirName(launch_.EndpointAddress)); });
    }
    ApplicationUserTest::TearDown();
  }

  std::string digest_;
  HealthLaunch launch_;
  protocol::OperationRequestPayload request_;
};

TEST_F(HealthClientAttackTest, AnotherUsersListenerAtTheAddressNeverHearsTheApplication) {
  struct Case {
    const char* name;
    std::optional<mode_t> ownDirectory;  // the application user's directory at the address, or none
    bool bindAsRoot;
  } cases[] = {
      // The coordinator's endpoint is gone with its directory; the other user makes both again,
      // open to the application.
      {"the other user's directory", std::nullopt, false},
      // The application user's directory is left open to others.
      {"the application user's directory with mode 0777", 0777, false},
      // Only the listener's credentials give it away.
      {"the application user's own directory", 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = base::DirName(launch_.EndpointAddress);
    AsRoot([&] { std::filesystem::remove_all(directory); });
    if (c.ownDirectory) {
      ASSERT_EQ(::mkdir(directory.c_str(), *c.ownDirectory), 0);
      ASSERT_EQ(::chmod(directory.c_str(), *c.ownDirectory), 0);
    }
    ForeignListener listener(launch_.EndpointAddress, !c.ownDirectory, c.bindAsRoot);
    ASSERT_TRUE(listener.Listening());

    // The reports are delivered again and again, as to an endpoint that is gone, until their
    // deadline; the listener answers nothing because it gets nothing.
    const auto bounded = [] { return base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300)); };
    const base::Result<HealthAnswer> answers[] = {
        ReportHealthProgress(bounded(), launch_, request_, "2.0.0", 1),
        AcknowledgeHealth(bounded(), launch_, request_, "2.0.0"),
    };
    for (const base::Result<HealthAnswer>& answer : answers) {
      ASSERT_FALSE(answer.ok()) << HealthAnswerName(*answer);
      EXPECT_TRUE(base::Is(answer.error(), base::ErrDeadlineExceeded())) << answer.error().Message();
    }
    EXPECT_EQ(listener.Received(), "");
  }
}

}  // namespace
}  // namespace appupdate
