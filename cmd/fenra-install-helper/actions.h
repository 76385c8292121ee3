// The action exchange of one open transaction: prepare, install, rollback and finalize, each
// recorded in the transaction's record before the change it makes, so that a repeated action of a
// finished step gets the same answer and an interrupted mutation is reported as such.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/context.h"
#include "bundleinstall/bundleinstall.h"
#include "engine.h"
#include "helperwire/action.h"
#include "protocol/documents.h"
#include "transactions.h"

namespace installhelper {

struct TransactionSetup {
  TransactionStore* Store = nullptr;
  installhelper::Engine* Installer = nullptr;
  bundleinstall::Layout Layout;
  protocol::OperationRequestPayload Request;
  // The four cache files in message order (target manifest, target, rollback manifest,
  // rollback); borrowed.
  std::array<int, 4> Artifacts = {-1, -1, -1, -1};
  std::string ProviderBundleName;
};

class TransactionActions {
 public:
  explicit TransactionActions(TransactionSetup setup) : s_(std::move(setup)) {}

  // The answer to a valid action request, or nullopt when the daemon has no valid answer and
  // must end the connection (a finalize that could not be carried out).
  std::optional<helperwire::ActionResponse> Act(const base::Context& ctx, const helperwire::ActionRequest& request);

 private:
  helperwire::ActionResponse prepare(const base::Context& ctx, helperwire::ActionResponse answer);
  helperwire::ActionResponse mutate(const base::Context& ctx, bundleinstall::Role role,
                                    helperwire::ActionResponse answer);
  std::optional<helperwire::ActionResponse> finalize(helperwire::ActionResponse answer);
  bundleinstall::Expectation expectation(bundleinstall::Role role) const;

  TransactionSetup s_;
};

// After a transaction was finalized with policy: removes the work directories of the application
// that are no longer kept (those of finalized transactions, except this one's backup when it was
// preserved: "preserve" keeps at most the last backup) and the oldest finalized records beyond
// maxFinalizedRecords. Best effort: what fails now goes with the next finalization.
void ApplyRetention(TransactionStore& store, Engine& engine, const bundleinstall::Layout& layout,
                    std::string_view policy);

// Diagnostics for an answer about an installer this daemon did not see end (it was interrupted
// before): not started here, outcome unresolved.
helperwire::InstallerDiagnostics UnresolvedDiagnostics();

}  // namespace installhelper
