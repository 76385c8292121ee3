// Result<T>: a value or an Error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// Success is judged by error_ alone. The value constructor leaves error_ empty and the error
// constructor leaves value_ empty, so value() may be used only after ok() holds.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(error_ && "a Result built from an error needs a non-empty error");
  }

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  // Chosen for an expiring Result, this moves the value out, which lets ASSIGN_OR_RETURN handle
  // move-only types.
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base

// Declares `lhs` from a Result expression, returning its error when it failed.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(FENRA_CONCAT(fenra_result_, __LINE__), lhs, expr)
// Evaluates expr once into tmp. It expands to several statements, so it needs a braced block, and
// the enclosing function's return type must be constructible from Error.
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.error();          \
  lhs = std::move(tmp).value()
