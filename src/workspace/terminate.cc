// Terminating the launched target and sweeping every process of the bundle.
#include "workspace/controller.h"

namespace workspace {

namespace {

// Hands the cause and the launch-ambiguous error to base::Join; without an argument the cause is a
// default-constructed error.
base::Error ambiguous(base::Error cause = {}) { return base::Join({std::move(cause), errMacosWorkspaceLaunchAmbiguous()}); }

}  // namespace

// Stops the recorded target, sweeps the bundle, and writes the terminated phase last, with the
// target lock held throughout. A failed sweep leaves the phase at launched, so a later call can
// try again.
base::Error macosWorkspaceController::terminateTarget(const base::Context& ctx, const ProcessSnapshot& snapshot,
                                                      base::Duration timeout) const {
  if (timeout <= base::Duration::zero()) return ambiguous();
  const base::Context bounded = base::WithTimeout(ctx, timeout);
  ASSIGN_OR_RETURN(macosWorkspaceLock lock, acquire(macosWorkspaceRoleTarget));
  base::ScopeGuard release([&] { (void)closeMacosWorkspaceLock(lock); });

  base::Result<macosWorkspaceRecordRead> read = readRecord(macosWorkspaceRoleTarget);
  if (!read.ok()) return ambiguous(read.error());
  const macosWorkspaceRecord& record = read->Record;
  // Only the process this operation's own record names is ever signalled.
  if (!read->Found || !record.Process || record.Process->PID != snapshot.PID ||
      record.Process->StartIdentity != snapshot.StartIdentity) {
    return ambiguous();
  }
  // A repeated call after success ends here, without another sweep.
  if (record.Phase == macosWorkspacePhaseTerminated) return base::Error();
  if (record.Phase != macosWorkspacePhaseLaunched) return ambiguous();

  base::Result<bool> same = effects.same(snapshot);
  if (!same.ok()) return ambiguous(same.error());
  // If the process no longer matches the snapshot, nothing is signalled here, but the sweep below
  // still runs because other bundle processes may remain.
  if (*same) {
    base::Result<std::string> path = effects.executablePath(snapshot.PID);
    if (!path.ok()) return ambiguous(path.error());
    if (*path != executablePath) return ambiguous();
    if (base::Error err = effects.terminate(bounded, snapshot, timeout)) return ambiguous(err);
  }
  RETURN_IF_ERROR(terminateBundleProcesses(bounded));

  macosWorkspaceRecord terminated = record;
  terminated.Phase = std::string(macosWorkspacePhaseTerminated);
  return writeRecord(macosWorkspaceBoundaryTerminationPersisted, terminated);
}

// Succeeds only after macosWorkspaceEmptyPasses listings in a row find nothing. A process that
// turns up in between restarts the count: after empty, found, empty it stands at 1, not 2.
base::Error macosWorkspaceController::terminateBundleProcesses(const base::Context& ctx) const {
  int empty = 0;
  for (;;) {
    if (base::Error err = ctx.Err()) return ambiguous(err);
    ASSIGN_OR_RETURN(const std::vector<ProcessSnapshot> processes, bundleProcesses());
    if (!processes.empty()) {
      for (const ProcessSnapshot& p : processes) {
        const std::optional<base::Duration> left = ctx.Remaining();
        // Read again for each process, so time spent on earlier ones shortens what later ones get.
        if (!left || *left <= base::Duration::zero()) return ambiguous(ctx.Err());
        if (base::Error err = effects.terminate(ctx, p, *left)) return ambiguous(err);
      }
      empty = 0;
    } else if (++empty >= macosWorkspaceEmptyPasses) {
      return base::Error();
    }
    (void)ctx.Sleep(macosWorkspaceProcessPollInterval);
  }
}

}  // namespace workspace
