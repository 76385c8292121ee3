// The daemon's record of every transaction, kept in its state directory so that after a crash or
// a power loss it still knows what it did: each record is replaced atomically and flushed before
// the change it announces is made.
//
// <state>/transactions/<operationId>/transaction.json  the record (0600)
// <state>/transactions/<operationId>/request.json      the request document's bytes (0600)
// <state>/transactions/<operationId>/coordinator       a copy of the verified coordinator (0755)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helperwire/action.h"
#include "strictjson/strictjson.h"

namespace installhelper {

// Progress of one mutating step (install or rollback).
inline constexpr std::string_view StepNone = "";
inline constexpr std::string_view StepStaging = "staging";    // unpacking beside the application
inline constexpr std::string_view StepSwapping = "swapping";  // the staged bundle is being put in place
inline constexpr std::string_view StepFinished = "finished";  // Answer holds the answer given

struct StepRecord {
  std::string Progress;
  uint64_t StagedDevice = 0;  // identity of the staged bundle, recorded before the swap
  uint64_t StagedInode = 0;
  std::optional<helperwire::ActionResponse> Answer;
  bool operator==(const StepRecord&) const = default;
};

constexpr auto JSONFields(const StepRecord*) {
  using strictjson::Field;
  return strictjson::Fields(Field("progress", &StepRecord::Progress),
                            Field("stagedDevice", &StepRecord::StagedDevice),
                            Field("stagedInode", &StepRecord::StagedInode),
                            Field("answer", &StepRecord::Answer));
}

inline constexpr std::string_view TransactionOpen = "open";
inline constexpr std::string_view TransactionFinalized = "finalized";

struct TransactionRecord {
  int64_t SchemaVersion = 1;
  std::string OperationID;
  std::string RequestDigest;
  uint32_t UID = 0;            // the operation's user
  std::string UserDataPath;    // where the request document was found
  std::string CoordinatorSHA256;
  std::string State;           // TransactionOpen or TransactionFinalized
  std::string Finalization;    // the policy it was finalized with
  bool Prepared = false;
  StepRecord Install;
  StepRecord Rollback;
  int64_t RecoveryLaunches = 0;  // coordinators the daemon started for it
  std::string InstalledVersion;  // of the installed application when the transaction began
  bool operator==(const TransactionRecord&) const = default;

  // Install or rollback may have changed the application and nothing finalized it.
  bool MutationPossible() const;
};

constexpr auto JSONFields(const TransactionRecord*) {
  using strictjson::Field;
  return strictjson::Fields(
      Field("schemaVersion", &TransactionRecord::SchemaVersion), Field("operationId", &TransactionRecord::OperationID),
      Field("requestDigest", &TransactionRecord::RequestDigest), Field("uid", &TransactionRecord::UID),
      Field("userDataPath", &TransactionRecord::UserDataPath),
      Field("coordinatorSha256", &TransactionRecord::CoordinatorSHA256), Field("state", &TransactionRecord::State),
      Field("finalization", &TransactionRecord::Finalization), Field("prepared", &TransactionRecord::Prepared),
      Field("install", &TransactionRecord::Install), Field("rollback", &TransactionRecord::Rollback),
      Field("recoveryLaunches", &TransactionRecord::RecoveryLaunches),
      Field("installedVersion", &TransactionRecord::InstalledVersion));
}

// Finalized records kept (each at most a record of 1 MiB and a request of 256 KiB; the coordinator
// copy goes when the transaction is finalized).
inline constexpr size_t maxFinalizedRecords = 256;

// What `fenra-install-helper transactions` prints: the open transactions and the state
// directory's use.
struct OpenTransactionLine {
  std::string OperationID;
  uint32_t UID = 0;
  std::string UserDataPath;
  bool MayHaveChanged = false;  // MutationPossible: it holds the application
  std::string Install;          // the steps' progress
  std::string Rollback;
  int64_t RecoveryLaunches = 0;
};
constexpr auto JSONFields(const OpenTransactionLine*) {
  using strictjson::Field;
  return strictjson::Fields(Field("operationId", &OpenTransactionLine::OperationID),
                            Field("uid", &OpenTransactionLine::UID),
                            Field("userDataPath", &OpenTransactionLine::UserDataPath),
                            Field("mayHaveChanged", &OpenTransactionLine::MayHaveChanged),
                            Field("install", &OpenTransactionLine::Install),
                            Field("rollback", &OpenTransactionLine::Rollback),
                            Field("recoveryLaunches", &OpenTransactionLine::RecoveryLaunches));
}
struct TransactionsReport {
  uint64_t StateBytes = 0;
  uint64_t FinalizedRecords = 0;
  std::vector<OpenTransactionLine> Open;
};
constexpr auto JSONFields(const TransactionsReport*) {
  using strictjson::Field;
  return strictjson::Fields(Field("stateBytes", &TransactionsReport::StateBytes),
                            Field("finalizedRecords", &TransactionsReport::FinalizedRecords),
                            Field("open", &TransactionsReport::Open));
}

// The state directory's record is unreadable or invalid.
const base::Error& ErrTransactionRecordInvalid();  // "install helper transaction record is invalid"

class TransactionStore {
 public:
  // Creates <state>/transactions as needed (0700); the state directory must be owned by this
  // user and writable by no one else.
  static base::Result<std::unique_ptr<TransactionStore>> Open(const std::string& stateDir);

  // The record of an operation; nullopt when there is none.
  base::Result<std::optional<TransactionRecord>> Load(std::string_view operationId) const;
  // Replaces the record atomically and flushes it and its directory before returning.
  base::Error Save(const TransactionRecord& record) const;
  // Every record; unreadable ones are reported in the error and left out.
  std::vector<TransactionRecord> List(base::Error* err = nullptr) const;

  // Keeps the request bytes (flushed) and a copy of the coordinator (read from fd at offset 0)
  // with the transaction; the copy's bytes are flushed by SyncCoordinator.
  base::Error KeepSources(std::string_view operationId, std::string_view requestBytes, int coordinatorFd) const;
  // Flushes the coordinator copy: done before the application is first changed, from which on a
  // restarted daemon may have to start the coordinator from it.
  base::Error SyncCoordinator(std::string_view operationId) const;
  base::Result<std::string> RequestBytes(std::string_view operationId) const;
  std::string CoordinatorPath(std::string_view operationId) const;
  // Removes the coordinator copy (once the transaction is finalized).
  void DropCoordinator(std::string_view operationId) const;

  // Removes the records of finalized transactions beyond the newest keep (by the time their
  // record was last written), so that the directory's use stays bounded; the removed ids.
  std::vector<std::string> PruneFinalized(size_t keep) const;
  // Bytes the transactions directory takes on disk (allocated blocks of every file in it).
  uint64_t UsageBytes() const;
  // The open transactions (unreadable records in err) and the use.
  TransactionsReport Report(base::Error* err = nullptr) const;

  const std::string& directory() const { return dir_; }

 private:
  explicit TransactionStore(std::string dir) : dir_(std::move(dir)) {}
  std::string transactionDir(std::string_view operationId) const;
  base::Error makeTransactionDir(const std::string& dir) const;
  std::string dir_;  // <state>/transactions
};

}  // namespace installhelper
