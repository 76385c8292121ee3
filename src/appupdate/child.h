// Starting the coordinator's commands as child processes and collecting what they print, bounded
// by a context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace appupdate {

struct spawnOptions {
  std::vector<std::string> argv;  // argv[0] is the absolute path of the program
  int stdoutFd = -1;              // -1: /dev/null
  int stderrFd = -1;              // -1: /dev/null
  int descriptor3 = -1;           // given to the child as descriptor 3 when not negative
  bool newSession = false;
};

// Starts the program; standard input is /dev/null, no other descriptor of this process but the
// ones given is open in it, and the signals a parent may have changed are reset to their
// defaults. The exec's failure is returned.
base::Result<pid_t> spawnProcess(const spawnOptions& options);

// How often an exit is looked for while waiting for a child.
inline constexpr base::Duration childPollInterval = std::chrono::milliseconds(10);

// Waits for the child to end and reaps it: its exit code, or 128 + the signal that ended it. The
// context's error when it ends first (the child is left running).
base::Result<int> waitChild(const base::Context& ctx, pid_t pid);
// Reaps the child if it has ended; its exit code then.
std::optional<int> reapIfEnded(pid_t pid);

struct commandOutput {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the command to its end, collecting at most outLimit bytes of standard output and errLimit
// of standard error (more is ErrCoordinatorOutputInvalid). When the context ends first, the
// child is killed and reaped and the context's error returned.
base::Result<commandOutput> runCommand(const base::Context& ctx, const std::vector<std::string>& argv,
                                       size_t outLimit, size_t errLimit);

// The first line of a command's standard error, for error texts.
std::string firstLine(const std::string& text);

// A pipe whose two ends are close-on-exec and numbered above the standard descriptors and 3, so
// that they can be moved onto those numbers in a child.
base::Result<std::pair<base::UniqueFd, base::UniqueFd>> highPipe();

}  // namespace appupdate
