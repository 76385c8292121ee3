// Terminal results: the one result document of a finished operation, derived from the request and
// the terminal state alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/documents.h"

namespace coordinator {

// "terminal result rejected"
const base::Error& errTerminalResultRejected();

// The result status of a terminal phase; nullopt for every other phase.
std::optional<std::string> TerminalStatus(std::string_view phase);

// The first half of TerminalResult: the status when the state is terminal, bound to the request
// (schema, operation, digest) and within the sequence, time and counter bounds; else nullopt.
std::optional<std::string> terminalResultBoundary(const protocol::OperationRequestDocument& request,
                                                  const protocol::OperationStateDocument& state);

// The part every result shares: schema, identifiers, completedAt = the state's updatedAt, status.
protocol::OperationResultDocument newTerminalResult(const protocol::OperationStateDocument& state,
                                                    std::string_view status);

// The result document that `state` implies, or errTerminalResultRejected when the state does not
// describe a way in which its terminal phase can be reached. Deterministic: the same inputs give
// the same document.
base::Result<protocol::OperationResultDocument> TerminalResult(const protocol::OperationRequestDocument& request,
                                                               const protocol::OperationStateDocument& state);

}  // namespace coordinator
