#include "base/socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Pair() {
    auto conns = SocketConnPair();
    EXPECT_TRUE(conns.ok());
    a = std::move(conns->first);
    b = std::move(conns->second);
  }
  std::unique_ptr<SocketConn> a, b;
};

TEST(SocketConnTest, ReadWriteAndEndOfStream) {
  Pair p;
  SocketConn& a = *p.a;
  SocketConn& b = *p.b;
  auto w = a.Write("hello", 5);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 5u);
  char buf[16];
  auto r = b.Read(buf, sizeof(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "hello");
  ASSERT_FALSE(a.Close());
  EXPECT_TRUE(Is(b.Read(buf, sizeof(buf)).error(), ErrEOF()));
  // The peer is gone: writing fails with an error instead of a signal.
  EXPECT_EQ(ErrnoOf(b.Write("x", 1).error()), EPIPE);
}

TEST(SocketConnTest, DeadlineEndsBlockedAndLaterCalls) {
  Pair p;
  SocketConn& a = *p.a;
  SocketConn& b = *p.b;
  char buf[4];
  // Nothing arrives: the wait ends at the deadline.
  ASSERT_FALSE(b.SetDeadline(std::chrono::steady_clock::now() + 20ms));
  EXPECT_TRUE(Is(b.Read(buf, sizeof(buf)).error(), ErrDeadlineExceeded()));
  // A passed deadline fails even when data is waiting, for reads and writes alike.
  ASSERT_TRUE(a.Write("x", 1).ok());
  EXPECT_TRUE(Is(b.Read(buf, sizeof(buf)).error(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(b.Write("y", 1).error(), ErrDeadlineExceeded()));
  // Clearing the deadline makes the connection usable again.
  ASSERT_FALSE(b.SetDeadline(std::nullopt));
  auto r = b.Read(buf, sizeof(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "x");
}

TEST(SocketConnTest, WriteBlockedOnFullBufferEndsAtDeadline) {
  Pair p;
  SocketConn& a = *p.a;
  ASSERT_FALSE(a.SetDeadline(std::chrono::steady_clock::now() + 50ms));
  std::string chunk(1 << 16, 'z');
  Error err;
  for (int i = 0; i < 4096 && !err; ++i) err = a.Write(chunk.data(), chunk.size()).error();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded()));
}

TEST(SocketConnTest, CloseTwiceAndUseAfterClose) {
  Pair p;
  SocketConn& a = *p.a;
  EXPECT_FALSE(a.Close());
  EXPECT_EQ(a.Fd(), -1);
  EXPECT_TRUE(Is(a.Close(), ErrClosedConnection()));
  char buf[1];
  EXPECT_TRUE(Is(a.Read(buf, 1).error(), ErrClosedConnection()));
  EXPECT_TRUE(Is(a.Write("x", 1).error(), ErrClosedConnection()));
  EXPECT_TRUE(Is(a.SetDeadline(std::nullopt), ErrClosedConnection()));
}

// A listening socket bound at path with the given backlog; empty on failure.
UniqueFd listenAt(const std::string& path, int backlog) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.get(), backlog) != 0) {
    return UniqueFd();
  }
  return listener;
}

TEST(SocketConnTest, DialUnixConnectsToListenerAndReportsMissingPath) {
  char dir_template[] = "/tmp/socketconn.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string path = dir + "/s.sock";

  EXPECT_EQ(ErrnoOf(DialUnix(Context::Background(), path).error()), ENOENT);
  EXPECT_EQ(ErrnoOf(DialUnix(Context::Background(), std::string(200, 'a')).error()), EINVAL);

  UniqueFd listener = listenAt(path, 4);
  ASSERT_TRUE(listener);

  auto dialed = DialUnix(Context::Background(), path);
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  SocketConn server(std::move(accepted));
  ASSERT_TRUE((*dialed)->Write("ping", 4).ok());
  char buf[8];
  auto r = server.Read(buf, sizeof(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "ping");

  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// A full backlog: the listener accepts nothing and every place in its queue is taken.
TEST(DialUnixTest, WaitsForRoomInAFullBacklogWithinItsContext) {
  char dir_template[] = "/tmp/socketconn.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/s.sock";
  UniqueFd listener = listenAt(path, 1);
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 100; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(fd));
  }
  ASSERT_FALSE(queued.empty());

  // Bounded: the dial ends with its context, not with the refusal of the moment.
  auto timedOut = DialUnix(WithTimeout(Context::Background(), 50ms), path);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(Is(timedOut.error(), ErrDeadlineExceeded())) << timedOut.error().Message();

  // Released: once the dial waits, the listener takes a queued connection and the dial gets its place.
  UniqueFd accepted;
  SetWaitHook([&] {
    if (!accepted) accepted.Reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  auto dialed = DialUnix(WithTimeout(Context::Background(), 60s), path);
  SetWaitHook(nullptr);
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  EXPECT_TRUE(accepted);

  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace base
