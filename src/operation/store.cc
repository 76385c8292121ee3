/*
 * Keeps one updater operation in its own directory: a fixed request, a state that is replaced step
 * by step, and a result published once. Open checks the directory chain, takes the lock and
 * validates request and state before handing out a Store; an operation that already has a result
 * is refused. Each document read is compared with the Reference, the operation ID plus request
 * digest, so files of another operation are rejected. WriteState advances the sequence until
 * WriteResult publishes the outcome implied by the stored request and state. The lock descriptor
 * also marks the store as open, and ReadSnapshot reads without taking the lock.
 */
#include "operation/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/path.h"
#include "coordinator/terminal.h"
#include "protocol/protocol.h"

namespace operation {

namespace {

constexpr const char* kRequestFile = "request.json";
constexpr const char* kStateFile = "state.json";
constexpr const char* kResultFile = "result.json";
constexpr const char* kLockFile = "operation.lock";
constexpr const char* kJournalFile = "journal.jsonl";

// "updater operation is locked: <system text>", matching both ErrOperationLocked and the cause.
class lockedError final : public base::ErrorNode {
 public:
  explicit lockedError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return ErrOperationLocked().Message() + ": " + cause_.Message(); }
  std::string_view TypeName() const override { return "fmt.wrapErrors"; }
  std::vector<base::Error> Causes() const override { return {ErrOperationLocked(), cause_}; }

 private:
  base::Error cause_;
};

// Lstat does not follow links, so a symbolic link to a directory is refused too.
base::Error requireDirectory(FileCalls& calls, const std::string& path) {
  struct stat st = {};
  if (calls.Lstat(path, &st) != 0) return base::PathErr("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return errNotOwnedDirectory();
  return base::Error();
}

bool sameReference(const std::string& operationID, const std::string& digest, const Reference& ref) {
  return operationID == ref.OperationID && digest == ref.RequestDigest;
}

// The digest is taken over the raw bytes before they are parsed, so a change of whitespace alone
// is enough for a refusal. The ID inside the payload is checked afterwards, because a matching
// digest does not tie the request to this directory.
base::Result<protocol::OperationRequestDocument> readRequest(FileCalls& calls, const std::string& dir,
                                                             const Reference& ref) {
  ASSIGN_OR_RETURN(std::string raw, readBoundedFile(calls, base::JoinPath(dir, kRequestFile), protocol::RequestMaxBytes));
  if (base::Sha256Hex(raw) != ref.RequestDigest) return ErrRequestSubstitution();
  ASSIGN_OR_RETURN(protocol::OperationRequestPayload payload, protocol::ParseOperationRequestPayload(raw));
  if (payload.OperationID != ref.OperationID) return ErrRequestSubstitution();
  return protocol::OperationRequestDocument{std::move(payload), ref.RequestDigest};
}

// The state changes over time, so no digest of the file itself can be expected. It is tied to the
// operation by the ID and request digest it carries.
base::Result<protocol::OperationStateDocument> readState(FileCalls& calls, const std::string& dir,
                                                         const Reference& ref) {
  ASSIGN_OR_RETURN(std::string raw, readBoundedFile(calls, base::JoinPath(dir, kStateFile), protocol::StateMaxBytes));
  ASSIGN_OR_RETURN(protocol::OperationStateDocument state, protocol::ParseOperationStateDocument(raw));
  if (!sameReference(state.OperationID, state.RequestDigest, ref)) return ErrRequestSubstitution();
  return state;
}

base::Result<ExistingResult> readResult(FileCalls& calls, const std::string& dir, const Reference& ref) {
  const std::string path = base::JoinPath(dir, kResultFile);
  struct stat st = {};
  // Only a missing file means that there is no result yet. Any other failure, or a result that is
  // malformed or belongs elsewhere, is an error, so it cannot pass for an unfinished operation.
  if (calls.Lstat(path, &st) != 0) {
    if (errno == ENOENT) return ExistingResult{};
    return base::PathErr("lstat", path, errno);
  }
  ASSIGN_OR_RETURN(std::string raw, readBoundedFile(calls, path, protocol::ResultMaxBytes));
  ASSIGN_OR_RETURN(protocol::OperationResultDocument result, protocol::ParseOperationResultDocument(raw));
  if (!sameReference(result.OperationID, result.RequestDigest, ref)) return ErrRequestSubstitution();
  return ExistingResult{std::move(result), true};
}

}  // namespace

const base::Error& ErrOperationLocked() {
  static const base::Error err = base::NewError("updater operation is locked");
  return err;
}
const base::Error& ErrRequestSubstitution() {
  static const base::Error err = base::NewError("updater operation request was substituted");
  return err;
}
const base::Error& ErrOperationReplay() {
  static const base::Error err = base::NewError("updater operation was replayed");
  return err;
}
const base::Error& ErrResultStateMismatch() {
  static const base::Error err = base::NewError("updater operation result does not match terminal state");
  return err;
}
const base::Error& errStoreClosed() {
  static const base::Error err = base::NewError("updater operation store is closed");
  return err;
}
const base::Error& errUserDataPathNotAbsolute() {
  static const base::Error err = base::NewError("updater user data path must be absolute");
  return err;
}
const base::Error& errInvalidReference() {
  static const base::Error err = base::NewError("updater operation reference is invalid");
  return err;
}
const base::Error& errNotOwnedDirectory() {
  static const base::Error err = base::NewError("updater operation path is not an owned directory");
  return err;
}
const base::Error& errInvalidDiagnosticFile() {
  static const base::Error err = base::NewError("updater diagnostic file is invalid");
  return err;
}

// Checks the form of both values only; whether they match the stored documents is decided by the
// read functions.
bool validReference(const Reference& reference) {
  return protocol::IsValidOperationID(reference.OperationID) && protocol::IsValidSHA256(reference.RequestDigest);
}

base::Result<std::string> operationDirectory(FileCalls& calls, const std::string& userDataPath,
                                             const Reference& reference) {
  if (userDataPath.empty() || userDataPath[0] != '/') return errUserDataPathNotAbsolute();
  // The ID becomes a path component below, so it has to be validated before any path is built from
  // it.
  if (!validReference(reference)) return errInvalidReference();
  const std::string updater = base::JoinPath(base::CleanPath(userDataPath), "updater");
  const std::string operations = base::JoinPath(updater, "operations");
  const std::string dir = base::JoinPath(operations, reference.OperationID);
  // Goes from the outermost directory inwards and stops at the first one that is missing or not a
  // real directory.
  for (const std::string& path : {updater, operations, dir}) RETURN_IF_ERROR(requireDirectory(calls, path));
  return dir;
}

// The encoding is parsed back before it is used, so a document that readState would later reject
// is never written. The parsed copy is dropped.
base::Result<std::string> encodeState(const protocol::OperationStateDocument& state) {
  std::string encoded = protocol::EncodeOperationStateDocument(state);
  auto parsed = protocol::ParseOperationStateDocument(encoded);
  if (!parsed.ok()) return parsed.error();
  return encoded;
}

// Same round trip as encodeState. WriteResult also compares these encodings to decide whether two
// results are equal.
base::Result<std::string> encodeResult(const protocol::OperationResultDocument& result) {
  std::string encoded = protocol::EncodeOperationResultDocument(result);
  auto parsed = protocol::ParseOperationResultDocument(encoded);
  if (!parsed.ok()) return parsed.error();
  return encoded;
}

// ---- Store ----

Store::Store(std::string directory, Reference reference, FileCalls& calls, ownedFile lock_file)
    : directory_(std::move(directory)), reference_(std::move(reference)), calls_(&calls), lockFile_(std::move(lock_file)) {}

// Errors from unlocking or closing are lost here; call Close first when they matter.
Store::~Store() { (void)Close(); }

// There is no separate flag: Close moves the lock descriptor out, and from then on the methods
// that start with this check fail.
base::Error Store::ensureOpen() const {
  if (!lockFile_.valid()) return errStoreClosed();
  return base::Error();
}

base::Result<protocol::OperationRequestDocument> Store::ReadRequest() {
  RETURN_IF_ERROR(ensureOpen());
  return readRequest(*calls_, directory_, reference_);
}

base::Result<protocol::OperationStateDocument> Store::ReadState() {
  RETURN_IF_ERROR(ensureOpen());
  return readState(*calls_, directory_, reference_);
}

base::Result<ExistingResult> Store::ReadResult() {
  RETURN_IF_ERROR(ensureOpen());
  return readResult(*calls_, directory_, reference_);
}

// Checks come before the write and the journal after it. A state for another operation, a state
// after the result, or one out of sequence leaves the files untouched.
base::Error Store::WriteState(const protocol::OperationStateDocument& state) {
  RETURN_IF_ERROR(ensureOpen());
  if (!sameReference(state.OperationID, state.RequestDigest, reference_)) return ErrRequestSubstitution();
  ASSIGN_OR_RETURN(std::string encoded, encodeState(state));
  ASSIGN_OR_RETURN(ExistingResult existing, readResult(*calls_, directory_, reference_));
  // A published result is final, so no further state is accepted.
  if (existing.Exists) return ErrOperationReplay();
  ASSIGN_OR_RETURN(protocol::OperationStateDocument current, readState(*calls_, directory_, reference_));
  // With sequence 4 on disk only 5 is accepted. Writing 4 again or skipping to 6 is reported as a
  // replay.
  if (state.Sequence != current.Sequence + 1) return ErrOperationReplay();
  // A failed directory flush is also returned here, although the new state has already taken its
  // name. The journal line is then not written.
  if (base::Error err = writeAtomicFile(*calls_, directory_, kStateFile, ".state.", encoded)) {
    return base::Wrap("replace updater operation state", err);
  }
  // The journal is a side record: it follows the state file, and a failed append does not change
  // the outcome.
  appendJournalLine(*calls_, base::JoinPath(directory_, kJournalFile), encoded);
  return base::Error();
}

namespace {

// Whether an existing result is byte-identical to the one to publish.
enum class existingStatus { none, identical, different };

// The existing result is parsed and encoded again, so two encodings from the same encoder are
// compared, not the raw bytes of the file.
base::Result<existingStatus> existingResultStatus(FileCalls& calls, const std::string& dir, const Reference& ref,
                                                  const std::string& encoded) {
  ASSIGN_OR_RETURN(ExistingResult existing, readResult(calls, dir, ref));
  if (!existing.Exists) return existingStatus::none;
  ASSIGN_OR_RETURN(std::string current, encodeResult(existing.Result));
  return current == encoded ? existingStatus::identical : existingStatus::different;
}

}  // namespace

// Derives the expected result from disk, compares it with the given one, then publishes it.
// Repeating a call with the same result succeeds, while a different one is a replay.
base::Error Store::WriteResult(const protocol::OperationResultDocument& result) {
  RETURN_IF_ERROR(ensureOpen());
  if (!sameReference(result.OperationID, result.RequestDigest, reference_)) return ErrRequestSubstitution();

  // Only the result that the persisted request and terminal state imply may be published.
  ASSIGN_OR_RETURN(std::string encoded, encodeResult(result));
  ASSIGN_OR_RETURN(protocol::OperationRequestDocument request, readRequest(*calls_, directory_, reference_));
  ASSIGN_OR_RETURN(protocol::OperationStateDocument state, readState(*calls_, directory_, reference_));
  auto expected = coordinator::TerminalResult(request, state);
  // A state that yields no terminal result is reported in the same way as a result that differs
  // from the expected one.
  if (!expected.ok()) return ErrResultStateMismatch();
  auto expected_encoded = encodeResult(*expected);
  if (!expected_encoded.ok() || *expected_encoded != encoded) return ErrResultStateMismatch();

  // An identical result may be the leftover of an earlier call whose directory flush failed:
  // it counts as published only once its directory entry is flushed.
  auto confirmIdentical = [&]() -> base::Error {
    if (base::Error err = syncDirectory(*calls_, directory_)) return base::Wrap("publish updater operation result", err);
    return base::Error();
  };
  // This check settles repeated calls without creating a temporary file. It cannot replace the
  // EEXIST handling below, because another writer may publish between the two.
  ASSIGN_OR_RETURN(existingStatus status, existingResultStatus(*calls_, directory_, reference_, encoded));
  if (status == existingStatus::identical) return confirmIdentical();
  if (status == existingStatus::different) return ErrOperationReplay();

  base::Error err = writeImmutableFile(*calls_, directory_, kResultFile, ".result.", encoded);
  if (!err) return base::Error();
  // The error type matters as much as the errno. Running out of temporary names also gives EEXIST,
  // but as a PathError, and says nothing about an existing result.
  if (const base::LinkError* link = base::As<base::LinkError>(err); link != nullptr && base::IsErrno(err, EEXIST)) {
    // Another writer published first: fine only if it published the same bytes.
    auto again = existingResultStatus(*calls_, directory_, reference_, encoded);
    if (again.ok() && *again == existingStatus::identical) return confirmIdentical();
    // Also returned when the existing result cannot be read or checked, since its equality is then
    // unproven.
    return ErrOperationReplay();
  }
  return base::Wrap("publish updater operation result", err);
}

base::Result<base::UniqueFd> Store::OpenDiagnosticFile(DiagnosticFile kind) {
  RETURN_IF_ERROR(ensureOpen());
  // Stays null for a value outside the three enumerators, for example one cast from an integer,
  // and is then refused below.
  const char* name = nullptr;
  switch (kind) {
    case DiagnosticCoordinator: name = "coordinator.jsonl"; break;
    case DiagnosticTargetInstaller: name = "target-installer.log"; break;
    case DiagnosticRollbackInstaller: name = "rollback-installer.log"; break;
  }
  if (name == nullptr) return errInvalidDiagnosticFile();
  ASSIGN_OR_RETURN(ownedFile file, openOrCreateAppendFile(*calls_, base::JoinPath(directory_, name)));
  // Release hands the descriptor to the UniqueFd. Without it the ownedFile would close the
  // descriptor on return and the caller would hold a dead number.
  return base::UniqueFd(file.Release());
}

// A second call finds no descriptor and succeeds, so the destructor can call this after an
// explicit Close.
base::Error Store::Close() {
  if (!lockFile_.valid()) return base::Error();
  ownedFile file = std::move(lockFile_);  // the store counts as closed from here on
  // The flock belongs to the open file description, so a duplicate inherited by a child process
  // would keep it held after a plain close. Unlocking first ends it for all duplicates. The close
  // runs even if the unlock fails, and both errors are joined.
  base::Error unlock_err = unlock(*calls_, file.get());
  return base::Join({unlock_err, file.Close(base::JoinPath(directory_, kLockFile))});
}

// ---- Opening ----

base::Result<std::unique_ptr<Store>> Open(const std::string& userDataPath, const std::string& operationID,
                                          const std::string& requestDigest, FileCalls& calls) {
  Reference ref{operationID, requestDigest};
  ASSIGN_OR_RETURN(std::string dir, operationDirectory(calls, userDataPath, ref));
  // The lock file is opened and not created, so a directory without one is an error.
  ASSIGN_OR_RETURN(openedFile lock_file, openRegularFile(calls, base::JoinPath(dir, kLockFile), O_RDWR));
  if (base::Error err = lockExclusive(calls, lock_file.file.get())) {
    // EWOULDBLOCK means that another holder has the lock. It gets its own error type, so callers
    // can tell a busy operation from a failing system call.
    if (base::IsErrno(err, EWOULDBLOCK)) return base::Error(std::make_shared<lockedError>(err));
    return base::SyscallErr("flock", base::ErrnoOf(err));
  }
  // The lock moves into the store before anything is read, so the checks below see documents that
  // no other lock holder is changing.
  std::unique_ptr<Store> store(new Store(dir, ref, calls, std::move(lock_file.file)));
  // Any failure from here on drops the store, which releases the lock.
  RETURN_IF_ERROR(store->ReadRequest().error());
  RETURN_IF_ERROR(store->ReadState().error());
  ASSIGN_OR_RETURN(ExistingResult existing, store->ReadResult());
  // A finished operation cannot be reopened for writing; ReadSnapshot can still read its request
  // and state.
  if (existing.Exists) return ErrOperationReplay();
  return store;
}

// Works while another process holds the store open. The state is replaced by rename, so a read
// gets a whole old or new document, or errFileChanged if the swap falls between inspection and
// open. The result is not consulted.
base::Result<Snapshot> ReadSnapshot(const std::string& userDataPath, const std::string& operationID,
                                    const std::string& requestDigest, FileCalls& calls) {
  Reference ref{operationID, requestDigest};
  ASSIGN_OR_RETURN(std::string dir, operationDirectory(calls, userDataPath, ref));
  ASSIGN_OR_RETURN(protocol::OperationRequestDocument request, readRequest(calls, dir, ref));
  ASSIGN_OR_RETURN(protocol::OperationStateDocument state, readState(calls, dir, ref));
  return Snapshot{std::move(request), std::move(state)};
}

}  // namespace operation
