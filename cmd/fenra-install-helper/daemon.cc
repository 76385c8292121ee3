/*
 * Serves local connections: a probe gets its nonce echoed, and a coordinator passes descriptors,
 * sends an open frame and then drives one transaction action by action. An open is checked against
 * its peer and the installed application, then claimed under the mutex that also guards the map of
 * served operations, so that two transactions cannot hold the application at once. The records in
 * the store carry a transaction across connections and restarts; the map knows just the live
 * sessions. A session that ends after a possible change, still unfinalized, is handed to a
 * callback, and RestoreKept and FinalizeKept can settle such a transaction without its
 * coordinator.
 */
#include "daemon.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>

#include "base/path.h"
#include "base/socket.h"
#include "bundleinstall/bundleinstall.h"
#include "helperprotocol/helperprotocol.h"
#include "helperwire/frame.h"
#include "actions.h"
#include "native/fenra_native.h"
#include "protocol/protocol.h"
#include "transaction/transaction.h"
#include "updatecapability/updatecapability.h"

namespace installhelper {

using helperserver::Connection;
using helperserver::MessageByte;

// Does not listen yet: the server's callbacks need the address of a complete object, so Start adds
// the server afterwards.
Daemon::Daemon(DaemonConfig config, std::unique_ptr<TransactionStore> store, std::unique_ptr<Engine> engine,
               OpenChecker checker)
    : config_(std::move(config)), store_(std::move(store)), engine_(std::move(engine)), checker_(std::move(checker)) {}

// The order matters: the socket path and the store's directory are read before config and store
// are moved into the daemon, and the server starts last because it may call Serve at once. If
// listening fails, nothing has been started.
base::Result<std::unique_ptr<Daemon>> Daemon::Start(DaemonConfig config, std::unique_ptr<TransactionStore> store,
                                                    std::unique_ptr<Engine> engine, OpenChecker checker) {
  helperserver::ListenOptions listen;
  listen.Guarded = true;
  listen.Mode = 0666;  // every local user may connect; each connection is authenticated
  ASSIGN_OR_RETURN(std::unique_ptr<helperserver::Listener> listener,
                   helperserver::Listener::Listen(config.SocketPath, listen));
  // The verified copies of the cache files and the coordinator are made beside the records.
  checker.SetCopyDirectory(store->directory());
  std::unique_ptr<Daemon> d(new Daemon(std::move(config), std::move(store), std::move(engine), std::move(checker)));
  helperserver::ServerOptions options;
  options.MaxConnections = d->config_.MaxConnections;
  options.MaxConnectionsPerUser = d->config_.MaxConnectionsPerUser;
  // Credentials that cannot be read give no user at all, which the refusal callback below reports
  // with a message of its own.
  options.PeerUser = [](int fd) -> std::optional<uint32_t> {
    int64_t pid = 0;
    uint32_t uid = 0;
    if (FenraRecoveryPeerCredentials(fd, &pid, &uid) != 0) return std::nullopt;
    return uid;
  };
  // The callbacks hold a plain pointer to the daemon. It stays valid because the destructor stops
  // the server before the members go.
  options.OnRefused = [raw = d.get()](std::optional<uint32_t> user) {
    raw->log(user ? "connection of user " + std::to_string(*user) + " refused: it holds every connection it may"
                  : "connection refused: its peer's credentials are unreadable");
  };
  options.OnAcceptError = [raw = d.get()](const base::Error& err) { raw->log("accept failed: " + err.Message()); };
  // A connection may be served before this assignment is done, so nothing on the path from Serve
  // may use server_.
  d->server_ = helperserver::Server::Start(
      std::move(listener),
      [raw = d.get()](const base::Context& ctx, base::UniqueFd fd) { raw->Serve(ctx, std::move(fd)); },
      std::move(options));
  return d;
}

Daemon::~Daemon() { Stop(); }

// Runs again from the destructor after an explicit call, so the server has to accept being stopped
// twice. The pointer is null when Start did not get as far as the server.
void Daemon::Stop() {
  if (server_) server_->Stop();
}

// May be set while sessions are already running, hence the lock; a session that ends before this
// was called finds no function and just logs.
void Daemon::SetOnAbandoned(std::function<void(const std::string&, base::UniqueFd)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onAbandoned_ = std::move(fn);
}

bool Daemon::Served(const std::string& operationId) const {
  std::lock_guard<std::mutex> lock(mu_);
  return served_.count(operationId) > 0;
}

void Daemon::log(const std::string& line) const {
  if (config_.Log) config_.Log(line);
}

// Tells the two kinds of client apart by the first message: the probe byte without descriptors is
// a probe, anything else belongs to a coordinator. The recovery expectation is null for
// connections accepted by the server; when it is given, a probe is refused, since that connection
// exists to carry a recovery.
void Daemon::Serve(const base::Context& ctx, base::UniqueFd fd, const RecoveryExpectation* recovery) {
  Connection conn(ctx, std::move(fd), config_.OpenReadTimeout);
  // One fixed point in time bounds the whole opening. The read timeout alone would let a slow peer
  // stretch it by sending a little at a time.
  conn.SetDeadline(std::chrono::steady_clock::now() + config_.OpenTimeout);
  base::Result<MessageByte> first = conn.ReceiveMessage();
  if (!first.ok()) {
    log("connection ended before its first message: " + first.error().Message());
    return;
  }
  if (first->Byte == helperprotocol::probeMessageByte && first->Files.empty()) {
    if (recovery) {
      log("recovery connection refused: it sent a probe");
      return;
    }
    serveProbe(conn);
    return;
  }
  serveCoordinator(conn, std::move(*first), recovery);
}

// Answers with the probe byte followed by the same nonce, so the client can match the answer to
// its question. No record is read and no operation is claimed.
void Daemon::serveProbe(Connection& conn) {
  base::Result<std::string> nonce = conn.ReadExactly(helperprotocol::probeNonceBytes);
  if (!nonce.ok()) {
    log("probe refused: " + nonce.error().Message());
    return;
  }
  if (base::Error err = conn.WriteAll(std::string(1, helperprotocol::probeMessageByte) + *nonce)) {
    log("probe answer not delivered: " + err.Message());
  }
}

// Returns the reason for a refusal, or nullopt once the operation is entered as served. A new
// transaction is recorded here; an existing open one is taken up again if it has the same request.
// The caller must release a successful claim.
std::optional<std::string> Daemon::claim(const helperwire::OpenRequest& request, const OpenGrant& grant,
                                         bool recovery) {
  const std::string& id = request.OperationID;
  // Held to the end, store access included: checking for other holders and entering this one must
  // be a single step, or two operations could both find the application free.
  std::lock_guard<std::mutex> lock(mu_);
  if (served_.count(id)) return "the operation is already being served on another connection";
  base::Result<std::optional<TransactionRecord>> loaded = store_->Load(id);
  if (!loaded.ok()) return "the operation's transaction record is unreadable";
  std::optional<TransactionRecord> rec = std::move(*loaded);
  if (rec && rec->State == TransactionFinalized) return "the operation's transaction is already finalized";
  // An operation id stands for one request for good: the same id with other contents may not
  // continue the earlier record.
  if (rec && rec->RequestDigest != request.RequestDigest) return "the operation's transaction has another request";
  if (recovery && !rec) return "the operation has no transaction to recover";
  // Transactions that were opened but changed nothing are finalized before holders are looked for.
  // One that cannot be collected does not block this claim either, as the loop below passes over
  // it.
  collectUnchanged(id);
  // Another open operation is in the way if it may have changed the application or is being served
  // now. For example, one whose connection ended after a finished install still blocks, while one
  // that ended after prepare does not.
  for (const TransactionRecord& other : store_->List()) {
    if (other.OperationID == id || other.State != TransactionOpen) continue;
    if (other.MutationPossible() || served_.count(other.OperationID)) {
      return "operation " + other.OperationID + " holds the application";
    }
  }
  if (!rec) {
    // Nothing holds the application now, so what is installed cannot change until this claim is
    // recorded: it must still be the release the checks authorized against.
    if (installedRelease(request).Version != grant.InstalledVersion) {
      return "the installed application changed while the operation was checked";
    }
    TransactionRecord fresh;
    fresh.OperationID = id;
    fresh.RequestDigest = request.RequestDigest;
    fresh.UID = grant.UID;
    fresh.UserDataPath = grant.UserDataPath;
    fresh.CoordinatorSHA256 = request.Request.CoordinatorSHA256;
    fresh.State = std::string(TransactionOpen);
    fresh.InstalledVersion = grant.InstalledVersion;
    // The request bytes and the coordinator copy are kept before the record is saved. In the other
    // order, a crash in between would leave an open record without the sources a later recovery
    // reads.
    if (base::Error err = store_->KeepSources(id, grant.RequestBytes, grant.Coordinator.get())) {
      return "the transaction cannot be recorded: " + err.Message();
    }
    if (base::Error err = store_->Save(fresh)) return "the transaction cannot be recorded: " + err.Message();
  }
  // Entered last, so the refusals above have nothing to undo. The key is what counts; the value is
  // not used.
  served_[id] = 1;
  return std::nullopt;
}

// An empty version without a refusal means that no usable installed bundle was found; a refusal
// beside a version means that a bundle was found but is not the expected one.
InstalledRelease Daemon::installedRelease(const helperwire::OpenRequest& request) const {
  InstalledRelease out;
  base::Result<std::optional<TransactionRecord>> rec = store_->Load(request.OperationID);
  // A transaction under way answers from its record, because its own swap may have changed the
  // bundle. If version 1 was installed at the start and the target, version 2, is in place now,
  // the resumed operation is still checked against version 1.
  if (rec.ok() && *rec && !(*rec)->InstalledVersion.empty()) {
    out.Version = (*rec)->InstalledVersion;
    return out;
  }
  const bundleinstall::Layout layout{config_.ApplicationsDir, config_.BundleName, request.OperationID};
  base::Result<bundleinstall::InstalledBundle> bundle = bundleinstall::InspectInstalled(layout);
  if (!bundle.ok() || !bundle->Present || bundle->Version.empty()) return out;
  out.Version = bundle->Version;
  const protocol::OperationRequestPayload& payload = request.Request;
  // Returns at once, so the edition check below cannot replace this more basic reason.
  if (bundle->BundleIdentifier != config_.Product.BundleIdentifier) {
    out.Refusal = "the installed application is another application";
    return out;
  }
  const updatecapability::InstalledExpectation expected{payload.TargetSystem.Platform, config_.Product.Product,
                                                        payload.Product.Edition, out.Version,
                                                        config_.ProviderBundleName};
  if (base::Error err = updatecapability::VerifyInstalled(bundleinstall::ApplicationPath(layout), expected)) {
    out.Refusal = "the installed application is not this product's " + payload.Product.Edition +
                  " edition: " + err.Message();
  }
  return out;
}

CoordinatorIdentity Daemon::installedCoordinator() const {
  // A configured function replaces the whole lookup, the file checks included.
  if (config_.ExpectedCoordinator) return config_.ExpectedCoordinator();
  CoordinatorIdentity out;
  out.Group = config_.CoordinatorGroup;
  base::Result<gid_t> gid = bundleinstall::LookUpGroup(config_.CoordinatorGroup);
  if (!gid.ok()) return out;
  out.GID = *gid;
  const std::string path = config_.ApplicationsDir + "/" + config_.BundleName + "/" + bundleinstall::CoordinatorPath;
  // lstat does not follow a symbolic link, so a link in the coordinator's place fails the regular
  // file test below.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.Refusal = "the installed coordinator is unreadable: " + base::PathErr("lstat", path, errno).Message();
    return out;
  }
  // As the install engine leaves it: root's, setgid to the group, writable by root only.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_gid != *gid ||
      (st.st_mode & 07777) != bundleinstall::CoordinatorMode) {
    out.Refusal = "the installed coordinator is not root's and setgid to the coordinator group";
    return out;
  }
  // Device and inode identify the file itself and not its path, so a different file later renamed
  // to the same path does not match.
  out.Executable = {st.st_dev, st.st_ino};
  return out;
}

// Settles a transaction from its record, without a session. An absent or already finalized one
// counts as success, so the call can be repeated.
base::Error Daemon::FinalizeKept(const std::string& operationId, std::string_view policy) {
  base::Result<std::optional<TransactionRecord>> loaded = store_->Load(operationId);
  if (!loaded.ok()) return loaded.error();
  if (!*loaded || (*loaded)->State == TransactionFinalized) return base::Error();
  TransactionRecord rec = std::move(**loaded);
  const bundleinstall::Layout layout{config_.ApplicationsDir, config_.BundleName, operationId};
  // The engine's work comes before the record: if it fails, the record stays open and a later call
  // tries again, whereas a record finalized first would hide the unfinished work.
  RETURN_IF_ERROR(engine_->Finalize(layout, policy));
  rec.State = std::string(TransactionFinalized);
  rec.Finalization = std::string(policy);
  RETURN_IF_ERROR(store_->Save(rec));
  // Dropped after the save, since an open record may still need the coordinator copy for a
  // recovery.
  store_->DropCoordinator(operationId);
  ApplyRetention(*store_, *engine_, layout, policy);
  return base::Error();
}

// The caller must hold mu_: served_ is read directly, and calling Served here would lock the mutex
// a second time. Failures are logged and skipped, which leaves those records open for the next
// claim to try.
void Daemon::collectUnchanged(const std::string& except) {
  for (const TransactionRecord& other : store_->List()) {
    if (other.OperationID == except || other.State != TransactionOpen || other.MutationPossible() ||
        served_.count(other.OperationID)) {
      continue;
    }
    const bundleinstall::Layout layout{config_.ApplicationsDir, config_.BundleName, other.OperationID};
    TransactionRecord rec = other;
    if (base::Error err = engine_->Finalize(layout, "cleanup")) {
      log("operation " + other.OperationID + ": unchanged transaction not collected: " + err.Message());
      continue;
    }
    // Follows the same order as FinalizeKept: engine, record, coordinator copy.
    rec.State = std::string(TransactionFinalized);
    rec.Finalization = "cleanup";
    if (base::Error err = store_->Save(rec)) {
      log("operation " + other.OperationID + ": unchanged transaction not collected: " + err.Message());
      continue;
    }
    store_->DropCoordinator(other.OperationID);
    log("operation " + other.OperationID + ": transaction that changed nothing collected");
  }
}

// Settles a transaction left open after a possible change, going by what the engine finds
// installed. A rollback in place stays, a target in place is replaced by the backup, and otherwise
// there is nothing to restore. An operation that is being served, is unknown or changed nothing is
// left alone with success.
base::Error Daemon::RestoreKept(const std::string& operationId, const std::string& why) {
  if (Served(operationId)) return base::Error();
  base::Result<std::optional<TransactionRecord>> loaded = store_->Load(operationId);
  if (!loaded.ok()) return loaded.error();
  if (!*loaded || !(*loaded)->MutationPossible()) return base::Error();
  const TransactionRecord& rec = **loaded;
  const bundleinstall::Layout layout{config_.ApplicationsDir, config_.BundleName, operationId};
  // The engine is asked only when the record has reached the swap: the step is saved as swapping
  // before the swap is made, so an earlier progress proves that none took place.
  auto swapped = [&](bundleinstall::Role role, const StepRecord& step) {
    if (step.Progress != StepSwapping && step.Progress != StepFinished) return false;
    base::Result<bundleinstall::SwapState> judged =
        engine_->JudgeSwap(layout, role, {step.StagedDevice, step.StagedInode});
    return judged.ok() && *judged == bundleinstall::SwapState::kSwapped;
  };
  std::string policy = "cleanup";
  std::string done = "nothing of it is installed";
  // The rollback is judged first because it comes after the install. If both were swapped, the
  // rollback's bundle is the one in place, and the target's backup must not be restored over it.
  if (swapped(bundleinstall::Role::kRollback, rec.Rollback)) {
    // The rollback put the last known good back: that is what stays.
    policy = "preserve";
    done = "its rollback is installed";
  } else if (swapped(bundleinstall::Role::kTarget, rec.Install)) {
    base::Result<std::string> bytes = store_->RequestBytes(operationId);
    // A failure to read the bytes is carried into the same result as a failure to parse them, so
    // one check below covers both.
    base::Result<protocol::OperationRequestPayload> request =
        bytes.ok() ? protocol::ParseOperationRequestPayload(*bytes)
                   : base::Result<protocol::OperationRequestPayload>(bytes.error());
    base::Error restored = request.ok() ? base::Error() : request.error();
    if (!restored) {
      // The version installed when the transaction began, as root read it from the installed
      // bundle; the request's rollback version only for a record written before that was kept.
      const std::string& version = rec.InstalledVersion.empty() ? request->Rollback.Version : rec.InstalledVersion;
      // The identity the backup has to match: identifier and executable name come from the kept
      // request, the version from the lines above.
      const appbundle::Identity backup{config_.BundleName, request->Installation.BundleIdentifier, version,
                                       request->Installation.ExecutableName};
      restored = engine_->RestoreBackup(layout, bundleinstall::Role::kTarget,
                                        {rec.Install.StagedDevice, rec.Install.StagedInode}, backup);
      // Set before the result is known; a failed restore replaces the text below.
      done = "restored the backup of version " + version;
    }
    if (restored) {
      // No backup that verifies: the target stays installed, and so does what the swap replaced.
      policy = "preserve";
      done = "no backup could be restored (" + restored.Message() + "), the target stays installed";
    }
  }
  // Reached even when no backup could be restored. An open record with a possible change makes
  // claim refuse other operations, so leaving it open would block every later update.
  base::Error err = FinalizeKept(operationId, policy);
  log("operation " + operationId + ": " + why + "; " + done + ", finalized with " + policy +
      (err ? " failed: " + err.Message() : ""));
  return err;
}

// Ends the session's hold only. The record is untouched, so an open transaction can be claimed
// again.
void Daemon::release(const std::string& operationId) {
  std::lock_guard<std::mutex> lock(mu_);
  served_.erase(operationId);
}

// Reads the descriptor messages and the open frame, has them checked, claims the operation,
// answers, and then takes actions until the connection ends. A refused open still gets an answer;
// a frame that cannot be decoded gets none.
void Daemon::serveCoordinator(Connection& conn, MessageByte first, const RecoveryExpectation* recovery) {
  std::vector<MessageByte> messages;
  // Descriptor messages until the first byte of the open frame.
  bool framed = first.Byte == '{' && first.Files.empty();
  if (framed) {
    conn.Unread("{");
  } else {
    messages.push_back(std::move(first));
  }
  while (!framed) {
    base::Result<MessageByte> next = conn.ReceiveMessage();
    if (!next.ok()) {
      log("connection ended before its open frame: " + next.error().Message());
      return;
    }
    if (next->Byte == '{' && next->Files.empty()) {
      conn.Unread("{");
      framed = true;
      break;
    }
    messages.push_back(std::move(*next));
    // The message received by Serve counts too: with two in the list a further one makes three,
    // which is refused, so at most two can precede the frame.
    if (messages.size() > 2) {
      log("connection refused: more than two messages before the open frame");
      return;
    }
  }
  base::Result<std::string> frame = conn.ReadFrame();
  if (!frame.ok()) {
    log("open frame unreadable: " + frame.error().Message());
    return;
  }
  // Without a decodable request there is nothing to echo: the connection is closed.
  std::optional<helperwire::OpenRequest> decoded = DecodeOpenFrame(*frame);
  if (!decoded) {
    log("open frame undecodable");
    return;
  }
  const helperwire::OpenRequest& request = *decoded;

  // Read before the check and outside the lock. For a new transaction, claim reads the installed
  // version again under the lock and compares.
  const InstalledRelease installed = installedRelease(request);
  const CoordinatorIdentity coordinator = installedCoordinator();
  // The verdict must live as long as the session: the actions borrow descriptors that its grant
  // owns, and the peer in the grant is compared before each action.
  OpenVerdict verdict = checker_.Check({conn.fd(), &messages, request, recovery, &installed, &coordinator});
  // The claim is tried after the checks have passed, so an open that fails them leaves no record
  // and occupies no operation.
  if (!verdict.Failure) {
    if (std::optional<std::string> refused = claim(request, verdict.Grant, recovery != nullptr)) {
      verdict.Failure = helperwire::OpenFailure{std::string(helperwire::OpenFailureStageTransaction), *refused};
    }
  }
  helperwire::OpenResponse response{1, request.OperationID, request.RequestDigest, request.Nonce,
                                    std::string(verdict.Failure ? helperwire::StatusRejected : helperwire::StatusReady),
                                    verdict.Failure};
  // The result is kept and not acted on yet: once claimed, the operation must first get the guard
  // below, or a failed write would leave it marked as served.
  base::Error written = conn.WriteAll(strictjson::Encode(response) + "\n");
  if (verdict.Failure) {
    log("operation " + request.OperationID + " refused at " + verdict.Failure->Stage + ": " + verdict.Failure->Detail);
    return;
  }
  const std::string id = request.OperationID;
  log("operation " + id + " opened" + (recovery ? " for recovery" : ""));
  // Runs on each return from here on. The operation is released first, because RestoreKept does
  // nothing for one that is still served. A recovery session does not report itself as abandoned.
  base::ScopeGuard ended([&] {
    release(id);
    if (recovery) return;
    base::Result<std::optional<TransactionRecord>> rec = store_->Load(id);
    if (!rec.ok() || !*rec || !(*rec)->MutationPossible()) return;
    std::function<void(const std::string&, base::UniqueFd)> abandoned;
    {
      // Copied under the lock and called after it is let go, so the callback may call Served,
      // which takes the same mutex.
      std::lock_guard<std::mutex> lock(mu_);
      abandoned = onAbandoned_;
    }
    log("operation " + id + " left open after a possible change");
    // The callback gets a duplicate of its own, since the session's descriptors are closed soon
    // after. The guard is declared after the verdict and so runs before the grant is destroyed.
    if (abandoned) abandoned(id, base::UniqueFd(::fcntl(verdict.Grant.CoordinatorFd, F_DUPFD_CLOEXEC, 0)));
  });
  if (written) {
    log("operation " + id + ": ready answer not delivered: " + written.Message());
    return;
  }

  TransactionSetup setup;
  setup.Store = store_.get();
  setup.Installer = engine_.get();
  setup.Layout = {config_.ApplicationsDir, config_.BundleName, id};
  setup.Request = request.Request;
  // The installers are unpacked from the copies verified at the open exchange, never from the
  // cache files again.
  setup.Artifacts = {verdict.Grant.Artifacts[0], verdict.Grant.TargetInstaller.get(), verdict.Grant.Artifacts[2],
                     verdict.Grant.RollbackInstaller.get()};
  setup.ProviderBundleName = config_.ProviderBundleName;
  TransactionActions actions(std::move(setup));

  // The limit on the opening ends here. A session may last as long as its work needs, with the
  // read timeout bounding the wait for the next action.
  conn.SetDeadline(std::nullopt);
  conn.SetReadTimeout(config_.ActionReadTimeout);
  bool finalized = false;
  for (;;) {
    base::Result<std::string> body = conn.ReadFrame();
    if (!body.ok()) {
      // An end of the stream is how a session normally closes, so it is not logged as an error.
      if (!base::Is(body.error(), base::ErrEOF())) log("operation " + id + ": " + body.error().Message());
      return;
    }
    std::optional<helperwire::ActionRequest> action = DecodeActionFrame(*body, {request.OperationID, request.RequestDigest});
    if (!action) {
      log("operation " + id + ": invalid action request");
      return;
    }
    // A finalized transaction takes no further action: the session ends here.
    if (finalized) {
      log("operation " + id + ": " + action->Verb + " after finalize refused");
      return;
    }
    // The session is the authenticated process's only: one that has since executed another
    // program, dropped the group, or ended (its connection left to another) loses it.
    if (std::optional<std::string> changed = checker_.StillThePeer(conn.fd(), verdict.Grant.Peer)) {
      log("operation " + id + ": " + action->Verb + " refused: " + *changed);
      return;
    }
    // Install and rollback share the last bound. The limit is set on the connection's own context,
    // so an action also ends with that context.
    base::Duration bound = action->Verb == transaction::VerbPrepare    ? config_.PrepareTimeout
                           : action->Verb == transaction::VerbFinalize ? config_.FinalizeTimeout
                                                                       : config_.InstallTimeout;
    std::optional<helperwire::ActionResponse> answer = actions.Act(base::WithTimeout(conn.context(), bound), *action);
    // Ending the connection without an answer leaves the outcome open to the client. The record
    // keeps its state, and the guard reports the operation if it may have changed something.
    if (!answer) {
      log("operation " + id + ": " + action->Verb + " could not be carried out");
      return;
    }
    // Role and policy are joined without a separator because an action has at most one of them, as
    // in "install target" or "finalize cleanup".
    log("operation " + id + ": " + action->Verb + " " + action->ArtifactRole + action->Finalization + " -> " +
        answer->Status + (answer->FailureCode.empty() ? "" : " " + answer->FailureCode));
    // The loop goes on so that the client can close the connection itself; a further action is
    // refused at the top.
    if (action->Verb == transaction::VerbFinalize && answer->Status == helperwire::StatusSucceeded) finalized = true;
    if (base::Error err = conn.WriteAll(strictjson::Encode(*answer) + "\n")) {
      log("operation " + id + ": answer not delivered: " + err.Message());
      return;
    }
  }
}

// With glibc, malloc may give threads separate arenas, each holding on to freed memory. A limit of
// one makes the connection threads share a heap. It should be set before threads start, as it does
// not merge arenas that already exist. Elsewhere this does nothing.
void ShareOneHeap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace installhelper
