/*
 * Maps the program's arguments to one action and its exit code. The build description is offered
 * the arguments first, and when it handles them no command runs. Otherwise the first word alone,
 * compared exactly, picks an inspection command, and anything else, even an empty list, goes to
 * the run command.
 */
#include "ravelon/entry.h"

#include <string_view>

#include "ravelon/exit_codes.h"
#include "ravelon/inspect_source.h"
#include "ravelon/operation_inspection.h"
#include "ravelon/runner.h"

namespace ravelon {

namespace {

constexpr std::string_view inspectSourceCommand = "inspect-source";
constexpr std::string_view inspectOperationCommand = "inspect-operation";

// Callers must have checked that args is not empty, because the command word is dropped by
// starting at begin() + 1.
int runSubcommand(const subcommandFunc& command, const std::vector<std::string>& args, base::Writer* out,
                  base::Writer& err) {
  if (!command || out == nullptr) return internalExitCode;
  return command(std::vector<std::string>(args.begin() + 1, args.end()), *out, err);
}

}  // namespace

entryCommands defaultEntryCommands() {
  return entryCommands{
      .inspectSource = runInspectSource,
      .inspectOperation = [](const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
        return runInspectOperation(args, &out, &err);
      },
      .run = [](const base::Context& ctx, const std::vector<std::string>& args, const base::Clock* now) {
        return runWith(ctx, args, now);
      },
  };
}

int runMain(const std::vector<std::string>& args, base::Writer* out, base::Writer& err,
            const builddescription::Document& description, const entryCommands& commands) {
  builddescription::HandleResult described = builddescription::Handle(args, out, description);
  if (described.handled) {
    if (!described.error) return successExitCode;
    // Only an invalid invocation counts as a usage error (64); other failures, such as a failed
    // write, end as 70.
    if (base::Is(described.error, builddescription::ErrInvalidInvocation())) return usageExitCode;
    return internalExitCode;
  }
  if (!args.empty() && args[0] == inspectSourceCommand) return runSubcommand(commands.inspectSource, args, out, err);
  if (!args.empty() && args[0] == inspectOperationCommand) {
    return runSubcommand(commands.inspectOperation, args, out, err);
  }
  // Calling an empty std::function would throw.
  if (!commands.run) return internalExitCode;
  return commands.run(base::Context::Background(), args, &base::DefaultClock());
}

}  // namespace ravelon
