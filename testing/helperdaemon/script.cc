/*
 * Overlays scripted values on the answer the caller passes in, so a field with no scripted value
 * keeps what the caller put there. One mutex guards all the scripts, which lets a test set them
 * while another thread is answering. Scripted actions are used up one per request of their verb,
 * while the open and probe scripts stay in force until they are replaced.
 */
#include "helperdaemon/script.h"

namespace helperdaemon {

void ScriptedBehaviour::ScriptOpen(ScriptedOpen open) {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = std::move(open);
}

void ScriptedBehaviour::ScriptAction(const std::string& verb, ScriptedAction action) {
  std::lock_guard<std::mutex> lock(mu_);
  actions_[verb].push_back(std::move(action));
}

void ScriptedBehaviour::ScriptProbe(ScriptedProbe probe) {
  std::lock_guard<std::mutex> lock(mu_);
  probe_ = std::move(probe);
}

void ScriptedBehaviour::Open(const helperwire::OpenRequest&, OpenAnswer& answer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Without a script the answer goes back untouched, its delivery included.
  if (!open_) return;
  helperwire::OpenResponse& r = answer.Response;
  if (open_->Reject) {
    r.Status = std::string(helperwire::StatusRejected);
    r.Failure = open_->Reject;
  }
  if (open_->SchemaVersion) r.SchemaVersion = *open_->SchemaVersion;
  if (open_->OperationID) r.OperationID = *open_->OperationID;
  if (open_->RequestDigest) r.RequestDigest = *open_->RequestDigest;
  if (open_->Nonce) r.Nonce = *open_->Nonce;
  answer.How = open_->How;
}

void ScriptedBehaviour::Act(const helperwire::ActionRequest& request, ActionAnswer& answer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = actions_.find(request.Verb);
  if (it == actions_.end() || it->second.empty()) return;
  // Taken off the queue before use, so one scripted action changes one answer: with two queued for
  // a verb, its third request passes unchanged.
  ScriptedAction a = std::move(it->second.front());
  it->second.pop_front();
  helperwire::ActionResponse& r = answer.Response;
  if (a.Status) r.Status = *a.Status;
  if (a.FailureCode) r.FailureCode = *a.FailureCode;
  if (a.DiskSpace) r.DiskSpace = a.DiskSpace;
  if (a.Diagnostics) r.Diagnostics = a.Diagnostics;
  if (a.Verb) r.Verb = *a.Verb;
  if (a.ArtifactRole) r.ArtifactRole = *a.ArtifactRole;
  if (a.Finalization) r.Finalization = *a.Finalization;
  answer.How = a.How;
}

void ScriptedBehaviour::Probe(const std::string&, ProbeAnswer& answer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!probe_) return;
  if (probe_->Bytes) answer.Bytes = *probe_->Bytes;
  answer.How = probe_->How;
}

}  // namespace helperdaemon
