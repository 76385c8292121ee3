/*
 * Listens on a Unix stream socket whose path follows from a request digest and hands out
 * connections whose peers are identified by kernel credentials. NewRestartEndpoint checks
 * principal and digest before it touches the filesystem, then prepares the directory and clears a
 * stale socket; listenUnixEndpoint binds, restricts and rechecks the node. After that the endpoint
 * owns both paths and removes them when it closes. Endpoint and connection each wait on a
 * sharedSocket that another thread may close, with a small mutex for the state beside it. The
 * capture function passes from the platform through the endpoint into each connection.
 */
#include "health/endpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/fd.h"
#include "base/path.h"
#include "health/socket.h"
#include "native/fenra_native.h"
#include "process/process.h"

namespace health {

// A function-local static is built on first use, once even with several threads, so callers can
// match this failure with base::Is instead of by its text.
const base::Error& errInvalidTransport() {
  static const base::Error err = base::NewError("health transport input is invalid");
  return err;
}

const base::Error& errUnixTemporaryRootInvalid() {
  static const base::Error err = base::NewError("Unix temporary root is invalid");
  return err;
}

const base::Error& errUnixSocketOwnershipInvalid() {
  static const base::Error err = base::NewError("Unix health socket ownership is invalid");
  return err;
}

const base::Error& errPeerCredentialsInvalid() {
  static const base::Error err = base::NewError("Darwin health peer credentials are invalid");
  return err;
}

namespace {

// lstat that reports success; st is filled only then.
bool lstatPath(const std::string& path, struct stat* st) {
  // lstat judges a symbolic link as a link, so one planted at the directory or socket path fails
  // the type check in ownedUnixNode. NewRestartEndpoint reads errno after a false result to tell
  // an absent node from another failure.
  return base::RetryEintr([&] { return ::lstat(path.c_str(), st); }) == 0;
}

// A node that is already gone counts as removed, so cleanup succeeds even if something else
// deleted the path first.
base::Error removeIgnoringMissing(const std::string& path, bool directory) {
  int rc = base::RetryEintr([&] { return directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str()); });
  if (rc == 0 || errno == ENOENT) return base::Error();
  return base::PathErr("remove", path, errno);
}

class unixConnection final : public Connection {
 public:
  unixConnection(base::UniqueFd fd, std::function<base::Result<protocol::ProcessSnapshot>(int64_t)> capture)
      : socket_(std::move(fd)), capture_(std::move(capture)) {}
  ~unixConnection() override { (void)socket_.Close(); }

  base::Error Close() override { return socket_.Close(); }

  // The kernel credentials supply pid and uid, and capture_ then describes the process with that
  // pid as it is now. A peer that connected and has since exited therefore gives a capture error.
  // The uid in the principal comes from the socket, not from the snapshot.
  base::Result<health::PeerIdentity> PeerIdentity() override {
    auto fd = socket_.Get();
    if (!fd.ok()) return base::Wrap("access Darwin health connection", base::Errno(EINVAL));
    int32_t pid = 0;
    uint32_t uid = 0;
    if (int rc = FenraHealthPeerCredentials((*fd)->get(), &pid, &uid); rc != 0) {
      return base::Wrap("read Darwin health peer credentials", base::Errno(rc));
    }
    // Zero or a negative number cannot name one process, so it is refused before capture_ sees it.
    if (pid <= 0) return errPeerCredentialsInvalid();
    if (!capture_) return base::Wrap("capture Unix health peer", errInvalidTransport());
    auto snapshot = capture_(pid);
    if (!snapshot.ok()) return base::Wrap("capture Unix health peer", snapshot.error());
    return health::PeerIdentity{*snapshot, protocol::SourcePrincipal{std::string(protocol::PrincipalKindPosix), uid, ""}};
  }

  base::Result<size_t> Read(char* buf, size_t len) override {
    // The bounds are copied once per call: a SetContext or SetDeadline made while this Read waits
    // affects later calls only.
    auto [ctx, deadline] = bounds();
    for (;;) {
      // The socket is non-blocking, so the waiting happens here, where the context, the deadline
      // and a Close can end it.
      ASSIGN_OR_RETURN(auto fd, socket_.Wait(ctx, deadline, POLLIN));
      // A recv of zero bytes returns 0, which the code below would take for the end of the stream.
      if (len == 0) return size_t{0};
      ssize_t n = base::RetryEintr([&] { return ::recv(fd->get(), buf, len, 0); });
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::ErrEOF();
      int e = errno;
      // Readiness is only a hint. If the data is not there after all, the loop waits again under
      // the same bounds.
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      return base::SyscallErr("read", e);
    }
  }

  // Writes everything unless an error ends it early.
  base::Result<size_t> Write(const char* buf, size_t len) override {
    // One deadline covers the whole write, not each chunk. An error discards the count, so the
    // caller does not learn how many bytes had already gone out.
    auto [ctx, deadline] = bounds();
    size_t done = 0;
    while (done < len) {
      ASSIGN_OR_RETURN(auto fd, socket_.Wait(ctx, deadline, POLLOUT));
      // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
      ssize_t n = base::RetryEintr(
          [&] { return ::send(fd->get(), buf + done, len - done, MSG_NOSIGNAL); });
      if (n >= 0) {
        // A short send is normal: with len 10 and 4 bytes taken, the next round sends 6 bytes from
        // buf + 4.
        done += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      return base::SyscallErr("write", e);
    }
    return done;
  }

  void SetContext(const base::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    ctx_ = ctx;
  }

  base::Error SetDeadline(std::optional<base::SteadyTime> deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
    return base::Error();
  }

 private:
  // Returns copies so that mu_ is free while Read or Write waits; otherwise SetContext in another
  // thread would block behind them.
  std::pair<base::Context, std::optional<base::SteadyTime>> bounds() {
    std::lock_guard<std::mutex> lock(mu_);
    return {ctx_, deadline_};
  }

  sharedSocket socket_;
  std::function<base::Result<protocol::ProcessSnapshot>(int64_t)> capture_;
  std::mutex mu_;  // guards ctx_ and deadline_
  // Until SetContext or SetDeadline is called, nothing but the peer, an error or a Close ends a
  // wait.
  base::Context ctx_ = base::Context::Background();
  std::optional<base::SteadyTime> deadline_;
};

// Owns the listener and both filesystem paths. Destroying the object closes it, so the socket can
// be reached only while the endpoint is alive.
class unixEndpoint final : public Endpoint {
 public:
  unixEndpoint(base::UniqueFd listener, std::string address, std::string directory,
               std::function<base::Result<protocol::ProcessSnapshot>(int64_t)> capture)
      : listener_(std::move(listener)),
        address_(std::move(address)),
        directory_(std::move(directory)),
        capture_(std::move(capture)) {}
  ~unixEndpoint() override { (void)Close(); }

  base::Result<std::unique_ptr<Connection>> Accept(const base::Context& ctx) override {
    {
      // The lock covers just the flag and is released before the wait, because Close needs the
      // same mutex to release a blocked Accept.
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return base::ErrClosedConnection();
    }
    for (;;) {
      auto fd = listener_.Wait(ctx, std::nullopt, POLLIN);
      if (!fd.ok()) {
        // The context is asked first, so its error wins even if the endpoint was closed at the
        // same moment.
        if (base::Error err = ctx.Err()) {
          // An endpoint whose wait ran out is finished: nothing may connect to it any more.
          (void)Close();
          return err;
        }
        return fd.error();
      }
      // The flags are set in the accept call itself: a process started by another thread cannot
      // inherit the descriptor, and Read and Write depend on non-blocking mode, which Linux does
      // not pass on from the listener.
      int conn = base::RetryEintr([&] { return ::accept4((*fd)->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
      if (conn >= 0) {
        auto connection = std::make_unique<unixConnection>(base::UniqueFd(conn), capture_);
        if (listener_.Closed()) {
          // Closed by another thread while this connection came in.
          (void)connection->Close();
          return base::ErrClosedConnection();
        }
        return std::unique_ptr<Connection>(std::move(connection));
      }
      int e = errno;
      // The peer gave up between readiness and accept: wait for the next one.
      if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
      // A failure caused by a concurrent Close is reported as the close, not as whatever errno
      // accept left.
      if (listener_.Closed()) return base::ErrClosedConnection();
      return base::SyscallErr("accept", e);
    }
  }

  std::string Address() const override { return address_; }

  // The first caller does the work; a later one returns success at once, perhaps while the removal
  // is still running. The braced list is evaluated left to right: listener, socket file,
  // directory. The directory must come last because rmdir needs it empty.
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return base::Error();
      // Set before the removal and kept even if that fails, so a later Close cannot delete paths
      // that a newer endpoint for the same digest has created.
      closed_ = true;
    }
    // The slow part runs outside the mutex.
    return base::Join({listener_.Close(), removeIgnoringMissing(address_, false), removeIgnoringMissing(directory_, true)});
  }

 private:
  std::mutex mu_;  // guards closed_
  bool closed_ = false;
  sharedSocket listener_;
  const std::string address_;
  const std::string directory_;
  std::function<base::Result<protocol::ProcessSnapshot>(int64_t)> capture_;
};

}  // namespace

// Besides fixing the spelling, this ensures that the digits cut out for the directory name are all
// there and contain no slash or dot.
bool validRequestDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> canonicalUnixTemporaryRoot() {
  char* resolved = ::realpath("/tmp", nullptr);
  if (resolved == nullptr) return base::Wrap("resolve Unix temporary root", base::PathErr("realpath", "/tmp", errno));
  // realpath allocated the buffer with malloc, so it is copied and then released with free.
  std::string root(resolved);
  std::free(resolved);
  struct stat st;
  if (!lstatPath(root, &st) || !S_ISDIR(st.st_mode)) return errUnixTemporaryRootInvalid();
  return root;
}

base::Result<std::string> RestartUnixEndpointAddress(std::string_view request_digest) {
  if (!validRequestDigest(request_digest)) return errInvalidTransport();
  ASSIGN_OR_RETURN(std::string root, canonicalUnixTemporaryRoot());
  std::string directory(unixEndpointDirectoryPrefix);
  // With "/tmp" as the root the address has 4 + 1 + 13 + 32 + 1 + 11 = 62 bytes, well below the
  // limit of 100. Digests that agree in their first 32 digits share an address.
  directory.append(request_digest.substr(0, restartEndpointDigestLength));
  return base::JoinPath(root, directory, unixEndpointSocketName);
}

bool ownedUnixNode(const struct stat& st, mode_t type, mode_t perm) {
  // The permissions must be equal, not merely tight enough: 0755 and 0500 both fail where 0700 is
  // asked for. Bits above 0777, such as sticky, are not compared.
  return (st.st_mode & S_IFMT) == type && (st.st_mode & 0777) == perm && st.st_uid == ::geteuid();
}

base::Error validateUnixEndpointPrincipal(const protocol::SourcePrincipal& principal, const EndpointPlatform& platform) {
  if (principal.Kind != protocol::PrincipalKindPosix || !principal.UID || *principal.UID == 0 || !principal.SID.empty()) {
    return errInvalidTransport();
  }
  if (!platform.CurrentPrincipal) return errInvalidTransport();
  // A failure to read the current user is returned unwrapped. Since the requested uid is not 0,
  // the equality below also rules out a coordinator running as root.
  auto current = platform.CurrentPrincipal();
  if (!current.ok()) return current.error();
  if (current->Kind != protocol::PrincipalKindPosix || !current->UID || *current->UID != *principal.UID) {
    return errInvalidTransport();
  }
  return base::Error();
}

bool validUnixAddress(const std::string& directory, const std::string& address) {
  // Comparing with the cleaned form rejects doubled slashes and dot segments, so the name
  // comparisons below work on a path with one spelling.
  if (address.empty() || address.size() > maxUnixSocketPathBytes || !base::IsAbsolutePath(address) ||
      base::CleanPath(address) != address) {
    return false;
  }
  if (base::DirName(address) != directory || base::BaseName(address) != unixEndpointSocketName) return false;
  auto root = canonicalUnixTemporaryRoot();
  if (!root.ok() || base::DirName(directory) != *root) return false;
  // The name must go on after the prefix, but what follows is not checked to be digest digits.
  std::string name = base::BaseName(directory);
  if (name.size() <= unixEndpointDirectoryPrefix.size() || !name.starts_with(unixEndpointDirectoryPrefix)) return false;
  struct stat st;
  if (!lstatPath(directory, &st) || !ownedUnixNode(st, S_IFDIR, 0700)) return false;
  if (!lstatPath(address, &st) || !ownedUnixNode(st, S_IFSOCK, 0600)) return false;
  return true;
}

// The caller creates the directory beforehand. A failure up to and including bind leaves that
// directory to the caller; a later one removes it here.
base::Result<std::unique_ptr<Endpoint>> listenUnixEndpoint(const std::string& directory, const std::string& address,
                                                           EndpointPlatform platform) {
  struct stat st;
  if (!lstatPath(directory, &st) || !ownedUnixNode(st, S_IFDIR, 0700)) return errInvalidTransport();
  if (address.size() > maxUnixSocketPathBytes || base::DirName(address) != directory ||
      base::BaseName(address) != unixEndpointSocketName) {
    return errInvalidTransport();
  }

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Wrap("listen on Unix health socket", base::SyscallErr("socket", errno));
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.data(), address.size());  // fits: at most 100 of 108 bytes
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    return base::Wrap("listen on Unix health socket", base::SyscallErr("bind", errno));
  }
  // From here on the socket file exists; every failure removes it and the directory (Close).
  int listen_rc = ::listen(fd.get(), SOMAXCONN);
  // Saved at once, because building or closing the endpoint may change errno.
  int listen_errno = errno;
  auto endpoint = std::make_unique<unixEndpoint>(std::move(fd), address, directory, std::move(platform.Capture));
  if (listen_rc != 0) {
    (void)endpoint->Close();
    return base::Wrap("listen on Unix health socket", base::SyscallErr("listen", listen_errno));
  }
  // bind creates the file with a mode that depends on the umask. Until this call the 0700
  // directory keeps other users out, and the check below demands exactly 0600.
  if (base::RetryEintr([&] { return ::chmod(address.c_str(), 0600); }) != 0) {
    base::Error cause = base::PathErr("chmod", address, errno);
    (void)endpoint->Close();
    return base::Wrap("restrict Unix health socket", cause);
  }
  if (!validUnixAddress(directory, address)) {
    (void)endpoint->Close();
    return errUnixSocketOwnershipInvalid();
  }
  return std::unique_ptr<Endpoint>(std::move(endpoint));
}

EndpointPlatform DefaultEndpointPlatform() {
  return EndpointPlatform{[] { return process::CurrentPrincipal(); }, [](int64_t pid) { return process::Capture(pid); }};
}

base::Result<std::unique_ptr<Endpoint>> NewRestartEndpoint(const protocol::SourcePrincipal& principal,
                                                           std::string_view request_digest) {
  return NewRestartEndpoint(principal, request_digest, DefaultEndpointPlatform());
}

base::Result<std::unique_ptr<Endpoint>> NewRestartEndpoint(const protocol::SourcePrincipal& principal,
                                                           std::string_view request_digest,
                                                           EndpointPlatform platform) {
  RETURN_IF_ERROR(validateUnixEndpointPrincipal(principal, platform));
  if (!validRequestDigest(request_digest)) return errInvalidTransport();
  ASSIGN_OR_RETURN(std::string address, RestartUnixEndpointAddress(request_digest));
  std::string directory = base::DirName(address);

  struct stat st;
  // A new directory is not examined here; listenUnixEndpoint checks its owner and mode before
  // binding.
  if (base::RetryEintr([&] { return ::mkdir(directory.c_str(), 0700); }) != 0) {
    // Only a directory of our own, reachable by nobody else, is reused.
    if (errno != EEXIST || !lstatPath(directory, &st) || !ownedUnixNode(st, S_IFDIR, 0700)) {
      return errInvalidTransport();
    }
  }
  // The old node has to go first, since bind fails with EADDRINUSE on an existing path.
  if (lstatPath(address, &st)) {
    // A socket left by an earlier coordinator of this operation is replaced; anything else stays.
    if (!ownedUnixNode(st, S_IFSOCK, 0600) || base::RetryEintr([&] { return ::unlink(address.c_str()); }) != 0) {
      return errInvalidTransport();
    }
  } else if (errno != ENOENT) {
    // Only ENOENT shows that the path is free; after another lstat error nothing is known about
    // it.
    return errInvalidTransport();
  }

  auto endpoint = listenUnixEndpoint(directory, address, std::move(platform));
  if (!endpoint.ok()) (void)::rmdir(directory.c_str());  // fails harmlessly when not empty
  return endpoint;
}

}  // namespace health
