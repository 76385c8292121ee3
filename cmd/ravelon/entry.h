// The coordinator's entry: the build description query, the two inspection commands and the run
// command, each reached through a callback so that dispatch can be exercised on its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "builddescription/description.h"
#include "base/io.h"

namespace ravelon {

// An inspection command: its arguments after the command word, standard output and standard
// error; returns the exit code.
using subcommandFunc =
    std::function<int(const std::vector<std::string>& args, base::Writer& out, base::Writer& err)>;
// The run command: a context, every argument after the program name and the wall clock (whole
// milliseconds since the Unix epoch).
using runFunc =
    std::function<int(const base::Context& ctx, const std::vector<std::string>& args, const base::Clock* now)>;

struct entryCommands {
  subcommandFunc inspectSource;
  subcommandFunc inspectOperation;
  runFunc run;
};

// The commands of this build.
entryCommands defaultEntryCommands();

// Dispatches the arguments (without the program name) and returns the process exit code.
int runMain(const std::vector<std::string>& args, base::Writer* out, base::Writer& err,
            const builddescription::Document& description, const entryCommands& commands);

}  // namespace ravelon
