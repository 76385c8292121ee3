// Test support: an operation prepared exactly as the desktop application prepares one before it
// starts the coordinator: <userData>/updater/operations/<id>/ with request.json, the first
// state.json (PREPARE_TO_QUIT, sequence 0), an empty operation.lock and optionally journal.jsonl,
// plus the four cache files the request names under <userData>/updater/cache/. Documents are
// written by an independent JSON library, as a peer would write them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nlohmann/json.hpp"
#include "protocol/documents.h"

namespace operationfixture {

// A fresh lower-case UUID.
std::string RandomOperationID();

// A valid macOS request for operationId whose cache references are left to the caller
// (PrepareOperation fills them from the cache files it writes).
protocol::OperationRequestPayload DefaultRequest(const std::string& operationId);

// The initial state the application writes for a request.
protocol::OperationStateDocument InitialState(const std::string& operationId, const std::string& requestDigest,
                                              int64_t updatedAt);

// JSON as the application writes it (keys in any order, here alphabetical).
std::string RequestJSON(const protocol::OperationRequestPayload& request);
std::string StateJSON(const protocol::OperationStateDocument& state);

struct Options {
  std::string operationId;  // empty: a random one
  // Changes the request before it is written (after the cache references are filled in).
  std::function<void(protocol::OperationRequestPayload&)> editRequest;
  // Changes the exact bytes of request.json; the digest is taken after this.
  std::function<std::string(std::string)> editRequestBytes;
  bool journal = false;     // create an empty journal.jsonl
  bool cacheFiles = true;   // write the four cache files
};

struct PreparedOperation {
  std::string userDataPath;
  std::string directory;
  std::string operationId;
  std::string requestDigest;
  protocol::OperationRequestPayload request;
  std::string requestBytes;
  protocol::OperationStateDocument initialState;

  std::string Path(std::string_view name) const { return directory + "/" + std::string(name); }
  protocol::OperationRequestDocument RequestDocument() const { return {request, requestDigest}; }
  // Writes state.json directly, standing in for earlier coordinator runs.
  void PutState(const protocol::OperationStateDocument& state) const;
};

// The entries of a JSON-lines file such as coordinator.jsonl, parsed; none when the file does not
// exist. A line that is not JSON fails the test.
std::vector<nlohmann::json> JSONLines(const std::string& path);

// Prepares an operation under userDataPath (created as needed). Failures fail the test.
PreparedOperation PrepareOperation(const std::string& userDataPath, const Options& options = {});

}  // namespace operationfixture
