/*
 * Runs a unix stream socket server: it claims a filesystem path, hands out connections, and moves
 * bytes and descriptors over them. Listen passes the path through the guard checks when asked,
 * then binds, sets the mode and listens, in that order; the resulting Listener removes the path
 * when destroyed. Accept, ReceiveMessageByte, Read and Write share one pattern: try the call, and
 * on a would-block error wait in PollFd, which ends the wait with the context. An ended stream is
 * reported as ErrEOF.
 */
#include "helperserver/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/path.h"

namespace helperserver {

// Built on the first call, and each call returns the same object, so callers can compare against
// it.
const base::Error& ErrSocketDirectoryUnsafe() {
  static const base::Error err = base::NewError("helper socket directory is unsafe");
  return err;
}

const base::Error& ErrSocketPathOccupied() {
  static const base::Error err = base::NewError("helper socket path is occupied");
  return err;
}

const base::Error& ErrSocketInUse() {
  static const base::Error err = base::NewError("helper socket is in use by another server");
  return err;
}

namespace {

// The directory must be a directory owned by us that nobody else may change.
base::Error checkSocketDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::PathErr("stat", dir, errno);
  // Judged by the effective user and the write bits: mode 0755 passes, while 0775 is refused for
  // its group write bit.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Wrap(dir, ErrSocketDirectoryUnsafe());
  }
  return base::Error();
}

// Something at path: a socket nobody answers on is removed; anything else is refused.
base::Error clearStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is refused as occupied even when
  // it points to a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error();
    return base::PathErr("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return base::Wrap(path, ErrSocketPathOccupied());
  base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return base::SyscallErr("socket", errno);
  int rc = base::RetryEintr([&] { return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); });
  if (rc == 0) return base::Wrap(path, ErrSocketInUse());
  // Only a refused connection proves that nobody listens. Any other failure, such as missing
  // permission, leaves the file in place.
  if (errno != ECONNREFUSED) return base::PathErr("connect", path, errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("unlink", path, errno);
  return base::Error();
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path, const ListenOptions& options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the array, so that the zeroed address keeps a terminating zero
  // after the copy.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return base::PathErr("listen", path, EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (options.Guarded) {
    if (!base::IsAbsolutePath(path) || base::CleanPath(path) != path) return base::PathErr("listen", path, EINVAL);
    // The directory is judged first, so nothing is probed or unlinked in a directory that fails
    // the check.
    RETURN_IF_ERROR(checkSocketDirectory(base::DirName(path)));
    RETURN_IF_ERROR(clearStaleSocket(path, addr));
  }
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::SyscallErr("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::PathErr("bind", path, errno);
  }
  // From here on the path is ours: remove it again on every failure.
  base::ScopeGuard unlinkPath([&] { ::unlink(path.c_str()); });
  // bind creates the file with a mode that depends on the umask. Setting the mode before listen
  // means that no connection is taken under the earlier one.
  if (options.Guarded && ::chmod(path.c_str(), options.Mode) != 0) return base::PathErr("chmod", path, errno);
  if (::listen(fd.get(), options.Backlog) != 0) return base::SyscallErr("listen", errno);
  // The Listener's destructor takes over the removal from here.
  unlinkPath.Dismiss();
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
    // These errors concern one attempt or one lost connection, not the listener, so the loop waits
    // again. Others, such as running out of descriptors, go to the caller.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
    return base::SyscallErr("accept", e);
  }
}

// Asks the open descriptor and not a path, so a later rename does not change the answer.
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
    // One byte per call leaves the bytes that follow, and the descriptors sent with them, in the
    // socket for the next reader.
    iovec iov{&m.Byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // recvmsg overwrites this length, so the header is rebuilt for each attempt.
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
      // The length includes the header. With 4-byte ints and a 16-byte header, a length of 28
      // gives (28 - 16) / 4 = 3 descriptors.
      size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
        // Each descriptor is owned as soon as it is read, so dropping the message closes it.
        m.Files.emplace_back(received);
      }
    }
    m.Truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    return m;
  }
}

base::Result<size_t> ContextReader::Read(char* buf, size_t len) {
  // Without this, recv would return 0 for an empty buffer and that would look like the end of the
  // stream.
  if (len == 0) return size_t{0};
  if (!prefix_.empty()) {
    // Prefix and socket bytes are not mixed in one call: with prefix "abc" and len 2, reads give
    // "ab", then "c", then socket data.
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
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal. The count
    // returned may be less than len.
    ssize_t n = ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::SyscallErr("write", e);
    base::PollResult r = base::PollFd(ctx_, fd_, POLLOUT);
    if (r.err) return r.err;
  }
}

}  // namespace helperserver
