#include "helperserver/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <condition_variable>
#include <mutex>

#include "base/socket.h"
#include "tempdir/tempdir.h"

namespace helperserver {
namespace {

using namespace std::chrono_literals;

base::UniqueFd unconnectedSocket() { return base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

int connectTo(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

// Echoes one byte back on every connection, after the test lets it.
struct EchoHandler {
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  bool release = true;

  Server::Handler handler(base::Duration readTimeout = 20s) {
    return [this, readTimeout](const base::Context& ctx, base::UniqueFd fd) {
      {
        std::unique_lock<std::mutex> lock(mu);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return release || ctx.Done(); });
      }
      Connection conn(ctx, std::move(fd), readTimeout);
      base::Result<std::string> b = conn.ReadExactly(1);
      if (b.ok()) (void)conn.WriteAll(*b);
    };
  }
};

// Sends one byte and reads the echo.
bool echoes(int fd) {
  char c = 'x';
  if (::write(fd, &c, 1) != 1) return false;
  char back = 0;
  return ::read(fd, &back, 1) == 1 && back == 'x';
}

TEST(ServerTest, KeepsAcceptingWhenTheDescriptorTableIsFull) {
  tempdir::TempDir dir;
  auto listener = Listener::Listen(dir.Join("s.sock"));
  ASSERT_TRUE(listener.ok());
  EchoHandler echo;
  std::mutex mu;
  std::condition_variable failed;
  int failures = 0;
  ServerOptions options;
  options.OnAcceptError = [&](const base::Error& err) {
    if (!base::IsErrno(err, EMFILE)) return;
    std::lock_guard<std::mutex> lock(mu);
    ++failures;
    failed.notify_all();
  };
  auto server = Server::Start(std::move(*listener), echo.handler(), options);

  // One connection served first: every thread and type of the server is in use before the
  // descriptor table is made full.
  base::UniqueFd first = unconnectedSocket();
  ASSERT_EQ(connectTo(first.get(), server->path()), 0);
  ASSERT_TRUE(echoes(first.get()));
  char end;
  ASSERT_EQ(::read(first.get(), &end, 1), 0);  // the server has let go of it
  base::UniqueFd client = unconnectedSocket();
  ASSERT_TRUE(client);
  // The error the server will make, made once while descriptors are plentiful: sanitizer runtimes
  // check its dynamic type once and need a descriptor to do so.
  base::Error warm = base::SyscallErr("accept", EMFILE);
  ASSERT_TRUE(base::IsErrno(warm, EMFILE));
  // Lower the descriptor limit to what is open now: the server's next accept fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int rc = connectTo(client.get(), server->path());
  bool sawFailure;
  {
    std::unique_lock<std::mutex> lock(mu);
    sawFailure = failed.wait_for(lock, 20s, [&] { return failures > 0; });
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(sawFailure);
  // The loop went on: once descriptors are free again the waiting client is served.
  EXPECT_TRUE(echoes(client.get()));
}

TEST(ServerTest, ServesAtMostTheBoundAtOnce) {
  tempdir::TempDir dir;
  auto listener = Listener::Listen(dir.Join("s.sock"));
  ASSERT_TRUE(listener.ok());
  EchoHandler echo;
  echo.release = false;
  ServerOptions options;
  options.MaxConnections = 2;
  auto server = Server::Start(std::move(*listener), echo.handler(), options);

  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(unconnectedSocket());
    ASSERT_EQ(connectTo(clients.back().get(), server->path()), 0);
  }
  {
    std::unique_lock<std::mutex> lock(echo.mu);
    ASSERT_TRUE(echo.cv.wait_for(lock, 20s, [&] { return echo.started == 2; }));
  }
  EXPECT_EQ(server->Active(), 2u);
  {
    std::lock_guard<std::mutex> lock(echo.mu);
    echo.release = true;
    EXPECT_EQ(echo.started, 2u);  // the third waits for a free slot
  }
  echo.cv.notify_all();
  for (auto& c : clients) EXPECT_TRUE(echoes(c.get()));
}

TEST(ServerTest, SilentClientIsReleasedByTheReadDeadlineWhileAnotherIsServed) {
  tempdir::TempDir dir;
  auto listener = Listener::Listen(dir.Join("s.sock"));
  ASSERT_TRUE(listener.ok());
  EchoHandler echo;
  ServerOptions options;
  options.MaxConnections = 1;
  auto server = Server::Start(std::move(*listener), echo.handler(300ms), options);

  base::UniqueFd silent = unconnectedSocket();
  ASSERT_EQ(connectTo(silent.get(), server->path()), 0);
  base::UniqueFd talker = unconnectedSocket();
  ASSERT_EQ(connectTo(talker.get(), server->path()), 0);
  // With one slot, the talker is only served once the silent client's read gave up.
  EXPECT_TRUE(echoes(talker.get()));
  char c;
  EXPECT_EQ(::read(silent.get(), &c, 1), 0);  // the daemon hung up on the silent client
}

TEST(ListenerTest, GuardedListeningRules) {
  tempdir::TempDir dir;
  ListenOptions guarded{.Guarded = true, .Mode = 0666};

  // A fresh socket gets the mode.
  {
    auto l = Listener::Listen(dir.Join("a.sock"), guarded);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    struct stat st {};
    ASSERT_EQ(::lstat(dir.Join("a.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // A live socket is not taken over.
    auto again = Listener::Listen(dir.Join("a.sock"), guarded);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(base::Is(again.error(), ErrSocketInUse()));
  }
  // A stale socket (nobody listening) is replaced.
  {
    base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir.Join("stale.sock");
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    s.Reset();
    auto l = Listener::Listen(path, guarded);
    EXPECT_TRUE(l.ok()) << l.error().Message();
  }
  // Anything else at the path is refused and left alone.
  {
    std::string path = dir.Join("file.sock");
    base::UniqueFd f(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    auto l = Listener::Listen(path, guarded);
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(base::Is(l.error(), ErrSocketPathOccupied()));
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    ASSERT_EQ(::symlink("/nonexistent", dir.Join("link.sock").c_str()), 0);
    auto link = Listener::Listen(dir.Join("link.sock"), guarded);
    ASSERT_FALSE(link.ok());
    EXPECT_TRUE(base::Is(link.error(), ErrSocketPathOccupied()));
  }
  // A directory others may write to is refused.
  {
    std::string open = dir.Join("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    auto l = Listener::Listen(open + "/x.sock", guarded);
    ASSERT_FALSE(l.ok());
    EXPECT_TRUE(base::Is(l.error(), ErrSocketDirectoryUnsafe()));
  }
}

}  // namespace
}  // namespace helperserver
