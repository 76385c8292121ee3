#include "ravelon/runner.h"

#include <unistd.h>

#include "operation/streamio.h"
#include "ravelon/exit_codes.h"
#include "ravelon/invocation.h"

namespace ravelon {

int runWith(const base::Context& /*ctx*/, const std::vector<std::string>& args, const base::Clock* now) {
  base::Result<runInvocation> parsed = parseRunInvocation(args);
  if (!parsed.ok() || now == nullptr) return usageExitCode;
  const runInvocation& inv = *parsed;
  // Readiness on standard output is another platform's form.
  if (inv.readiness != readinessNone && inv.readiness != readinessUnixDescriptor) return usageExitCode;
  // A recovery invocation is started by the recovery authority, never with readiness or a
  // restart continuation.
  if (!inv.recoveryHelperSocketPath.empty() && (inv.readiness != readinessNone || inv.resumePID)) {
    return usageExitCode;
  }
  streamio::FdWriter standardError(STDERR_FILENO);
  (void)streamio::WriteAll(&standardError, "run is not available in this build\n");
  return internalExitCode;
}

}  // namespace ravelon
