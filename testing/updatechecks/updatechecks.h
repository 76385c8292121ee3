// The checks of a complete update through the real programs, as root, on an updatemachine:
// what an operation directory must show once the way forward after a kill has ended, the way
// forward itself (the daemon's recovery, then the user starting the coordinator again until a
// result exists), and the invariants of the machine afterwards (the installed bundle, the running
// instance, the daemon's transaction, nothing left behind). The crash matrix and the soak use them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "updatemachine/updatemachine.h"

namespace updatechecks {

using operationfixture::PreparedOperation;

// The text of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Temporary files left under root (the store writes "<prefix><random>.tmp").
std::vector<std::string> TemporaryFiles(const std::string& root);

// What the kill left, for the invariants of an operation directory.
struct OperationEvidence {
  int64_t sequenceAfterKill = 0;
  // Temporary files the killed process left: a process that dies mid-write leaves its temporary
  // file (dot-named, never read by the store); every later run must leave none of its own.
  std::vector<std::string> temporaryAfterKill;
  bool answered = false;  // a readiness byte reached the application in some run
  // The kill was a power cut: a journal line written but never flushed may come back as bytes
  // that never reached the device (zeros where the file's size was made durable before its data).
  bool powerCut = false;
};

// The invariants of an operation directory once the way forward has ended: one result bound to
// the terminal state, states never behind what the kill left, every journal line a state in
// order, no temporary files, diagnostics within their caps, the application answered. final
// is set to the result's status (or "(none) PHASE"). The broken ones, in words.
std::vector<std::string> OperationInvariants(const PreparedOperation& op, const OperationEvidence& evidence,
                                             std::string& final);

// How a complete update is expected to end without a kill.
struct Expected {
  std::string target;         // the version asked for
  std::string lastKnownGood;  // the version installed when the update began (the rollback)
  std::string status;         // COMMITTED or ROLLED_BACK
  // Earlier operations on the same machine: the work directory of one of them may stay beside
  // the bundle (the backup a transaction finalized with "preserve" keeps until another
  // transaction of the application is finalized).
  std::vector<std::string> earlierOperations;
  // After a power cut a commit may also end rolled back: the cut ends the launched target too,
  // before it can acknowledge its health, and a launch is never repeated.
  bool powerCut = false;
};

// The checks bound to one machine.
class UpdateChecks {
 public:
  explicit UpdateChecks(const updatemachine::Machine& machine) : machine_(machine) {}

  // The user's coordinator processes (by the name the kernel keeps for a program); with tracer,
  // only those it traces.
  std::vector<pid_t> Coordinators(pid_t tracer = 0) const;
  // The operation the application prepared, from its "operation ID DIGEST USERDATA" line.
  std::optional<PreparedOperation> OperationOf(const std::string& out) const;
  // The daemon's record of the operation's transaction (an empty object when unreadable).
  nlohmann::json Record(const PreparedOperation& op) const;
  // The daemon's record says the application may have changed and nothing was finalized: the
  // daemon owes the operation its recovery.
  bool DaemonOwes(const PreparedOperation& op) const;
  // The daemon's log lines about the operation from offset on.
  std::vector<std::string> DaemonLines(const PreparedOperation& op, size_t offset) const;
  bool DaemonGaveUp(const PreparedOperation& op, size_t offset) const;

  // The way forward after a kill, as the system defines it: what the daemon may have changed it
  // finishes itself (it starts the coordinator for recovery, or the settle invocation, or
  // finalizes from a published result); anything else waits for the user to start the
  // coordinator again, as the application does at first. Until a result exists; each wait at
  // most bound. A run the daemon refuses because it still serves the operation's earlier
  // connection (a killed coordinator's action runs to its end) is tried again once the daemon
  // has logged more about the operation. The path taken, in words.
  std::string WayForward(const PreparedOperation& op, size_t logFrom, OperationEvidence& evidence,
                         std::vector<std::string>& broken, std::chrono::seconds bound) const;

  // The version a running instance of the application reported when it started.
  std::string VersionOf(pid_t pid) const;
  // Sockets and temporary files under the user's data, the health endpoints' directories and the
  // daemon's private sockets.
  std::vector<std::string> Leftovers() const;

  // The checks of a complete update once the way forward has ended (recovery: the path it took).
  // daemonTemporaryAfterKill and leftAfterKill: what TemporaryFiles(state) and Leftovers() found
  // right after the kill (a killed process cannot remove its own health endpoint or temporary
  // file); every later run must leave nothing. Sets final and adds what did not hold to broken.
  void UpdateInvariants(const Expected& expected, const PreparedOperation& op, const OperationEvidence& evidence,
                        const std::vector<std::string>& daemonTemporaryAfterKill,
                        const std::vector<std::string>& leftAfterKill, const std::string& recovery, std::string& final,
                        std::vector<std::string>& broken) const;

 private:
  const updatemachine::Machine& machine_;
};

}  // namespace updatechecks
