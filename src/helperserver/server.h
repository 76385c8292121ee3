// Serving the helper socket: an accept loop that survives every accept failure, one thread per
// connection with a bound on their number, and connections whose reads each end at a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "helperserver/transport.h"
#include "helperwire/frame.h"

namespace helperserver {

struct ServerOptions {
  // Connections served at once; further clients wait in the listen backlog.
  size_t MaxConnections = 32;
  // Connections of one user served at once (with PeerUser): a further connection of a user who
  // holds them all is closed at once, so one user's idle connections never keep another user's
  // waiting. Keep it below MaxConnections.
  size_t MaxConnectionsPerUser = 8;
  // The user on the other end of an accepted connection; nullopt when it cannot be read (such a
  // connection is closed). Without it every connection counts against MaxConnections only.
  std::function<std::optional<uint32_t>(int fd)> PeerUser;
  // Told about every connection closed at accept (the user, or nullopt when unknown).
  std::function<void(std::optional<uint32_t> user)> OnRefused;
  // After a failed accept (the descriptor table full, or anything else), the loop waits this long
  // or until a connection ends, then accepts again.
  std::chrono::milliseconds AcceptRetry{200};
  // Told about every accept failure the loop survived.
  std::function<void(const base::Error&)> OnAcceptError;
};

class Server {
 public:
  // Serves one connection; returns when done with it. The descriptor (and anything the handler
  // received on it) is released when it returns. ctx ends when the server stops.
  using Handler = std::function<void(const base::Context& ctx, base::UniqueFd connection)>;

  static std::unique_ptr<Server> Start(std::unique_ptr<Listener> listener, Handler handler,
                                       ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, ends every connection's context and joins the threads. Idempotent.
  void Stop();
  const std::string& path() const { return listener_->path(); }
  // Connections being served now.
  size_t Active() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  Server(std::unique_ptr<Listener> listener, Handler handler, ServerOptions options);
  void acceptLoop();
  // Joins finished workers; called with mu_ held.
  void reapLocked(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<Listener> listener_;
  Handler handler_;
  ServerOptions options_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
  size_t active_ = 0;
  std::map<uint32_t, size_t> perUser_;  // connections served now, by user
  bool stopped_ = false;
};

// What a connection's first message says it is.
enum class ConnectionKind { Unknown, Coordinator, Probe };

// One accepted connection: descriptor messages, frames and raw bytes, each read bounded by the
// read timeout (and by the connection's context).
class Connection {
 public:
  Connection(const base::Context& ctx, base::UniqueFd fd, base::Duration readTimeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }
  const base::Context& context() const { return ctx_; }
  // The bound of each later read.
  void SetReadTimeout(base::Duration timeout) { readTimeout_ = timeout; }
  // A deadline no later read or write goes past, whatever its own bound (nullopt: none).
  void SetDeadline(std::optional<base::SteadyTime> deadline) { deadline_ = deadline; }

  // One data byte with its descriptors.
  base::Result<MessageByte> ReceiveMessage();
  // Puts bytes back in front of the stream (a first byte that turned out to begin a frame).
  void Unread(std::string bytes);
  // Exactly n bytes.
  base::Result<std::string> ReadExactly(size_t n);
  // One frame body; failures are helperwire's errInvalidFrame joined with the cause.
  base::Result<std::string> ReadFrame();
  // Writes every byte, bounded by the read timeout as well.
  base::Error WriteAll(std::string_view bytes);

 private:
  base::Context readContext();

  base::Context ctx_;
  base::UniqueFd fd_;
  base::Duration readTimeout_;
  std::optional<base::SteadyTime> deadline_;
  ContextReader reader_;
  ContextWriter writer_;
  std::unique_ptr<helperwire::Framer> frames_;
};

}  // namespace helperserver
