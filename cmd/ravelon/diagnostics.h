// The coordinator's diagnostics journal: coordinator.jsonl in the operation directory, one JSON
// object per line (the run's milestones, runtime actions, helper exchanges and funnel events),
// plus the raw installer output in target-installer.log and rollback-installer.log. Strictly best
// effort: nothing here reports an error or changes the course of an operation, and no file grows
// past its cap (1 MiB for the journal, counting earlier runs; 256 KiB per installer log).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "helperwire/action.h"
#include "operation/filecalls.h"
#include "operation/store.h"

namespace ravelon {

inline constexpr int64_t coordinatorDiagnosticSchemaVersion = 1;
inline constexpr int64_t maximumCoordinatorDiagnosticBytes = 1048576;
inline constexpr int64_t maximumInstallerDiagnosticBytes = 262144;

// One object of an error chain: text and integer members.
using diagnosticChainEntry = std::map<std::string, std::variant<std::string, int64_t>>;
// A detail value: text, integer, boolean, or the list of an error chain.
using diagnosticValue = std::variant<std::string, int64_t, bool, std::vector<diagnosticChainEntry>>;
// Event details; written with their keys in ascending byte order.
using diagnosticDetails = std::map<std::string, diagnosticValue>;

// Adds errorType, errorMessage, errorChain and, when found in the chain, systemOperation,
// systemPath, systemCall and systemCode for err. Does nothing for an empty err.
void addDiagnosticError(diagnosticDetails& details, const base::Error& err);

// RFC 3339 in the local time zone with up to nine fractional digits (trailing zeros dropped) and
// the zone offset ("Z" for UTC).
std::string diagnosticTimestamp(int64_t unixNanos);

class operationDiagnostics {
 public:
  // Opens coordinator.jsonl through the store (which may be null: journaling off). Journaling is
  // off when the file cannot be opened; no error is reported. The writer shares the store (the
  // installer logs are opened through it while it is open) and the clock of its timestamps (the
  // system clock when none is given). It is shared by the run driver and the recording
  // decorators.
  static std::shared_ptr<operationDiagnostics> newOperationDiagnostics(
      std::shared_ptr<operation::Store> store, std::string operationID,
      std::shared_ptr<const base::Clock> clock = nullptr);
  ~operationDiagnostics();
  operationDiagnostics(const operationDiagnostics&) = delete;
  operationDiagnostics& operator=(const operationDiagnostics&) = delete;

  // Appends one entry; a no-op once journaling is off or the cap was reached.
  void record(std::string_view component, std::string_view event, const diagnosticDetails& details = {});
  // Records one install helper exchange (event "action.completed", component "helper") and
  // writes the installer output it carries to the installer log.
  void recordHelperResponse(std::string_view verb, const base::Error& err, std::chrono::nanoseconds duration,
                            const helperwire::ActionResponse& response);
  // Appends a response's installer output to the log of its artifact role. No lock: it writes
  // another file and runs on the thread that made the helper exchange.
  void writeInstaller(const helperwire::ActionResponse& response);
  // Flushes (failure ignored) and closes the journal; journaling is off afterwards.
  void close();

  // The clock of the timestamps; the decorators time their calls with it.
  const base::Clock& clock() const { return *clock_; }

 private:
  operationDiagnostics(std::shared_ptr<operation::Store> store, std::string operationID,
                       std::shared_ptr<const base::Clock> clock);
  operation::FileCalls& calls() const;
  void closeLocked();

  std::mutex mutex_;
  const std::shared_ptr<operation::Store> store_;
  base::UniqueFd file_;  // invalid: journaling off
  std::string operationID_;
  const std::shared_ptr<const base::Clock> clock_;
  uint64_t sequence_ = 0;
  int64_t written_ = 0;
  bool truncated_ = false;
};

}  // namespace ravelon
