// Stream socket connections with deadlines: blocking calls poll against the deadline.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/fd.h"
#include "base/io.h"

namespace base {

class SocketConn final : public Conn {
 public:
  // Takes ownership of a connected socket descriptor.
  explicit SocketConn(UniqueFd fd) : fd_(std::move(fd)) {}
  ~SocketConn() override = default;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Result<size_t> Read(char* buf, size_t len) override;
  Result<size_t> Write(const char* buf, size_t len) override;
  Error SetDeadline(std::optional<SteadyTime> deadline) override;
  // Closes the descriptor; a second Close gives ErrClosedConnection.
  Error Close() override;

  // The socket descriptor (-1 once closed); still owned by the connection.
  int Fd() const { return fd_.get(); }
  std::optional<SteadyTime> deadline() const { return deadline_; }

 private:
  UniqueFd fd_;
  std::optional<SteadyTime> deadline_;
};

// Connects a unix stream socket at `path` under the context. While the listener's backlog is full
// it waits for room (trying again, at most 50 ms apart) until the context ends.
Result<std::unique_ptr<SocketConn>> DialUnix(const Context& ctx, const std::string& path);

// A connected pair of unix sockets of `type` (SOCK_STREAM by default), close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> UnixSocketPair(int type = 0);

// Two connected unix stream socket connections.
Result<std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>>> SocketConnPair();

// Waits until fd is ready for `events` or `deadline` (nullopt: no deadline) passes.
Error WaitFd(const Context& ctx, int fd, short events, std::optional<SteadyTime> deadline);

}  // namespace base
