// Test support: the coordinator's side of a helper connection for a prepared operation, done the
// way the coordinator does it (descriptor messages, open request, open exchange).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/socket.h"
#include "helperprotocol/helperprotocol.h"
#include "helperwire/client.h"
#include "operationfixture/operation.h"

namespace helperdaemon {

// The four cache files and the two source files of an operation, opened read-only.
struct OperationFiles {
  helperprotocol::ArtifactFiles Artifacts;
  helperprotocol::SourceFiles Sources;
};
OperationFiles OpenOperationFiles(const operationfixture::PreparedOperation& op);

// The operation's reference and a valid open request with a fresh nonce.
helperwire::Reference ReferenceOf(const operationfixture::PreparedOperation& op);
base::Result<helperwire::OpenRequest> OpenRequestFor(const operationfixture::PreparedOperation& op);

struct OpenedClient {
  std::unique_ptr<helperwire::Client> client;
  std::unique_ptr<base::Conn> connection;  // left with the caller when the open failed
  helperwire::OpenClientProgress progress;
  base::Error err;
  OperationFiles files;  // the coordinator's own copies, still open
};

// Dials socketPath, sends the artifact message and (unless withSources is false) the source
// message, and runs the open exchange, all under ctx's deadline.
OpenedClient OpenHelperClient(const base::Context& ctx, const std::string& socketPath,
                              const operationfixture::PreparedOperation& op, bool withSources = true);

}  // namespace helperdaemon
