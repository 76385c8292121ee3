// Settling a finalized operation: closes an operation whose coordinator ended while launching an
// application (LAUNCH or LAUNCH_LKG) or after persisting a terminal state but before publishing
// the result, by recording the abandoned launch and publishing the terminal result.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace ravelon {

// "coordinator run rejected": also the run driver's refusal of a run it cannot carry out.
const base::Error& errCoordinatorRunRejected();

// Opens the operation, moves a LAUNCH or LAUNCH_LKG state on by LAUNCH_ABANDONED (at the later of
// the clock's milliseconds and the state's updatedAt), and publishes the terminal result. An
// operation whose result is already published is settled already. Any other working phase is
// errCoordinatorRunRejected and nothing is written.
base::Error settleFinalizedOperation(const std::string& userDataPath, const std::string& operationID,
                                     const std::string& requestDigest, const base::Clock& clock);

}  // namespace ravelon
