// A test install helper daemon that speaks the daemon's side of the helper protocol: it listens
// on a unix socket path, receives and keeps the descriptor messages, checks and answers the open
// frame, answers every action frame and the launch probe, and records everything it received.
//
// The protocol handling here is separate from what the daemon decides to answer: a Behaviour
// gets the answer the daemon would give by itself (echoes filled in, ready or a rejection from
// the daemon's own checks, "succeeded" for every action) and may change it or how it is
// delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "helperserver/server.h"
#include "helperserver/transport.h"
#include "helperwire/action.h"
#include "helperwire/open.h"

namespace helperdaemon {

using helperserver::ConnectionKind;
using helperserver::FileIdentity;
using helperserver::IdentityOf;
using helperserver::MessageByte;

// Opened once by a test; a daemon holding an answer until then goes on.
class Gate {
 public:
  Gate();
  void Open();
  // True once the gate is open; false when ctx ended first.
  bool Wait(const base::Context& ctx) const;

 private:
  base::Context ctx_;
  std::function<void()> open_;
};

// How an answer is delivered.
struct Delivery {
  std::shared_ptr<Gate> HoldUntil;       // wait for the gate before answering
  std::chrono::milliseconds Delay{0};    // wait this long before answering
  std::optional<std::string> Raw;        // these exact bytes instead of the encoded answer
  // Turns the encoded answer (with its line feed) into the bytes written instead.
  std::function<std::string(const std::string& frame)> Rewrite;
  bool Close = false;                    // close the connection instead of answering
  bool Silent = false;                   // never answer; keep the connection until the peer leaves
  bool CloseAfter = false;               // close the connection after answering
};

struct OpenAnswer {
  helperwire::OpenResponse Response;
  Delivery How;
};

struct ActionAnswer {
  helperwire::ActionResponse Response;  // OperationID and RequestDigest are never written
  Delivery How;
};

struct ProbeAnswer {
  std::string Bytes;  // 0x02 and the nonce unless changed
  Delivery How;
};

// One descriptor message as received.
struct DescriptorMessage {
  char Byte = 0;
  std::vector<int> Descriptors;         // held by the daemon while it serves the connection
  std::vector<FileIdentity> Identities;  // device and inode of each, in message order
  bool Truncated = false;
};

// Everything one connection brought.
struct ConnectionRecord {
  ConnectionKind Kind = ConnectionKind::Unknown;
  std::vector<DescriptorMessage> Messages;
  std::string OpenFrame;                              // raw body of the open frame
  std::optional<helperwire::OpenRequest> Open;        // as decoded
  std::optional<helperwire::OpenResponse> OpenReply;  // as answered (when encoded)
  std::vector<std::string> ActionFrames;              // raw bodies of the action frames
  std::vector<helperwire::ActionRequest> Actions;     // as decoded, with the session's reference
  std::string ProbeNonce;                             // 32 raw bytes
  std::string Violation;                              // what ended the connection early, if anything
  bool Ended = false;                                 // the daemon is done with the connection
};

class Behaviour {
 public:
  virtual ~Behaviour() = default;
  virtual void Open(const helperwire::OpenRequest& request, OpenAnswer& answer) = 0;
  virtual void Act(const helperwire::ActionRequest& request, ActionAnswer& answer) = 0;
  virtual void Probe(const std::string& nonce, ProbeAnswer& answer) = 0;
};

// Answers everything the way the daemon would by itself.
class PlainBehaviour : public Behaviour {
 public:
  void Open(const helperwire::OpenRequest&, OpenAnswer&) override {}
  void Act(const helperwire::ActionRequest&, ActionAnswer&) override {}
  void Probe(const std::string&, ProbeAnswer&) override {}
};

struct DaemonOptions {
  std::vector<std::string_view> AcceptedPlatforms = {"macos"};
  size_t MaxConnections = 32;
  // Read deadline of every read on a connection.
  base::Duration ReadTimeout = std::chrono::minutes(10);
  // Called (on a daemon thread) for every recorded event, e.g. to journal it.
  std::function<void(const std::string& event, const ConnectionRecord& record)> OnEvent;
};

class Daemon {
 public:
  // Listens at socketPath and serves connections on threads of its own until Stop.
  static base::Result<std::unique_ptr<Daemon>> Start(const std::string& socketPath,
                                                     std::shared_ptr<Behaviour> behaviour,
                                                     DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Stops accepting, ends every connection and joins the threads. Idempotent.
  void Stop();

  const std::string& path() const { return path_; }
  std::vector<ConnectionRecord> Connections() const;
  // Received descriptors the daemon holds now (those of connections still being served).
  size_t HeldDescriptors() const;
  // Accept failures the daemon went on after.
  std::vector<std::string> AcceptFailures() const;
  // Waits until pred holds for the records or the timeout passes; gives whether it held.
  bool WaitFor(const std::function<bool(const std::vector<ConnectionRecord>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  Daemon(std::shared_ptr<Behaviour> behaviour, DaemonOptions options);
  void serve(const base::Context& ctx, base::UniqueFd fd);
  void serveCoordinator(size_t index, helperserver::Connection& conn, MessageByte first);
  void serveProbe(size_t index, helperserver::Connection& conn);
  // Applies `change` to the record of connection `index` under the lock and reports `event`.
  void update(size_t index, const std::string& event, const std::function<void(ConnectionRecord&)>& change);
  // Records the message; its descriptors move to `held` (released when the connection ends).
  DescriptorMessage keep(MessageByte message, std::vector<base::UniqueFd>& held);
  // Waits, then delivers body (or what `how` says instead). False when the connection is done.
  bool deliver(helperserver::Connection& conn, const Delivery& how, const std::string& body);

  std::shared_ptr<Behaviour> behaviour_;
  DaemonOptions options_;
  std::string path_;
  std::unique_ptr<helperserver::Server> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ConnectionRecord> records_;
  std::vector<std::string> acceptFailures_;
  size_t held_ = 0;
};

}  // namespace helperdaemon
