/*
 * Runs the process wait step as a sequence of gates, each of which can end it: the phase and
 * function check, the wait for the main process, the grace wait for the related ones, then the
 * termination pass. The waiting and terminating functions are passed in, so the same path runs
 * with real process calls or with scripted ones. A process that outlasts its time becomes a normal
 * result carrying a failure, while other failures come back as errors.
 */
#include "ravelon/process_wait.h"

#include <system_error>
#include <thread>

#include "process/process.h"

namespace ravelon {

using base::Error;
using base::Result;
using coordinator::EffectResult;

const Error& errProcessWaitRejected() {
  static const Error err = base::NewError("coordinator process wait rejected");
  return err;
}

namespace {

EffectResult processesExited() { return EffectResult{std::string(coordinator::EventProcessesExited), {}, {}}; }

EffectResult processExitTimedOut(const protocol::OperationStateDocument& state) {
  return EffectResult{std::string(coordinator::EventPreMutationFailed),
                      protocol::OperationFailure{std::string(protocol::FailureCodeProcessExitTimeout), state.Phase, {}},
                      {}};
}

}  // namespace

Result<EffectResult> executeProcessWaitWith(const base::Context& ctx, const protocol::OperationRequestDocument& request,
                                            const protocol::OperationStateDocument& state,
                                            const waitForProcessExit& wait, const terminateProcess& terminate) {
  if (state.Phase != protocol::PhaseWaitForProcessExit || !wait || !terminate) return errProcessWaitRejected();
  const protocol::SourceApplication& source = request.Request.SourceApplication;

  if (Error err = wait(ctx, {source.MainProcess}, processExitTimeout)) {
    if (base::Is(err, process::ErrWaitTimeout())) return processExitTimedOut(state);
    return err;
  }
  // An absent list is handled like an empty one: the main process alone decides the result.
  const std::vector<protocol::ProcessSnapshot> related = source.RelatedProcesses.value_or(
      std::vector<protocol::ProcessSnapshot>{});
  if (related.empty()) return processesExited();

  Error grace = wait(ctx, related, relatedProcessExitGraceTimeout);
  if (!grace) return processesExited();
  if (!base::Is(grace, process::ErrWaitTimeout())) return grace;

  // The survivors are terminated at once, one task per process; each task writes only its own
  // slot, and the slots are read after every task has finished.
  std::vector<Error> results(related.size());
  {
    auto pass = base::WithDeadlineCancel(ctx, std::chrono::steady_clock::now() + processTerminationTimeout);
    const base::Context terminating = pass.first;
    std::vector<std::thread> tasks;
    tasks.reserve(related.size());
    for (size_t i = 0; i < related.size(); ++i) {
      try {
        // The index is captured by value because the loop changes it; the rest is captured by
        // reference, which holds because the tasks are joined before this block ends.
        tasks.emplace_back([&, i] { results[i] = terminate(terminating, related[i], processTerminationTimeout); });
      } catch (const std::system_error& e) {
        // A thread that cannot start fills its slot with an error, and the loop goes on to the
        // remaining processes.
        results[i] = base::SyscallErr("pthread_create", e.code().value());
      }
    }
    for (std::thread& task : tasks) task.join();
    pass.second();  // the pass is over: end its context
  }

  std::vector<Error> failures;
  for (const Error& result : results) {
    if (!result) continue;
    // A timeout in any slot outranks other failures, even earlier ones. An exceeded deadline
    // counts as a timeout only while the run's own context is still live; otherwise the run itself
    // ended, which is an error.
    if (base::Is(result, process::ErrWaitTimeout()) ||
        (base::Is(result, base::ErrDeadlineExceeded()) && !ctx.Err())) {
      return processExitTimedOut(state);
    }
    failures.push_back(result);
  }
  if (!failures.empty()) return base::Join(std::move(failures));
  return processesExited();
}

Result<EffectResult> executeProcessWait(const base::Context& ctx, const protocol::OperationRequestDocument& request,
                                        const protocol::OperationStateDocument& state) {
  return executeProcessWaitWith(ctx, request, state, process::WaitForExit, process::Terminate);
}

}  // namespace ravelon
