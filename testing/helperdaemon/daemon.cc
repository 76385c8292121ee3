/*
 * Plays the install helper daemon inside the test process. Start listens on a socket and serves
 * each connection, whose first message decides whether it is a probe or a coordinator session. A
 * coordinator hands over descriptors, then an open frame, then action frames one at a time. The
 * daemon prepares a regular answer to each request, lets the Behaviour change it, and sends it
 * through deliver, which can also delay, falsify or withhold it. Each step goes into the
 * connection's record under one mutex, and WaitFor wakes on every change.
 */
#include "helperdaemon/daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crypto.h"
#include "helperwire/frame.h"

namespace helperdaemon {

// The gate is a cancellable context and opening it is the cancellation, so it cannot close again
// and releases every waiter. The background context is only a placeholder until the cancellable
// one is made.
Gate::Gate() : ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  open_ = cancel;
}

void Gate::Open() { open_(); }

// True means the gate is open, false that the caller's context ended or the poll failed first.
// Checking the gate before polling lets an open one win even over a context that has already
// ended.
bool Gate::Wait(const base::Context& ctx) const {
  if (ctx_.Done()) return true;
  base::PollResult r = base::PollFd(ctx, ctx_.CancelFd(), POLLIN);
  return !r.err;
}

namespace {

constexpr char artifactByte = 0x01;
constexpr char sourceByte = 0x02;
// Same value as sourceByte. Position and descriptors tell them apart: a probe is a first message
// without descriptors, the source message a second one with them.
constexpr char probeByte = 0x02;

// SHA-256 of the whole file behind fd, read with pread so the holder's offset is untouched.
std::string digestOf(int fd) {
  base::Sha256 sha;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // Advancing by what was really read allows for short reads: 70000 bytes may come as 65536 and
    // 4464, and the following 0 ends the loop.
    ssize_t n = base::RetryEintr([&] { return ::pread(fd, buf, sizeof(buf), offset); });
    if (n <= 0) break;
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
    offset += n;
  }
  return sha.HexDigest();
}

}  // namespace

Daemon::Daemon(std::shared_ptr<Behaviour> behaviour, DaemonOptions options)
    : behaviour_(std::move(behaviour)), options_(std::move(options)) {}

base::Result<std::unique_ptr<Daemon>> Daemon::Start(const std::string& socketPath,
                                                    std::shared_ptr<Behaviour> behaviour, DaemonOptions options) {
  ASSIGN_OR_RETURN(std::unique_ptr<helperserver::Listener> listener, helperserver::Listener::Listen(socketPath));
  // From here on behaviour_ is not null, so the serving code calls it unchecked.
  if (!behaviour) behaviour = std::make_shared<PlainBehaviour>();
  std::unique_ptr<Daemon> daemon(new Daemon(std::move(behaviour), std::move(options)));
  // Taken now because the listener is moved into the server below.
  daemon->path_ = listener->path();
  helperserver::ServerOptions serverOptions;
  serverOptions.MaxConnections = daemon->options_.MaxConnections;
  // The callbacks keep a plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // as the daemon itself does not move.
  serverOptions.OnAcceptError = [d = daemon.get()](const base::Error& err) {
    {
      std::lock_guard<std::mutex> lock(d->mu_);
      d->acceptFailures_.push_back(err.Message());
    }
    d->changed_.notify_all();
  };
  daemon->server_ = helperserver::Server::Start(
      std::move(listener),
      [d = daemon.get()](const base::Context& ctx, base::UniqueFd fd) { d->serve(ctx, std::move(fd)); },
      std::move(serverOptions));
  return daemon;
}

// Stops the server while the members its callbacks use still exist.
Daemon::~Daemon() { Stop(); }

void Daemon::Stop() {
  if (server_) server_->Stop();
}

std::vector<ConnectionRecord> Daemon::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

size_t Daemon::HeldDescriptors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

std::vector<std::string> Daemon::AcceptFailures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acceptFailures_;
}

// The predicate runs with the mutex held, so it must use the records it is given and not call
// Connections, HeldDescriptors or AcceptFailures, which would lock it again. On timeout the result
// is the predicate's last answer.
bool Daemon::WaitFor(const std::function<bool(const std::vector<ConnectionRecord>&)>& pred,
                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(records_); });
}

// Records are addressed by index because another connection may grow the vector and move them.
// OnEvent gets a copy after the lock is released, so it may query the daemon.
void Daemon::update(size_t index, const std::string& event, const std::function<void(ConnectionRecord&)>& change) {
  ConnectionRecord copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    change(records_[index]);
    copy = records_[index];
  }
  changed_.notify_all();
  if (options_.OnEvent) options_.OnEvent(event, copy);
}

// Ownership moves to held, while the record gets bare descriptor numbers that are valid only until
// the connection ends. Identities stay aligned with Descriptors: one that cannot be determined
// still takes a place, as an empty FileIdentity.
DescriptorMessage Daemon::keep(MessageByte message, std::vector<base::UniqueFd>& held) {
  DescriptorMessage kept;
  kept.Byte = message.Byte;
  kept.Truncated = message.Truncated;
  std::lock_guard<std::mutex> lock(mu_);
  for (base::UniqueFd& f : message.Files) {
    base::Result<FileIdentity> id = IdentityOf(f.get());
    kept.Identities.push_back(id.ok() ? *id : FileIdentity{});
    kept.Descriptors.push_back(f.get());
    held.push_back(std::move(f));
    ++held_;
  }
  return kept;
}

void Daemon::serve(const base::Context& ctx, base::UniqueFd fd) {
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    index = records_.size();
    records_.emplace_back();
  }
  helperserver::Connection conn(ctx, std::move(fd), options_.ReadTimeout);
  base::Result<MessageByte> first = conn.ReceiveMessage();
  if (!first.ok()) {
    update(index, "end", [&](ConnectionRecord& r) {
      r.Violation = "no message: " + first.error().Message();
      r.Ended = true;
    });
    return;
  }
  if (first->Byte == probeByte && first->Files.empty()) {
    serveProbe(index, conn);
  } else {
    serveCoordinator(index, conn, std::move(*first));
  }
  // Comes after the session has released its descriptors, so whoever sees Ended also finds them
  // gone from HeldDescriptors.
  update(index, "end", [](ConnectionRecord& r) { r.Ended = true; });
}

// Returns true only if the answer was written and the session may go on; callers hang up
// otherwise. The delay and the gate come first, so closing or falling silent can be timed too.
bool Daemon::deliver(helperserver::Connection& conn, const Delivery& how, const std::string& body) {
  const base::Context& ctx = conn.context();
  if (how.Delay.count() > 0 && ctx.Sleep(how.Delay)) return false;
  if (how.HoldUntil && !how.HoldUntil->Wait(ctx)) return false;
  if (how.Close) return false;
  if (how.Silent) {
    // Read and drop whatever comes until the peer leaves or the daemon stops.
    helperserver::ContextReader reader(ctx, conn.fd());
    char buf[4096];
    while (reader.Read(buf, sizeof(buf)).ok()) {
    }
    return false;
  }
  // Raw replaces the regular body, and Rewrite then works on whichever of the two was chosen.
  std::string bytes = how.Raw ? *how.Raw : body;
  if (how.Rewrite) bytes = how.Rewrite(bytes);
  return !conn.WriteAll(bytes) && !how.CloseAfter;
}

void Daemon::serveProbe(size_t index, helperserver::Connection& conn) {
  update(index, "probe", [](ConnectionRecord& r) { r.Kind = ConnectionKind::Probe; });
  base::Result<std::string> read = conn.ReadExactly(32);
  if (!read.ok()) {
    update(index, "violation", [&](ConnectionRecord& r) { r.Violation = "short probe"; });
    return;
  }
  const std::string& nonce = *read;
  update(index, "probe nonce", [&](ConnectionRecord& r) { r.ProbeNonce = nonce; });
  // The regular answer is 33 bytes: the probe byte and the 32-byte nonce sent back.
  ProbeAnswer answer{std::string(1, probeByte) + nonce, {}};
  behaviour_->Probe(nonce, answer);
  deliver(conn, answer.How, answer.Bytes);
}

void Daemon::serveCoordinator(size_t index, helperserver::Connection& conn, MessageByte first) {
  update(index, "connected", [](ConnectionRecord& r) { r.Kind = ConnectionKind::Coordinator; });
  auto violation = [&](const std::string& what) {
    update(index, "violation", [&](ConnectionRecord& r) { r.Violation = what; });
  };
  if (first.Byte != artifactByte) return violation("connection did not begin with the artifact message");
  // Received descriptors live as long as this connection is served.
  std::vector<base::UniqueFd> held;
  // Runs on every way out of the session. The size must be read before the vector is cleared, and
  // both happen under the lock so that the count matches what is open.
  base::ScopeGuard release([&] {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= held.size();
    held.clear();
  });
  DescriptorMessage artifacts = keep(std::move(first), held);
  // An incomplete set does not end the session here: the open frame is still read, so that the
  // peer gets a proper rejection.
  bool descriptorsComplete = artifacts.Descriptors.size() == 4 && !artifacts.Truncated;
  update(index, "artifacts", [&](ConnectionRecord& r) { r.Messages.push_back(artifacts); });

  // Either the source message, or (recovery mode) the first byte of the open frame.
  base::Result<MessageByte> second = conn.ReceiveMessage();
  if (!second.ok()) return violation("no open frame: " + second.error().Message());
  std::optional<DescriptorMessage> sources;
  if (second->Byte == sourceByte && !second->Files.empty()) {
    sources = keep(std::move(*second), held);
    descriptorsComplete = descriptorsComplete && sources->Descriptors.size() == 2 && !sources->Truncated;
    update(index, "sources", [&](ConnectionRecord& r) { r.Messages.push_back(*sources); });
  } else if (second->Byte == '{' && second->Files.empty()) {
    // The byte was read only to tell the two cases apart, and ReadFrame needs it back to see the
    // whole frame.
    conn.Unread("{");
  } else {
    return violation("unexpected message before the open frame");
  }

  base::Result<std::string> openFrame = conn.ReadFrame();
  if (!openFrame.ok()) return violation("open frame unreadable: " + openFrame.error().Message());
  helperwire::OpenRequest request;
  bool decoded = !helperwire::Decode(*openFrame, &request);
  // The raw text is recorded even if it did not decode.
  update(index, "open", [&](ConnectionRecord& r) {
    r.OpenFrame = *openFrame;
    if (decoded) r.Open = request;
  });
  // Without a decodable request there is nothing to echo: the daemon hangs up.
  if (!decoded) return violation("open frame undecodable");

  OpenAnswer answer;
  answer.Response = {1, request.OperationID, request.RequestDigest, request.Nonce,
                     std::string(helperwire::StatusReady), std::nullopt};
  auto reject = [&](std::string_view stage, std::string detail) {
    answer.Response.Status = std::string(helperwire::StatusRejected);
    answer.Response.Failure = helperwire::OpenFailure{std::string(stage), std::move(detail)};
  };
  // The first failing check decides the stage. The order also protects the digest check, which
  // reads the second source descriptor: a source message without exactly two was already rejected.
  // Without a source message no digest is compared.
  if (!descriptorsComplete) {
    reject(helperwire::OpenFailureStageArtifacts, "descriptor messages are incomplete");
  } else if (!helperwire::ValidOpenRequest(request, options_.AcceptedPlatforms)) {
    reject(helperwire::OpenFailureStageRequest, "open request is invalid");
  } else if (sources && digestOf(sources->Descriptors[1]) != request.RequestDigest) {
    reject(helperwire::OpenFailureStageRequest, "request document does not match its digest");
  }
  // Comes after the checks, so the behaviour can turn a rejection into ready or the reverse. The
  // record keeps this response, not the bytes that Raw or Rewrite may put in its place.
  behaviour_->Open(request, answer);
  update(index, "open answer", [&](ConnectionRecord& r) { r.OpenReply = answer.Response; });
  if (!deliver(conn, answer.How, strictjson::Encode(answer.Response) + "\n")) return;
  if (answer.Response.Status != helperwire::StatusReady) return;

  for (;;) {
    base::Result<std::string> frame = conn.ReadFrame();
    if (!frame.ok()) {
      // The end of the stream between actions is the normal way for a session to finish.
      if (!base::Is(frame.error(), base::ErrEOF())) violation("action frame unreadable: " + frame.error().Message());
      return;
    }
    helperwire::ActionRequest action;
    bool ok = !helperwire::Decode(*frame, &action);
    // Both values come from the open request, whatever the frame held, so validation and the
    // record see the action tied to this session.
    action.OperationID = request.OperationID;
    action.RequestDigest = request.RequestDigest;
    // An undecodable frame is added to ActionFrames only, so that list can be longer than Actions.
    update(index, "action", [&](ConnectionRecord& r) {
      r.ActionFrames.push_back(*frame);
      if (ok) r.Actions.push_back(action);
    });
    if (!ok || !helperwire::ValidActionRequest(action)) return violation("invalid action request");
    ActionAnswer reply;
    reply.Response.SchemaVersion = 1;
    reply.Response.Verb = action.Verb;
    reply.Response.ArtifactRole = action.ArtifactRole;
    reply.Response.Finalization = action.Finalization;
    // Success is the default, so a behaviour that leaves the reply alone lets every valid action
    // succeed.
    reply.Response.Status = std::string(helperwire::StatusSucceeded);
    behaviour_->Act(action, reply);
    if (!deliver(conn, reply.How, strictjson::Encode(reply.Response) + "\n")) return;
  }
}

}  // namespace helperdaemon
