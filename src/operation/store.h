// The operation store: the only way the coordinator touches the persistent record of one update
// operation, the directory <userData>/updater/operations/<operationId>. It locks the operation
// against other coordinators, reads request, state and result through bounded reads that refuse
// swapped or changing files, replaces state.json atomically under the sequence rule, publishes
// result.json exactly once (bound to the persisted terminal state) and opens the diagnostic files.
// Disk is the only truth: nothing is cached, every write re-reads what it depends on.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "operation/filecalls.h"
#include "operation/files.h"
#include "protocol/documents.h"

namespace operation {

// ---- Errors callers test for by identity ----

const base::Error& ErrOperationLocked();      // "updater operation is locked"
const base::Error& ErrRequestSubstitution();  // "updater operation request was substituted"
const base::Error& ErrOperationReplay();      // "updater operation was replayed"
const base::Error& ErrResultStateMismatch();  // "updater operation result does not match terminal state"
const base::Error& errStoreClosed();          // "updater operation store is closed"
const base::Error& errUserDataPathNotAbsolute();  // "updater user data path must be absolute"
const base::Error& errInvalidReference();          // "updater operation reference is invalid"
const base::Error& errNotOwnedDirectory();         // "updater operation path is not an owned directory"
const base::Error& errInvalidDiagnosticFile();     // "updater diagnostic file is invalid"
// Also from files.h: errNotOwnedFile, errFileChanged, errDocumentSize, errDocumentChanged,
// errDiagnosticNotOwned.

// Names one operation: a lower-case UUID and the lower-case hex SHA-256 of request.json.
struct Reference {
  std::string OperationID;
  std::string RequestDigest;
  bool operator==(const Reference&) const = default;
};

// Both fields have their patterns.
bool validReference(const Reference& reference);

struct Snapshot {
  protocol::OperationRequestDocument Request;
  protocol::OperationStateDocument State;
};

// A result read from disk, or none.
struct ExistingResult {
  protocol::OperationResultDocument Result;
  bool Exists = false;
};

// The diagnostic files of an operation.
enum DiagnosticFile : int {
  DiagnosticCoordinator = 0,        // coordinator.jsonl
  DiagnosticTargetInstaller = 1,    // target-installer.log
  DiagnosticRollbackInstaller = 2,  // rollback-installer.log
};

// The writes the run driver needs.
class documentStore {
 public:
  virtual ~documentStore() = default;
  virtual base::Error WriteResult(const protocol::OperationResultDocument& result) = 0;
  virtual base::Error WriteState(const protocol::OperationStateDocument& state) = 0;
};

// documentStore plus the reads the run driver needs.
class operationStore : public documentStore {
 public:
  virtual base::Result<ExistingResult> ReadResult() = 0;
  virtual base::Result<protocol::OperationStateDocument> ReadState() = 0;
};

// An open, locked operation. Used by one thread at a time. Dropping an open store closes it.
class Store final : public operationStore {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& directory() const { return directory_; }
  const Reference& reference() const { return reference_; }
  FileCalls& calls() const { return *calls_; }

  // The request payload with RequestDigest set to the reference digest.
  base::Result<protocol::OperationRequestDocument> ReadRequest();
  base::Result<protocol::OperationStateDocument> ReadState() override;
  // A missing result.json is Exists = false without error.
  base::Result<ExistingResult> ReadResult() override;
  // Replaces state.json with a document whose sequence is exactly the current one + 1, then
  // appends it to journal.jsonl when that file exists.
  base::Error WriteState(const protocol::OperationStateDocument& state) override;
  // Publishes result.json once; it must be exactly the terminal result of the persisted request
  // and state. Publishing the identical result again writes nothing but flushes the directory
  // before it succeeds.
  base::Error WriteResult(const protocol::OperationResultDocument& result) override;
  // Opens (creating with mode 0600 if needed) a diagnostic file for appending; the caller owns it.
  base::Result<base::UniqueFd> OpenDiagnosticFile(DiagnosticFile kind);
  // Releases the lock and closes the lock file; closing again succeeds.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const std::string&, const std::string&, const std::string&,
                                                   FileCalls&);
  Store(std::string directory, Reference reference, FileCalls& calls, ownedFile lock_file);
  base::Error ensureOpen() const;
  base::Error publishResult(const std::string& encoded);

  std::string directory_;
  Reference reference_;
  FileCalls* calls_;
  ownedFile lockFile_;  // invalid once closed
};

// Resolves and checks the operation directory, locks operation.lock (exclusive, non-blocking),
// reads request, state and result, and refuses an operation whose result is published.
base::Result<std::unique_ptr<Store>> Open(const std::string& userDataPath, const std::string& operationID,
                                          const std::string& requestDigest, FileCalls& calls = SystemFileCalls());

// Reads request and state without the lock (the inspection of a live operation).
base::Result<Snapshot> ReadSnapshot(const std::string& userDataPath, const std::string& operationID,
                                    const std::string& requestDigest, FileCalls& calls = SystemFileCalls());

// The operation directory for a reference: checks the user-data path and the reference, and
// that updater, operations and the operation directory are real directories.
base::Result<std::string> operationDirectory(FileCalls& calls, const std::string& userDataPath,
                                             const Reference& reference);

// Canonical encodings, checked by decoding them again; a document the parser refuses is never
// written.
base::Result<std::string> encodeState(const protocol::OperationStateDocument& state);
base::Result<std::string> encodeResult(const protocol::OperationResultDocument& result);

}  // namespace operation
