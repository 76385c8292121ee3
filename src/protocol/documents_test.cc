#include "protocol/documents.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

TEST(ValidationErrorTest, TextAndCode) {
  base::Error err = base::Wrap("read state", NewValidationError(ValidationErrorCodeInvalidJSON));
  EXPECT_EQ(err.Message(), "read state: updater operation protocol rejected: INVALID_JSON");
  ASSERT_NE(base::As<ValidationError>(err), nullptr);
  EXPECT_EQ(ValidationErrorCodeOf(err), "INVALID_JSON");
  EXPECT_EQ(ValidationErrorCodeOf(base::NewError("other")), "");
}

}  // namespace
}  // namespace protocol
