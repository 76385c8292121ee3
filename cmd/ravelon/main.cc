#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "operation/streamio.h"
#include "ravelon/build_settings.h"
#include "ravelon/entry.h"
#include "ravelon/readiness.h"
#include "ravelon/recovery_authority.h"

#include "base/sanitizer.h"

FENRA_SETGID_SANITIZER_OPTIONS

namespace {

void ignoreBrokenPipe(int) {}

}  // namespace

int main(int argc, char** argv) {
  // Installed setgid to the coordinator group, by which the install helper knows this process, the
  // group stays the effective one; file system access, and access to the user's own processes
  // under /proc, stay the user's: the file system group is the real one. Before any thread exists
  // (it applies to the calling thread only). Programs started drop the group altogether.
  (void)::setfsgid(::getgid());
  // Take descriptors 3 and 4 before anything can be opened onto those numbers.
  ravelon::claimReadinessDescriptor();
  ravelon::claimRecoveryAuthorityDescriptor();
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
