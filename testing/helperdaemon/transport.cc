/*
 * Moves bytes and file descriptors over Unix stream sockets, with its waits bound to a context.
 * Accept yields non-blocking connections, and ReceiveMessageByte takes one byte along with the
 * descriptors attached to it. Receiving and sending share a pattern: try without blocking, poll
 * under the context only when the socket is not ready, then try again.
 */
#include "helperdaemon/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace helperdaemon {

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero, which the zeroed addr supplies. With the
  // 108-byte sun_path of Linux, 107 bytes is the longest path accepted.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return base::PathErr("listen", path, EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::SyscallErr("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::PathErr("bind", path, errno);
  }
  if (::listen(fd.get(), 16) != 0) {
    // Saved first because unlink can overwrite errno. The socket file exists since bind, and there
    // is no Listener yet whose destructor would remove it.
    int e = errno;
    ::unlink(path.c_str());
    return base::SyscallErr("listen", e);
  }
  return std::unique_ptr<Listener>(new Listener(std::move(fd), path));
}

Listener::~Listener() { ::unlink(path_.c_str()); }

base::Result<base::UniqueFd> Listener::Accept(const base::Context& ctx) {
  for (;;) {
    base::PollResult r = base::PollFd(ctx, fd_.get(), POLLIN);
    if (r.err) return r.err;
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return base::UniqueFd(fd);
    int e = errno;
    // A client that gives up before it is accepted is no failure of the listener, so the wait goes
    // on.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
    return base::SyscallErr("accept", e);
  }
}

base::Result<FileIdentity> IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::SyscallErr("fstat", errno);
  return FileIdentity{st.st_dev, st.st_ino};
}

base::Result<MessageByte> ReceiveMessageByte(const base::Context& ctx, int fd) {
  constexpr size_t maxFiles = 16;
  alignas(cmsghdr) char control[CMSG_SPACE(maxFiles * sizeof(int))];
  for (;;) {
    MessageByte m;
    iovec iov{&m.Byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return base::SyscallErr("recvmsg", e);
      base::PollResult r = base::PollFd(ctx, fd, POLLIN);
      if (r.err) return r.err;
      continue;
    }
    if (n == 0) return base::ErrEOF();
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      // With two descriptors, cmsg_len is CMSG_LEN(0) plus 8 bytes, which gives a count of 2.
      size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
        m.Files.emplace_back(received);
      }
    }
    // Set when more descriptors were sent than control has room for, so Files may be incomplete.
    m.Truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    return m;
  }
}

base::Result<size_t> ContextReader::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  // One call never mixes the two sources: with 3 prefix bytes left and a len of 10 it returns 3,
  // and the next call reads the socket.
  if (!prefix_.empty()) {
    size_t n = std::min(len, prefix_.size());
    std::memcpy(buf, prefix_.data(), n);
    prefix_.erase(0, n);
    return n;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::ErrEOF();
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::SyscallErr("read", e);
    base::PollResult r = base::PollFd(ctx_, fd_, POLLIN);
    if (r.err) return r.err;
  }
}

base::Result<size_t> ContextWriter::Write(const char* buf, size_t len) {
  if (len == 0) return size_t{0};
  for (;;) {
    ssize_t n = ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Can be less than len; the caller has to send the rest. MSG_NOSIGNAL makes a closed peer an
    // EPIPE error instead of a signal that ends the process.
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::SyscallErr("write", e);
    base::PollResult r = base::PollFd(ctx_, fd_, POLLOUT);
    if (r.err) return r.err;
  }
}

}  // namespace helperdaemon
