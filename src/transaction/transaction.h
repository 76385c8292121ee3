// The install helper's action vocabulary: verbs, artifact roles and finalization policies.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace transaction {

inline constexpr std::string_view VerbPrepare = "prepare";
inline constexpr std::string_view VerbInstall = "install";
inline constexpr std::string_view VerbRollback = "rollback";
inline constexpr std::string_view VerbFinalize = "finalize";
inline constexpr std::array<std::string_view, 4> Verbs = {VerbPrepare, VerbInstall, VerbRollback, VerbFinalize};

inline constexpr std::string_view ArtifactRoleTarget = "target";
inline constexpr std::string_view ArtifactRoleRollback = "rollback";
inline constexpr std::array<std::string_view, 2> ArtifactRoles = {ArtifactRoleTarget, ArtifactRoleRollback};

inline constexpr std::string_view FinalizationPolicyPreserve = "preserve";
inline constexpr std::string_view FinalizationPolicyCleanup = "cleanup";
inline constexpr std::array<std::string_view, 2> FinalizationPolicies = {FinalizationPolicyPreserve,
                                                                         FinalizationPolicyCleanup};

// One action of the install helper (not the coordinator's Action).
struct Action {
  std::string Verb;
  std::string ArtifactRole;
  bool operator==(const Action&) const = default;
};

// The valid pairs: install/target, rollback/rollback, prepare and finalize with an empty role.
bool IsValidAction(const Action& action);
// Exactly "preserve" and "cleanup".
bool IsValidFinalizationPolicy(std::string_view policy);

}  // namespace transaction
