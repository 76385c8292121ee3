/*
 * Builds validation errors from a code and finds that code again anywhere in an error's chain, as
 * text.
 */
#include "protocol/documents.h"

#include <memory>

namespace protocol {

base::Error NewValidationError(std::string_view code) {
  return base::Error(std::make_shared<ValidationError>(std::string(code)));
}

std::string ValidationErrorCodeOf(const base::Error& err) {
  const auto* v = base::As<ValidationError>(err);
  return v ? v->Code : std::string();
}

}  // namespace protocol
