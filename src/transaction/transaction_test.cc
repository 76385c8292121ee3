/*
 * Checks the accepted action pairs and finalization policies against literal strings, so that a
 * changed constant in the header fails here too.
 */
#include "transaction/transaction.h"

#include <gtest/gtest.h>

namespace transaction {
namespace {

TEST(TransactionTest, ValidActionPairs) {
  struct Case {
    std::string verb, role;
    bool valid;
  };
  // The refused rows cover a role swapped between verbs, a missing role, a role where none is
  // allowed, a capital letter and an unknown verb.
  const Case cases[] = {
      {"install", "target", true},    {"rollback", "rollback", true}, {"prepare", "", true},
      {"finalize", "", true},         {"install", "rollback", false}, {"install", "", false},
      {"rollback", "target", false},  {"rollback", "", false},        {"prepare", "target", false},
      {"finalize", "rollback", false}, {"Install", "target", false},  {"", "", false},
      {"repair", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + "/" + c.role);
    EXPECT_EQ(IsValidAction(Action{c.verb, c.role}), c.valid);
  }
}

TEST(TransactionTest, FinalizationPolicies) {
  EXPECT_TRUE(IsValidFinalizationPolicy("preserve"));
  EXPECT_TRUE(IsValidFinalizationPolicy("cleanup"));
  // The trailing space in "cleanup " shows that the policy is not trimmed.
  for (std::string_view bad : {"", "Preserve", "clean", "cleanup "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsValidFinalizationPolicy(bad));
  }
}

}  // namespace
}  // namespace transaction
