#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "operation/streamio.h"
#include "ravelon/build_settings.h"
#include "ravelon/entry.h"
#include "ravelon/readiness.h"

namespace {

void ignoreBrokenPipe(int) {}

}  // namespace

int main(int argc, char** argv) {
  // Take descriptor 3 before anything can be opened onto that number.
  ravelon::claimReadinessDescriptor();
  // A closed pipe or socket peer is an error return, not the end of the process. A handler (not
  // SIG_IGN) keeps the default disposition for programs this one starts.
  struct sigaction action {};
  action.sa_handler = ignoreBrokenPipe;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  streamio::FdWriter standardOutput(STDOUT_FILENO);
  streamio::FdWriter standardError(STDERR_FILENO);
  const builddescription::Document description = ravelon::buildDescription();
  return ravelon::runMain(args, &standardOutput, standardError, description, ravelon::defaultEntryCommands());
}
