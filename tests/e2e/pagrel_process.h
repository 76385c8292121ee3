// Runs pagrel as its owner would: this test process is the parent, standard input is a pipe whose
// write end the test holds, standard output and error are read back. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace e2e {

struct PagrelOptions {
  std::vector<std::string> args;          // after the program path
  std::vector<std::string> environment;   // "NAME=value" entries added to a minimal environment
  std::string workingDirectory;           // empty: inherited
  bool stdinPipe = true;                  // false: standard input is /dev/null
};

class PagrelProcess {
 public:
  PagrelProcess(const std::string& program, const PagrelOptions& options);
  ~PagrelProcess();  // kills and reaps a process that is still running
  PagrelProcess(const PagrelProcess&) = delete;
  PagrelProcess& operator=(const PagrelProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output (without its newline), or nullopt at end of output or when
  // the deadline passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Closes the owner's end of standard input.
  void CloseStdin() { stdin_.Reset(); }
  // The exit code once the process ended (-1: killed by a signal), or nullopt at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything left on standard output and everything on standard error (after Wait).
  std::string RestOfOutput();
  std::string ErrorOutput();

 private:
  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  base::UniqueFd stderr_;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs pagrel to its end with standard input kept open, and returns (exit code, output lines).
struct PagrelRun {
  int exitCode = -2;
  std::vector<std::string> lines;
  std::string err;
};
PagrelRun RunPagrel(const std::string& program, const PagrelOptions& options,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace e2e
