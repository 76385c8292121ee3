// Comparisons of documents by their canonical encoding, for the coordinator tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "protocol/documents.h"
#include "strictjson/strictjson.h"

namespace coordinator::testing {

// The canonical encoding of a document: compact JSON, members in declaration order.
template <typename Doc>
std::string canonical(const Doc& doc) {
  return strictjson::Encode(doc);
}

// Two states are the same when their canonical encodings are byte-identical.
inline ::testing::AssertionResult sameState(const protocol::OperationStateDocument& got,
                                            const protocol::OperationStateDocument& want) {
  const std::string a = canonical(got), b = canonical(want);
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got  " << a << "\nwant " << b;
}

// Two results are the same when their canonical encodings are byte-identical.
inline ::testing::AssertionResult sameResult(const protocol::OperationResultDocument& got,
                                             const protocol::OperationResultDocument& want) {
  const std::string a = canonical(got), b = canonical(want);
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got  " << a << "\nwant " << b;
}

}  // namespace coordinator::testing
