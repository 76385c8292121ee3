// Scripted answers for the test install helper daemon: per verb, a queue of answers used in
// order (the daemon's own answer once a queue is empty), one open answer and one probe answer.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "helperdaemon/daemon.h"

namespace helperdaemon {

// Changes to the daemon's own action answer; unset members keep it.
struct ScriptedAction {
  std::optional<std::string> Status;
  std::optional<std::string> FailureCode;
  std::optional<protocol::DiskSpaceOutcome> DiskSpace;
  std::optional<helperwire::InstallerDiagnostics> Diagnostics;
  // Wrong echoes.
  std::optional<std::string> Verb;
  std::optional<std::string> ArtifactRole;
  std::optional<std::string> Finalization;
  Delivery How;
};

// Changes to the daemon's own open answer.
struct ScriptedOpen {
  std::optional<helperwire::OpenFailure> Reject;  // reject with this stage and detail
  std::optional<int64_t> SchemaVersion;
  std::optional<std::string> OperationID;
  std::optional<std::string> RequestDigest;
  std::optional<std::string> Nonce;
  Delivery How;
};

struct ScriptedProbe {
  std::optional<std::string> Bytes;
  Delivery How;
};

class ScriptedBehaviour final : public Behaviour {
 public:
  void ScriptOpen(ScriptedOpen open);
  // Appends an answer for the next request of this verb.
  void ScriptAction(const std::string& verb, ScriptedAction action);
  void ScriptProbe(ScriptedProbe probe);

  void Open(const helperwire::OpenRequest& request, OpenAnswer& answer) override;
  void Act(const helperwire::ActionRequest& request, ActionAnswer& answer) override;
  void Probe(const std::string& nonce, ProbeAnswer& answer) override;

 private:
  std::mutex mu_;
  std::optional<ScriptedOpen> open_;
  std::map<std::string, std::deque<ScriptedAction>> actions_;
  std::optional<ScriptedProbe> probe_;
};

}  // namespace helperdaemon
