#include "ravelon/runner.h"

#include <unistd.h>

#include "operation/streamio.h"
#include "ravelon/exit_codes.h"
#include "ravelon/finalized_operation.h"
#include "ravelon/invocation.h"
#include "ravelon/recovery_authority.h"

namespace ravelon {

int runWith(const base::Context& /*ctx*/, const std::vector<std::string>& args, const base::Clock* now) {
  base::Result<runInvocation> parsed = parseRunInvocation(args);
  if (!parsed.ok() || now == nullptr) return usageExitCode;
  const runInvocation& inv = *parsed;
  // Readiness on standard output is another platform's form.
  if (inv.readiness != readinessNone && inv.readiness != readinessUnixDescriptor) return usageExitCode;
  // Settling is asked for only by the recovery authority; it runs alone (no journal, no readiness).
  if (inv.settleFinalizedOperation) {
    if (authorizeRecoveryInvocation()) return rejectedExitCode;
    if (settleFinalizedOperation(inv.userDataPath, inv.reference.OperationID, inv.reference.RequestDigest, *now)) {
      return internalExitCode;
    }
    return successExitCode;
  }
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
