#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "appservice/appservice.h"
#include "brenvik/build_settings.h"
#include "brenvik/command.h"
#include "brenvik/service.h"
#include "operation/streamio.h"

namespace {

// The helper socket this program probes. The builds that the black-box tests run probe a socket
// of their own instead of the one under /var/run.
#ifdef BRENVIK_TEST_HELPER_SOCKET_PATH
constexpr std::string_view helperSocketPath = BRENVIK_TEST_HELPER_SOCKET_PATH;
#else
constexpr std::string_view helperSocketPath = brenvik::buildHelperSocketPath;
#endif

void ignoreBrokenPipe(int) {}

}  // namespace

int main(int argc, char** argv) {
  // A closed output or helper connection is an error return, not the end of the process.
  struct sigaction action {};
  action.sa_handler = ignoreBrokenPipe;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  streamio::FdWriter standardOutput(STDOUT_FILENO);
  const builddescription::Document description = brenvik::buildDescription(helperSocketPath);
  brenvik::nativeService service(std::string(helperSocketPath), appservice::systemCalls());
  return brenvik::runMain(args, &standardOutput, description, &service);
}
