// Runs a program to completion with captured standard output and error, and optionally the write
// end of a pipe as descriptor 3 (its read end is returned for inspection).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/fd.h"

namespace e2e {

struct ProcessOutcome {
  int exitCode = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
  base::UniqueFd descriptor3Reader;  // read end of the pipe given as descriptor 3, if requested
};

// `args` excludes the program path. Descriptor 3 is closed in the child unless requested;
// descriptor 4 is `descriptor4` (the child's copy) when it is not negative, and closed otherwise.
ProcessOutcome RunProcess(const std::string& program, const std::vector<std::string>& args,
                          bool withDescriptor3 = false, int descriptor4 = -1);

// Everything left in a pipe until end of file.
std::string ReadToEnd(int fd);

// A numeric user without a password entry: unprivileged, and owned by nothing else on the
// machine; 0 when none is free.
uid_t UnusedUser();

}  // namespace e2e
