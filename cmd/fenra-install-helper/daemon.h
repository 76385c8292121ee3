// The install helper daemon: it serves the helper socket (launch probes and coordinator
// connections), checks every open exchange, runs the transaction's actions, and, as the root
// recovery authority, finishes transactions whose coordinator went away.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "engine.h"
#include "helperserver/server.h"
#include "open_checks.h"
#include "transactions.h"

namespace installhelper {

struct DaemonConfig {
  std::string SocketPath;
  std::string ApplicationsDir;
  std::string BundleName;          // of the installed application
  std::string ProviderBundleName;  // named by the capability marker
  ProductSettings Product;
  // The group the installed coordinator runs setgid to (created by `service init`): the only
  // peers that may hold an install session are processes of the installed coordinator that have
  // it. Without the group nothing is installed.
  std::string CoordinatorGroup = "fenra-coordinator";
  // Replaces reading the installed coordinator and the group when set: for a daemon in a test
  // program whose peer inspection is faked as well.
  std::function<CoordinatorIdentity()> ExpectedCoordinator;
  size_t MaxConnections = 32;
  // Connections of one user at once: another user's probe and coordinator are always served.
  size_t MaxConnectionsPerUser = 8;
  // Each read until the open exchange is answered: the coordinator sends its messages and the
  // open frame at once, so a peer that goes quiet gives its slot back soon.
  base::Duration OpenReadTimeout = std::chrono::seconds(10);
  // Everything until the open exchange is answered (the coordinator gives it 390 seconds in all).
  base::Duration OpenTimeout = std::chrono::seconds(390);
  // Each read of an action frame: the coordinator's longest stretch between two actions (waiting
  // for the application to quit, launching it, the health wait) stays well inside it.
  base::Duration ActionReadTimeout = std::chrono::hours(1);
  // Each action's own bound; past it the coordinator has stopped waiting for the answer anyway.
  base::Duration PrepareTimeout = std::chrono::seconds(300);
  base::Duration InstallTimeout = std::chrono::seconds(2100);  // install and rollback each
  base::Duration FinalizeTimeout = std::chrono::seconds(390);
  // Told about every refusal and connection event (one line, no line feed).
  std::function<void(const std::string&)> Log;
};

class Recovery;

class Daemon {
 public:
  static base::Result<std::unique_ptr<Daemon>> Start(DaemonConfig config, std::unique_ptr<TransactionStore> store,
                                                     std::unique_ptr<Engine> engine, OpenChecker checker);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Stops serving and waits for the connections to end. Idempotent.
  void Stop();

  // Serves one coordinator or probe connection (also used for recovery connections, which bring
  // what the daemon expects of them).
  void Serve(const base::Context& ctx, base::UniqueFd fd, const RecoveryExpectation* recovery = nullptr);

  // Called when a coordinator connection ends with the transaction still open after a possible
  // mutation (the operation identifier and, when still at hand, the coordinator descriptor).
  void SetOnAbandoned(std::function<void(const std::string& operationId, base::UniqueFd coordinator)> fn);

  // Finalizes a kept transaction with the policy (when its coordinator published a result but
  // never finalized).
  base::Error FinalizeKept(const std::string& operationId, std::string_view policy);

  // Ends a kept transaction that may have changed the application and that its recovery could not
  // settle (why says so, for the log): when the install's swap put the target in place, the backup
  // it replaced (root's, verified as the request's last known good) is put back; then the
  // transaction is finalized ("cleanup" after a restore or when nothing changed, "preserve"
  // otherwise). Never while a connection serves the operation.
  base::Error RestoreKept(const std::string& operationId, const std::string& why);

  TransactionStore& store() { return *store_; }
  const DaemonConfig& config() const { return config_; }
  // True while a connection serves the operation.
  bool Served(const std::string& operationId) const;

 private:
  Daemon(DaemonConfig config, std::unique_ptr<TransactionStore> store, std::unique_ptr<Engine> engine,
         OpenChecker checker);
  void log(const std::string& line) const;
  void serveProbe(helperserver::Connection& conn);
  void serveCoordinator(helperserver::Connection& conn, helperserver::MessageByte first,
                        const RecoveryExpectation* recovery);
  // The transaction stage: claims the operation for this connection and records it; a refusal
  // detail otherwise.
  std::optional<std::string> claim(const helperwire::OpenRequest& request, const OpenGrant& grant, bool recovery);
  void release(const std::string& operationId);
  // The release the operation's transaction moves forward from.
  InstalledRelease installedRelease(const helperwire::OpenRequest& request) const;
  // The installed coordinator and its group, as the peer must run them.
  CoordinatorIdentity installedCoordinator() const;
  // Finalizes ("cleanup") the open transactions that changed nothing and that no connection
  // serves; called with mu_ held.
  void collectUnchanged(const std::string& except);

  DaemonConfig config_;
  std::unique_ptr<TransactionStore> store_;
  std::unique_ptr<Engine> engine_;
  OpenChecker checker_;
  std::unique_ptr<helperserver::Server> server_;

  mutable std::mutex mu_;
  std::map<std::string, int> served_;  // operations with a live connection
  std::function<void(const std::string&, base::UniqueFd)> onAbandoned_;
};

// Makes the process's threads share one heap. glibc gives each thread that allocates while
// another holds the heap an arena of its own and keeps what is freed there for that arena: every
// burst of connections (one thread each) left the daemon's resident set a few MiB larger, for
// good. The daemon's threads mostly wait on sockets; one heap costs them nothing measurable.
// Call first thing in main: the limit counts only for arenas made after it. Does nothing where
// the C library has no such arenas.
void ShareOneHeap();

}  // namespace installhelper
