#include "base/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {

namespace {

// The longest pause between two tries to connect to a listener whose backlog is full.
constexpr Duration kDialRetryPause = std::chrono::milliseconds(50);

// Like a network connection, a passed deadline fails the call before any I/O is tried.
Error deadlinePassed(const std::optional<SteadyTime>& deadline) {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return ErrDeadlineExceeded();
  return Error();
}

}  // namespace

Error WaitFd(const Context& ctx, int fd, short events, std::optional<SteadyTime> deadline) {
  PollResult r = PollFdUntil(ctx, fd, events, deadline);
  if (r.err) return r.err;
  if (r.revents & POLLNVAL) return SyscallErr("poll", EBADF);
  // Readiness, hang-up and socket errors all let the following call report what happened.
  return Error();
}

Result<size_t> SocketConn::Read(char* buf, size_t len) {
  if (!fd_) return ErrClosedConnection();
  if (len == 0) return size_t{0};
  for (;;) {
    RETURN_IF_ERROR(deadlinePassed(deadline_));
    ssize_t n = ::recv(fd_.get(), buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF();
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return SyscallErr("read", e);
    RETURN_IF_ERROR(WaitFd(Context::Background(), fd_.get(), POLLIN, deadline_));
  }
}

Result<size_t> SocketConn::Write(const char* buf, size_t len) {
  if (!fd_) return ErrClosedConnection();
  if (len == 0) return size_t{0};
  for (;;) {
    RETURN_IF_ERROR(deadlinePassed(deadline_));
    ssize_t n = ::send(fd_.get(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return SyscallErr("write", e);
    RETURN_IF_ERROR(WaitFd(Context::Background(), fd_.get(), POLLOUT, deadline_));
  }
}

Error SocketConn::SetDeadline(std::optional<SteadyTime> deadline) {
  if (!fd_) return ErrClosedConnection();
  deadline_ = deadline;
  return Error();
}

Error SocketConn::Close() {
  if (!fd_) return ErrClosedConnection();
  return fd_.Close();
}

Result<std::unique_ptr<SocketConn>> DialUnix(const Context& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return PathErr("dial", path, EINVAL);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (Error err = ctx.Err()) return err;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return SyscallErr("socket", errno);
  // A listener whose backlog is full refuses a non-blocking connect at once (EAGAIN on a unix
  // socket) where a blocking one would wait for room: wait and try again until the context ends.
  for (Duration pause = std::chrono::milliseconds(1);; pause = std::min<Duration>(pause * 2, kDialRetryPause)) {
    int r = RetryEintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); });
    if (r == 0) break;
    int e = errno;
    if (e == EAGAIN) {
      RETURN_IF_ERROR(ctx.Sleep(pause));
      continue;
    }
    if (e != EINPROGRESS) return PathErr("dial", path, SyscallErr("connect", e));
    RETURN_IF_ERROR(WaitFd(ctx, fd.get(), POLLOUT, std::nullopt));
    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return SyscallErr("getsockopt", errno);
    if (so_error != 0) return PathErr("dial", path, SyscallErr("connect", so_error));
    break;
  }
  return std::make_unique<SocketConn>(std::move(fd));
}

Result<std::pair<UniqueFd, UniqueFd>> UnixSocketPair(int type) {
  int sv[2];
  if (::socketpair(AF_UNIX, (type == 0 ? SOCK_STREAM : type) | SOCK_CLOEXEC, 0, sv) != 0) {
    return SyscallErr("socketpair", errno);
  }
  return std::make_pair(UniqueFd(sv[0]), UniqueFd(sv[1]));
}

Result<std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>>> SocketConnPair() {
  ASSIGN_OR_RETURN(auto fds, UnixSocketPair());
  return std::make_pair(std::make_unique<SocketConn>(std::move(fds.first)),
                        std::make_unique<SocketConn>(std::move(fds.second)));
}

}  // namespace base
