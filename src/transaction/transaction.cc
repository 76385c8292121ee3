/*
 * Decides by exact, case-sensitive comparison which verb and role pairs and which finalization
 * policies are accepted, and refuses a verb outside the four known ones.
 */
#include "transaction/transaction.h"

namespace transaction {

bool IsValidAction(const Action& action) {
  if (action.Verb == VerbInstall) return action.ArtifactRole == ArtifactRoleTarget;
  if (action.Verb == VerbRollback) return action.ArtifactRole == ArtifactRoleRollback;
  if (action.Verb == VerbPrepare || action.Verb == VerbFinalize) return action.ArtifactRole.empty();
  return false;
}

bool IsValidFinalizationPolicy(std::string_view policy) {
  return policy == FinalizationPolicyPreserve || policy == FinalizationPolicyCleanup;
}

}  // namespace transaction
