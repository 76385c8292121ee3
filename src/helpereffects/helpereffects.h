// Turning the outcome of one helper action (a validated response, or a failed exchange) into the
// state machine's effect result. Failures are data here: nothing returns an error, and no result
// carries a process snapshot.
#pragma once

#include <string_view>

#include "base/context.h"
#include "coordinator/interpreter.h"
#include "helperwire/client.h"

namespace helpereffects {

// Time bounds of these actions: each action runs under a context derived from the caller's with
// its bound, so it always has a deadline, and never a later one than the caller's.
inline constexpr std::chrono::seconds helperPrepareTimeout{300};
inline constexpr std::chrono::seconds helperInstallTimeout{2100};
inline constexpr std::chrono::seconds helperRollbackTimeout{2100};

// Calls the helper's action with ctx and maps the outcome. A missing context or helper gives the
// row for a missing helper without calling anything; an error from the helper gives the row for a
// failed exchange (for prepare, a failure with transportFailureCode).
coordinator::EffectResult executeHelperPrepare(const base::Context* ctx, helperwire::helperSession* helper,
                                               std::string_view transportFailureCode);
coordinator::EffectResult executeHelperInstall(const base::Context* ctx, helperwire::helperSession* helper);
coordinator::EffectResult executeHelperRollback(const base::Context* ctx, helperwire::helperSession* helper);

// The result for a response that Prepare, Install or Rollback returned without error.
coordinator::EffectResult helperPrepareEffect(const helperwire::ActionResponse& response);
coordinator::EffectResult helperInstallEffect(const helperwire::ActionResponse& response);
coordinator::EffectResult helperRollbackEffect(const helperwire::ActionResponse& response);

}  // namespace helpereffects
