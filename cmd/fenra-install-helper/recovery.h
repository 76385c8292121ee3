// The root recovery authority: when a coordinator's connection ends with its transaction still
// open after a possible change, and at the daemon's start for every such transaction it keeps,
// the daemon finishes the operation by starting the coordinator itself.
//
// Which invocation, from what the operation directory shows:
//   result.json published             none: the daemon finalizes the transaction itself
//                                     ("cleanup" after COMMITTED, "preserve" otherwise)
//   state in a terminal phase,        ravelon ... --settle-finalized-operation
//   or in LAUNCH / LAUNCH_LKG           (the settle invocation publishes the result; the daemon
//                                      then finalizes as above)
//   RESTART_REQUIRED phases, or an    none: the daemon restores its backup and finalizes
//   unreadable or foreign result        (Daemon::RestoreKept; this build never asks for a restart)
//   any other phase, or no readable   ravelon ... --recovery-helper-socket <private socket>
//   state                               (the coordinator resumes and finalizes through it)
// The coordinator runs as the operation's user, as a direct child of the daemon, from the
// verified coordinator file (the descriptor the coordinator sent, or the daemon's copy of it after
// a restart; either checked against the request's SHA-256 right before it runs), with descriptor
// 4 a socket whose peer is the daemon. At most MaxLaunches coordinators are started per
// transaction (counted in its record, across restarts); for a transaction still open after that
// the daemon restores its backup and finalizes (Daemon::RestoreKept), and logs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "daemon.h"

namespace installhelper {

struct RecoveryConfig {
  // Private sockets are created as <SocketDirectory>/<SocketPrefix>.recovery-<random>.sock.
  std::string SocketDirectory = "/var/run";
  std::string SocketPrefix;
  int MaxLaunches = 3;
  // How long the operation's lock may stay held by a coordinator that is still ending.
  base::Duration LockWait = std::chrono::seconds(30);
  // How long a started coordinator has to connect, and to end.
  base::Duration ConnectTimeout = std::chrono::seconds(390);
  base::Duration RunTimeout = std::chrono::hours(3);
  std::vector<std::string> Environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
};

// The invocation a kept transaction needs.
enum class RecoveryAction { kNone, kFinalizeCommitted, kFinalizeOther, kSettle, kRecover, kRepair };
// Decided from the operation directory <userData>/updater/operations/<id> (read as they are,
// without following a final symbolic link).
RecoveryAction DecideRecovery(const std::string& userDataPath, const std::string& operationId,
                              const std::string& requestDigest);

class Recovery {
 public:
  Recovery(Daemon& daemon, RecoveryConfig config);
  ~Recovery();
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Finishes the operation on a thread of its own; ignored while it is already being finished.
  void Schedule(const std::string& operationId, base::UniqueFd coordinator = {});
  // Schedules every kept transaction that may have changed the application.
  void ScheduleKept();
  // Ends every recovery (started coordinators are killed) and joins the threads. Idempotent.
  void Stop();
  // Waits until no recovery runs; false when the timeout passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Threads not yet joined: those running and at most those that ended since the last Schedule
  // (each Schedule joins the ended ones, so a daemon's many recoveries keep no thread behind).
  size_t Threads();

 private:
  void run(const std::string& operationId, base::UniqueFd coordinator);
  // One started coordinator; false when it could not be started.
  bool launch(const TransactionRecord& rec, RecoveryAction action, base::UniqueFd& coordinator);
  void log(const std::string& line) const;

  Daemon& daemon_;
  RecoveryConfig config_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> running_;
  struct Worker {
    std::thread thread;
    bool done = false;  // its recovery ended: join it
  };
  std::list<Worker> threads_;
  bool stopped_ = false;
};

}  // namespace installhelper
