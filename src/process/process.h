// Processes held by snapshot, never by pid alone: capture and sameness, the current user as a
// principal, executable paths, a user's processes inside a directory tree, the exit wait and
// graceful-then-forced termination. Every call reads the live process table afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/documents.h"

namespace process {

using protocol::ProcessSnapshot;
using protocol::SourcePrincipal;

// ---- Errors ----

const base::Error& ErrNotFound();                  // "updater process not found"
const base::Error& ErrContainerUnverified();       // "updater process container could not be verified"
const base::Error& errInvalidSnapshot();           // "updater process snapshot is invalid"
const base::Error& ErrWaitTimeout();               // "updater process exit wait timed out"
const base::Error& errInvalidWait();               // "updater process exit wait is invalid"
const base::Error& errInvalidSourceApplication();  // "updater source application is invalid"
const base::Error& errInvalidCurrentUser();        // "current POSIX user is invalid"

// ---- Limits ----

inline constexpr int64_t maxProcessID = 2147483647;
inline constexpr size_t maxStartIdentityBytes = 256;
inline constexpr int minimumDarwinUserProcesses = 256;
inline constexpr int maximumDarwinUserProcesses = 65536;
// First element of a start identity on this build.
inline constexpr std::string_view startIdentityPlatform = "linux";

bool validPID(int64_t pid);
bool validSnapshot(const ProcessSnapshot& snapshot);

// ---- Snapshots and identity ----

base::Result<ProcessSnapshot> Capture(int64_t pid);
// True while the snapshot's pid still denotes the same process; false once it is gone or another.
base::Result<bool> IsSame(const ProcessSnapshot& snapshot);
// The current effective user; the superuser is refused.
base::Result<SourcePrincipal> CurrentPrincipal();
base::Result<SourcePrincipal> currentPrincipal();
// The principal of an effective user id: refused for 0 and for ids that do not fit 32 bits.
base::Result<SourcePrincipal> posixPrincipal(uint64_t uid);
// Absolute, clean path of the process's executable. A path that cannot be read is ErrNotFound;
// when the process is not gone but the system refused (e.g. EACCES), the error also carries that
// error number.
base::Result<std::string> ExecutablePath(int64_t pid);
// The error of a path the system refused to show (error number code) for a process that is not
// known to be gone; it matches ErrNotFound.
base::Error unreadableExecutablePath(int code);
// True for such a refusal; false for a process that is gone and for every other error.
bool executablePathRefused(const base::Error& err);
// Snapshots of the user's processes whose executables lie inside root, by ascending pid.
base::Result<std::vector<ProcessSnapshot>> ExecutableProcessesWithin(uint32_t uid, std::string_view root);

// ---- The platform seam under the operations above ----

// The three native process-information calls; tests replace them to drive races and limits.
struct nativeProcessAPI {
  std::function<int(int pid, uint64_t* seconds, uint64_t* microseconds)> readStartTime;
  std::function<bool(int pid, char* buffer)> executablePath;  // buffer of 4096 bytes
  std::function<int(unsigned uid, int32_t* buffer, int buffer_size)> listUserProcesses;
};
const nativeProcessAPI& nativeProcesses();

base::Result<std::string> readStartIdentity(const nativeProcessAPI& api, int64_t pid);
base::Result<ProcessSnapshot> Capture(const nativeProcessAPI& api, int64_t pid);
base::Result<bool> IsSame(const nativeProcessAPI& api, const ProcessSnapshot& snapshot);
base::Result<std::string> ExecutablePath(const nativeProcessAPI& api, int64_t pid);
base::Result<std::vector<int32_t>> darwinUserProcessIDs(const nativeProcessAPI& api, uint32_t uid);
// Lexical containment: the root itself counts as within; /a/Foo.appx/b is not within /a/Foo.app.
bool executableWithinRoot(std::string_view root, std::string_view executable);
// One pid, race-checked: the snapshot when the process's executable lies inside root, nullopt to
// skip it (gone, replaced, or outside), or an error.
base::Result<std::optional<ProcessSnapshot>> captureExecutableWithinRoot(const nativeProcessAPI& api, int64_t pid,
                                                                         std::string_view root);
base::Result<std::vector<ProcessSnapshot>> ExecutableProcessesWithin(const nativeProcessAPI& api, uint32_t uid,
                                                                     std::string_view root);

// ---- Exit wait and termination ----

inline constexpr base::Duration processPollInterval = std::chrono::milliseconds(100);
inline constexpr base::Duration maximumGracefulTermination = std::chrono::seconds(5);

// Waits until none of the processes runs. ErrWaitTimeout when the timeout passes first; the
// caller's context error when that context ends first.
base::Error WaitForExit(const base::Context& ctx, const std::vector<ProcessSnapshot>& snapshots,
                        base::Duration timeout);
// SIGTERM, up to min(timeout/2, 5 s) for the process to go, then SIGKILL and the rest of the
// timeout. Succeeds once the process is gone or was never the same.
base::Error Terminate(const base::Context& ctx, const ProcessSnapshot& snapshot, base::Duration timeout);

// Blocks until the next tick; returns the context's error if it ends first.
using tickSource = std::function<base::Error(const base::Context& ctx)>;
using sameProcess = std::function<base::Result<bool>(const ProcessSnapshot& snapshot)>;
// A source of ticks every interval, the first one interval after creation.
tickSource newTicker(base::Duration interval);
// The exit-wait loop: checks at once, then on every tick; a process seen gone is not asked again.
base::Error waitForExit(const base::Context& ctx, std::vector<ProcessSnapshot> snapshots, const tickSource& ticks,
                        const sameProcess& same);

struct signalOutcome {
  bool sent = false;
  base::Error err;
};
using signalOperation = std::function<signalOutcome(const ProcessSnapshot& snapshot, int signal)>;
using waitOperation =
    std::function<base::Error(const base::Context& ctx, const std::vector<ProcessSnapshot>& snapshots, base::Duration timeout)>;
// Sends the signal only right after the snapshot is confirmed to be the same process.
signalOutcome signalDarwinProcess(const ProcessSnapshot& snapshot, int signal);
base::Error terminateDarwinProcess(const base::Context& ctx, const ProcessSnapshot& snapshot, base::Duration timeout,
                                   const signalOperation& signal, const waitOperation& wait);

}  // namespace process
