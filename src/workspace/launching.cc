// Launching the role's application under its lock and record, resuming after a crash, and
// capturing the launched main process.
#include <algorithm>

#include "base/path.h"
#include "process/process.h"
#include "workspace/controller.h"

namespace workspace {

namespace {

// Joins the cause with the ambiguous-outcome error, so a caller can test the result for either
// one.
base::Error ambiguous(base::Error cause = {}) { return base::Join({std::move(cause), errMacosWorkspaceLaunchAmbiguous()}); }

}  // namespace

// Takes the role's lock, reads its record and decides from it. A record of the current boot
// session is resumed and not launched again; a missing record, or one of another boot session,
// leads to launchOnce, whose intent record takes its place.
base::Result<ProcessSnapshot> macosWorkspaceController::launch(const base::Context& ctx, std::string_view role,
                                                               const std::string& endpoint) const {
  if (role == macosWorkspaceRoleTarget) {
    // The target role must be given exactly the controller's own health endpoint and the other
    // role none, so a mixed-up call is refused before a lock is taken or a record read.
    if (endpoint != healthEndpoint) return ambiguous();
  } else if (role == macosWorkspaceRoleLKG) {
    if (!endpoint.empty()) return ambiguous();
  } else {
    return ambiguous();
  }
  ASSIGN_OR_RETURN(macosWorkspaceLock lock, acquire(role));
  // The lock stays held until the return, so another holder cannot change the record between the
  // read, the launch and the writes that follow.
  base::ScopeGuard release([&] { (void)closeMacosWorkspaceLock(lock); });
  ASSIGN_OR_RETURN(const std::string boot, effects.bootSession(ctx));
  ASSIGN_OR_RETURN(const macosWorkspaceRecordRead existing, readRecord(role));
  if (existing.Found && existing.Record.BootSession == boot) {
    // launch writes its own records with number 0. A higher number comes from retryLKG, and this
    // call does not answer for that attempt.
    if (existing.Record.Authorization != 0) return ambiguous();
    return resumeRecord(existing.Record);
  }
  return launchOnce(ctx, endpoint, newRecord(role, boot, 0));
}

// The number orders the attempts of one boot session. With a record holding 2, a call with 2
// resumes that attempt, a call with 1 is refused, and a call with 3 launches only if the process
// recorded for 2 is gone.
base::Result<ProcessSnapshot> macosWorkspaceController::retryLKG(const base::Context& ctx, int64_t authorization) const {
  if (authorization <= 0) return ambiguous();
  ASSIGN_OR_RETURN(macosWorkspaceLock lock, acquire(macosWorkspaceRoleLKG));
  base::ScopeGuard release([&] { (void)closeMacosWorkspaceLock(lock); });
  ASSIGN_OR_RETURN(const std::string boot, effects.bootSession(ctx));
  ASSIGN_OR_RETURN(const macosWorkspaceRecordRead existing, readRecord(macosWorkspaceRoleLKG));
  if (existing.Found && existing.Record.BootSession == boot) {
    const macosWorkspaceRecord& record = existing.Record;
    if (record.Authorization == authorization) return resumeRecord(record);
    // A record still at intent has no process to check, so nothing here could tell whether its
    // instance runs. The test of Process also guards the dereference below.
    if (record.Authorization > authorization || record.Phase != macosWorkspacePhaseLaunched || !record.Process) {
      return ambiguous();
    }
    // The previous attempt's instance must be gone before another one is started.
    base::Result<bool> running = effects.same(*record.Process);
    if (!running.ok()) return ambiguous(running.error());
    if (*running) return ambiguous();
  }
  return launchOnce(ctx, std::string(), newRecord(macosWorkspaceRoleLKG, boot, authorization));
}

base::Result<ProcessSnapshot> macosWorkspaceController::resumeRecord(const macosWorkspaceRecord& record) const {
  if (record.Phase == macosWorkspacePhaseLaunched) {
    // Passing the recorded process makes its PID and start identity count, so another instance of
    // the application is not taken for this one.
    ASSIGN_OR_RETURN(const std::optional<ProcessSnapshot> found, exactMainProcess(record.Process));
    if (!found) return errMacosWorkspaceLaunchExited();
    return *found;
  }
  if (record.Phase == macosWorkspacePhaseTerminated) return errMacosWorkspaceLaunchExited();
  if (record.Phase == macosWorkspacePhaseIntent) {
    // The coordinator stopped between the intent and the snapshot: adopt the single main process.
    ASSIGN_OR_RETURN(const std::optional<ProcessSnapshot> found, exactMainProcess(std::nullopt));
    // The launch may have happened and ended already, so an intent without a process is reported
    // as exited and not launched a second time.
    if (!found) return errMacosWorkspaceLaunchExited();
    macosWorkspaceRecord launched = record;
    // Completing the record makes the next resume look for exactly this process instead of
    // adopting whichever one runs.
    launched.Phase = std::string(macosWorkspacePhaseLaunched);
    launched.Process = *found;
    RETURN_IF_ERROR(writeRecord(macosWorkspaceBoundarySnapshotPersisted, launched));
    return *found;
  }
  return ambiguous();
}

base::Result<ProcessSnapshot> macosWorkspaceController::launchOnce(const base::Context& ctx, const std::string& endpoint,
                                                                   const macosWorkspaceRecord& intent) const {
  // Never a second instance: wait until no main process of the bundle runs.
  for (;;) {
    ASSIGN_OR_RETURN(const std::optional<ProcessSnapshot> running, exactMainProcess(std::nullopt));
    if (!running) break;
    if (base::Error err = ctx.Sleep(macosWorkspaceProcessPollInterval)) return ambiguous(err);
  }
  // The intent must be on disk before the launch. After a crash between the two, resumeRecord
  // finds the intent and adopts the process or reports an exit; without it, the next call would
  // launch again.
  RETURN_IF_ERROR(writeRecord(macosWorkspaceBoundaryIntentPersisted, intent));
  base::Result<int64_t> pid = effects.launch(ctx, intent.Role, applicationPath, endpoint, reference);
  base::Error hook_err = effects.after(macosWorkspaceBoundaryLaunchReturned);
  // A failed call does not prove that nothing was started, so the outcome is ambiguous and the
  // record stays at intent.
  if (!pid.ok()) return base::Join({pid.error(), hook_err, errMacosWorkspaceLaunchAmbiguous()});
  base::Result<ProcessSnapshot> captured = captureLaunchedProcess(ctx, *pid);
  // A hook error skips the second write even when the capture worked; the record then stays at
  // intent, from which a later call can adopt the process.
  if (captured.ok() && !hook_err) {
    macosWorkspaceRecord launched = intent;
    launched.Phase = std::string(macosWorkspacePhaseLaunched);
    launched.Process = *captured;
    RETURN_IF_ERROR(writeRecord(macosWorkspaceBoundarySnapshotPersisted, launched));
    return captured;
  }
  return base::Join({captured.ok() ? base::Error() : captured.error(), hook_err});
}

// Polls until exactMainProcess confirms the launched PID. A process not found is looked for again
// until the context ends, while other errors and a wrong executable end the wait at once.
base::Result<ProcessSnapshot> macosWorkspaceController::captureLaunchedProcess(const base::Context& ctx,
                                                                               int64_t pid) const {
  bool capturedCandidate = false;
  for (;;) {
    base::Result<ProcessSnapshot> captured = effects.capture(pid);
    if (!captured.ok() && !base::Is(captured.error(), process::ErrNotFound())) return ambiguous(captured.error());
    if (captured.ok()) {
      base::Result<std::string> path = effects.executablePath(pid);
      if (path.ok() && *path != executablePath) return ambiguous();  // the service started something else
      if (!path.ok() && !base::Is(path.error(), process::ErrNotFound())) return ambiguous(path.error());
      base::Result<bool> same = effects.same(*captured);
      if (!same.ok()) return ambiguous(same.error());
      // A path the system refused to show (a process that is not dumpable) is not a process that
      // is gone: while it stays the same it is a candidate seen but not confirmed.
      const bool seen = path.ok() || process::executablePathRefused(path.error());
      capturedCandidate = seen && *same;
      base::Result<std::optional<ProcessSnapshot>> main = exactMainProcess(*captured);
      if (main.ok() && main->has_value()) return **main;
      if (!main.ok() && !base::Is(main.error(), process::ErrNotFound())) return main.error();
    }
    // Checked after a full look, so even a context that has already ended gets one attempt. The
    // candidate flag then separates an unclear outcome from an exit.
    if (base::Error err = ctx.Err()) {
      return base::Join({err, capturedCandidate ? errMacosWorkspaceLaunchAmbiguous() : errMacosWorkspaceLaunchExited()});
    }
    (void)ctx.Sleep(macosWorkspaceProcessPollInterval);
  }
}

// Finds the single running main process. An empty result means that none runs; an empty wanted
// accepts whichever instance is found.
base::Result<std::optional<ProcessSnapshot>> macosWorkspaceController::exactMainProcess(
    const std::optional<ProcessSnapshot>& wanted) const {
  ASSIGN_OR_RETURN(const std::vector<ProcessSnapshot> processes, bundleProcesses());
  std::optional<ProcessSnapshot> candidate;
  for (const ProcessSnapshot& p : processes) {
    base::Result<std::string> path = effects.executablePath(p.PID);
    if (!path.ok()) {
      // The process ended between the listing and this look, so it no longer counts.
      if (base::Is(path.error(), process::ErrNotFound())) continue;
      return ambiguous(path.error());
    }
    if (*path != executablePath) continue;
    // A PID can be reused, so the start identity must match too. Other instances are dropped here,
    // before the test for a second candidate.
    if (wanted && (p.PID != wanted->PID || p.StartIdentity != wanted->StartIdentity)) continue;
    if (candidate) return ambiguous();
    candidate = p;
  }
  if (!candidate) return std::optional<ProcessSnapshot>();
  // The listing may be out of date by now. A candidate that has just ended gives an ambiguous
  // outcome, not an absent process.
  base::Result<bool> same = effects.same(*candidate);
  if (!same.ok() || !*same) return ambiguous(same.ok() ? base::Error() : same.error());
  return candidate;
}

base::Result<std::vector<ProcessSnapshot>> macosWorkspaceController::bundleProcesses() const {
  base::Result<std::vector<ProcessSnapshot>> processes = effects.appProcesses(principalUserID, applicationPath);
  if (!processes.ok()) return ambiguous(processes.error());
  std::vector<ProcessSnapshot> sorted = std::move(processes).value();
  std::sort(sorted.begin(), sorted.end(), [](const ProcessSnapshot& a, const ProcessSnapshot& b) { return a.PID < b.PID; });
  return sorted;
}

}  // namespace workspace
