/*
 * One thread accepts connections and gives each to a worker thread that runs the handler; a
 * Connection lets a handler read and write under a deadline. mu_ guards workers_, active_,
 * perUser_ and stopped_, and changed_ is signalled when a worker ends or the server stops. Stop
 * cancels the shared context, joins the accept thread and then the workers, so no worker can be
 * added after the list is taken.
 */
#include "helperserver/server.h"

#include <poll.h>

#include <utility>

#include "operation/streamio.h"

namespace helperserver {

Server::Server(std::unique_ptr<Listener> listener, Handler handler, ServerOptions options)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The stop's descriptor, which the accept loop polls, exists before the loop starts: the
  // server's descriptors are the same from its start on.
  (void)ctx_.CancelFd();
  // With a bound of 0 the accept loop would wait until the stop, since active_ < 0 is never true,
  // and every connection of a known user would be refused.
  if (options_.MaxConnections == 0) options_.MaxConnections = 1;
  if (options_.MaxConnectionsPerUser == 0) options_.MaxConnectionsPerUser = 1;
}

std::unique_ptr<Server> Server::Start(std::unique_ptr<Listener> listener, Handler handler, ServerOptions options) {
  std::unique_ptr<Server> server(new Server(std::move(listener), std::move(handler), std::move(options)));
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  cancel_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Workers take mu_ to record their end, so they are joined after it is released. A handler
    // that ignores its context holds up Stop.
    workers.swap(workers_);
  }
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

size_t Server::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

void Server::reapLocked(std::unique_lock<std::mutex>& lock) {
  std::list<Worker> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      auto next = std::next(it);
      finished.splice(finished.end(), workers_, it);
      it = next;
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (Worker& w : finished) w.thread.join();
  lock.lock();
}

void Server::acceptLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      reapLocked(lock);
      // Wait for a free slot; clients meanwhile wait in the backlog.
      changed_.wait(lock, [&] { return stopped_ || active_ < options_.MaxConnections; });
      if (stopped_) return;
    }
    base::Result<base::UniqueFd> fd = listener_->Accept(ctx_);
    if (!fd.ok()) {
      if (ctx_.Done()) return;
      // Out of descriptors or another failure: report it, give connections a moment to end and
      // accept again. The loop itself only ends with the server.
      if (options_.OnAcceptError) options_.OnAcceptError(fd.error());
      std::unique_lock<std::mutex> lock(mu_);
      // Only this thread raises active_, so during the wait it can only fall: from 3, the first
      // connection to end makes it 2 and the retry starts early.
      size_t before = active_;
      changed_.wait_for(lock, options_.AcceptRetry, [&] { return stopped_ || active_ < before; });
      if (stopped_) return;
      continue;
    }
    std::optional<uint32_t> user;
    if (options_.PeerUser) {
      user = options_.PeerUser(fd->get());
      if (!user) {
        if (options_.OnRefused) options_.OnRefused(std::nullopt);
        continue;  // the descriptor closes here
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    if (user && perUser_[*user] >= options_.MaxConnectionsPerUser) {
      // Called with mu_ held, so the callback must not call Active or Stop.
      if (options_.OnRefused) options_.OnRefused(user);
      continue;
    }
    ++active_;
    if (user) ++perUser_[*user];
    workers_.emplace_back();
    // List nodes keep their address, so the pointer stays valid while other workers come and go.
    // The thread is assigned under mu_, which the worker needs to set done, so reapLocked never
    // meets a finished worker without its thread.
    Worker* worker = &workers_.back();
    worker->thread = std::thread([this, worker, user, f = std::move(*fd)]() mutable {
      handler_(ctx_, std::move(f));
      {
        std::lock_guard<std::mutex> l(mu_);
        --active_;
        if (user && --perUser_[*user] == 0) perUser_.erase(*user);
        worker->done = true;
      }
      changed_.notify_all();
    });
  }
}

Connection::Connection(const base::Context& ctx, base::UniqueFd fd, base::Duration readTimeout)
    : ctx_(ctx),
      fd_(std::move(fd)),
      readTimeout_(readTimeout),
      reader_(ctx, fd_.get()),
      writer_(ctx, fd_.get()),
      frames_(helperwire::NewFramer(&reader_, &writer_)) {}

base::Context Connection::readContext() {
  base::SteadyTime until = std::chrono::steady_clock::now() + readTimeout_;
  // With a timeout of 20 seconds and a deadline 3 seconds away, the read ends after 3.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  return base::WithDeadline(ctx_, until);
}

// Reads the socket directly and not through reader_, so bytes put back with Unread are not seen
// here.
base::Result<MessageByte> Connection::ReceiveMessage() { return ReceiveMessageByte(readContext(), fd_.get()); }

void Connection::Unread(std::string bytes) { reader_.Unread(std::move(bytes)); }

base::Result<std::string> Connection::ReadExactly(size_t n) {
  // One deadline covers all n bytes; a peer that sends them singly does not extend it.
  reader_.SetContext(readContext());
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> r = frames_->reader()->Read(out.data() + got, n - got);
    if (!r.ok()) return r.error();
    got += *r;
  }
  return out;
}

base::Result<std::string> Connection::ReadFrame() {
  reader_.SetContext(readContext());
  return frames_->ReadFrame();
}

base::Error Connection::WriteAll(std::string_view bytes) {
  writer_.SetContext(readContext());
  return streamio::WriteAll(&writer_, bytes);
}

}  // namespace helperserver
