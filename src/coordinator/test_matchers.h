// Comparisons and checks of documents through their canonical encoding, for the coordinator tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "protocol/documents.h"
#include "protocol/protocol.h"

namespace coordinator::testing {

// The canonical encodings: compact JSON, members in declaration order.
inline std::string canonical(const protocol::OperationStateDocument& state) {
  return protocol::EncodeOperationStateDocument(state);
}
inline std::string canonical(const protocol::OperationResultDocument& result) {
  return protocol::EncodeOperationResultDocument(result);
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

// The result as written passes the result document rules and reads back as the same bytes.
inline ::testing::AssertionResult passesResultRules(const protocol::OperationResultDocument& result) {
  const std::string written = canonical(result);
  base::Result<protocol::OperationResultDocument> read = protocol::ParseOperationResultDocument(written);
  if (!read.ok()) return ::testing::AssertionFailure() << read.error().Message() << ": " << written;
  if (canonical(*read) != written) {
    return ::testing::AssertionFailure() << "reads back as " << canonical(*read) << "\nwritten " << written;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace coordinator::testing
