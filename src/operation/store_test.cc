/*
 * Runs the store against real operation directories in temporary trees and checks both the
 * returned error and what is left on disk. A typical test prepares an operation, opens it through
 * mustOpen and writes documents built by nextState, terminalFailureState and
 * terminalFailureResult. Order matters: a terminal state must be on disk, through WriteState or
 * the fixture's PutState, before its result can be published, and a store must be closed or
 * dropped before its operation can be opened again. Failures and races that a disk does not
 * produce on demand come from FileCalls subclasses passed to Open.
 */
#include "operation/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "gtest/gtest.h"
#include "operationfixture/fault_calls.h"
#include "operationfixture/lock_holder.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "protocol/protocol.h"
#include "strictjson/strictjson.h"

namespace operation {
namespace {

using operationfixture::DescribeTree;
using operationfixture::Exists;
using operationfixture::FaultCalls;
using operationfixture::FaultStep;
using operationfixture::FaultStepName;
using operationfixture::ListDir;
using operationfixture::Options;
using operationfixture::PreparedOperation;
using operationfixture::PrepareOperation;
using operationfixture::ReadFile;
using operationfixture::TempDir;
using operationfixture::WriteFile;

// Records a failed Open as a test failure and returns null instead of stopping the test, so a
// caller that must not dereference null asserts on the pointer itself. The store keeps a pointer
// to calls, so a custom FileCalls has to be declared before the store that uses it and outlive it.
std::unique_ptr<Store> mustOpen(const PreparedOperation& op, FileCalls& calls = SystemFileCalls()) {
  auto store = Open(op.userDataPath, op.operationId, op.requestDigest, calls);
  EXPECT_TRUE(store.ok()) << store.error().Message();
  return store.ok() ? std::move(*store) : nullptr;
}

// The state after one accepted transition, at sequence seq.
protocol::OperationStateDocument nextState(const PreparedOperation& op, int64_t seq, std::string_view phase) {
  // Starting from the initial state carries over the operation id and the request digest, so the
  // store's identity checks pass unless a test changes them. The initial state has sequence 0,
  // which makes seq = 1 the first value WriteState accepts.
  protocol::OperationStateDocument s = op.initialState;
  s.Sequence = seq;
  s.Phase = std::string(phase);
  // The time moves with the sequence, so states at different sequences also differ in UpdatedAt.
  s.UpdatedAt = op.initialState.UpdatedAt + seq;
  return s;
}

// A terminal state that TerminalResult accepts, and the result it implies.
protocol::OperationStateDocument terminalFailureState(const PreparedOperation& op, int64_t seq) {
  // The failure is recorded under the terminal phase but names the phase in which it happened,
  // here PhasePrepareToQuit.
  protocol::OperationStateDocument s = nextState(op, seq, protocol::PhaseTerminalFailure);
  s.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeUnsupportedInstallation),
                                         std::string(protocol::PhasePrepareToQuit), std::nullopt};
  return s;
}
// Takes the identity, the time and the failure from the state, so the result is exactly the one
// that state implies. CompletedAt must equal the state's UpdatedAt: a result that is off by one is
// refused with ErrResultStateMismatch.
protocol::OperationResultDocument terminalFailureResult(const protocol::OperationStateDocument& s) {
  protocol::OperationResultDocument r;
  r.SchemaVersion = 1;
  r.OperationID = s.OperationID;
  r.RequestDigest = s.RequestDigest;
  r.CompletedAt = s.UpdatedAt;
  r.Status = std::string(protocol::ResultStatusTerminalFailure);
  r.Failure = s.Failure;
  return r;
}

// Looks for the prefixes of the store's temporary names. The leading dot keeps state.json and
// result.json from matching, and rfind with position 0 tests the start of the name without
// searching the rest of it.
bool hasTemporary(const std::string& dir) {
  for (const std::string& name : ListDir(dir)) {
    if (name.rfind(".state.", 0) == 0 || name.rfind(".result.", 0) == 0) return true;
  }
  return false;
}

// Pins the exact text of each error, because the other tests compare errors by identity and would
// not notice a changed message.
TEST(StoreErrorsTest, MessagesAreTheSystemsOwn) {
  const std::vector<std::pair<base::Error, std::string>> cases = {
      {ErrOperationLocked(), "updater operation is locked"},
      {ErrRequestSubstitution(), "updater operation request was substituted"},
      {ErrOperationReplay(), "updater operation was replayed"},
      {ErrResultStateMismatch(), "updater operation result does not match terminal state"},
      {errStoreClosed(), "updater operation store is closed"},
      {errUserDataPathNotAbsolute(), "updater user data path must be absolute"},
      {errInvalidReference(), "updater operation reference is invalid"},
      {errNotOwnedDirectory(), "updater operation path is not an owned directory"},
      {errNotOwnedFile(), "updater operation path is not an owned file"},
      {errFileChanged(), "updater operation file changed while opening"},
      {errDocumentSize(), "updater operation document size is invalid"},
      {errDocumentChanged(), "updater operation document changed while reading"},
      {errInvalidDiagnosticFile(), "updater diagnostic file is invalid"},
      {errDiagnosticNotOwned(), "updater diagnostic path is not an owned file"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.Message(), text);
}

// Every refused Open names its reason and leaves the disk exactly as it was.
TEST(OpenTest, RefusalsChangeNothing) {
  // The three expectations are independent: an empty want, a zero want_errno or an empty
  // want_validation is skipped. A missing file is therefore checked by ENOENT alone and an invalid
  // document by its validation code alone.
  struct Case {
    const char* name;
    // Shapes the operation while it is being prepared, whereas tamper acts on the finished one and
    // can also replace the arguments given to Open.
    Options options;
    // Changes the prepared operation (and possibly the arguments) before Open.
    std::function<void(PreparedOperation&, std::string& userData, std::string& id, std::string& digest)> tamper;
    base::Error want;
    int want_errno = 0;
    std::string want_validation;
  };
  auto noTamper = [](PreparedOperation&, std::string&, std::string&, std::string&) {};
  // Pads the request with trailing spaces to exactly size bytes, which leaves the JSON value
  // unchanged. The subtraction is unsigned, so size must not be smaller than the request, or the
  // padding length would wrap around.
  auto pad = [](size_t size) {
    Options o;
    o.editRequestBytes = [size](std::string b) { return b + std::string(size - b.size(), ' '); };
    return o;
  };
  std::vector<Case> cases = {
      {"relative user data path", {}, [](auto&, auto& u, auto&, auto&) { u = "relative/path"; }, errUserDataPathNotAbsolute()},
      {"empty user data path", {}, [](auto&, auto& u, auto&, auto&) { u = ""; }, errUserDataPathNotAbsolute()},
      {"upper-case operation id", {}, [](auto&, auto&, auto& id, auto&) { for (char& c : id) c = static_cast<char>(toupper(c)); }, errInvalidReference()},
      {"short digest", {}, [](auto&, auto&, auto&, auto& d) { d.pop_back(); }, errInvalidReference()},
      {"updater is a symbolic link", {},
       [](PreparedOperation& op, auto&, auto&, auto&) {
         // The real directory is moved aside and linked back under its old name, so the path still
         // leads to a complete operation and the link itself is the sole ground for refusal.
         std::string real = op.userDataPath + "/updater-real";
         ::rename((op.userDataPath + "/updater").c_str(), real.c_str());
         ::symlink(real.c_str(), (op.userDataPath + "/updater").c_str());
       },
       errNotOwnedDirectory()},
      {"operation directory is a file", {},
       [](PreparedOperation& op, auto&, auto&, auto&) {
         operationfixture::RemoveTree(op.directory);
         WriteFile(op.directory, "x");
       },
       errNotOwnedDirectory()},
      {"operation directory missing", {}, [](PreparedOperation& op, auto&, auto&, auto&) { operationfixture::RemoveTree(op.directory); }, {}, ENOENT},
      {"request is a symbolic link to a valid copy", {},
       [](PreparedOperation& op, auto&, auto&, auto&) {
         // The copy has the right bytes and would match the digest. The refusal therefore has to
         // come from the link, not from the content.
         WriteFile(op.userDataPath + "/copy.json", op.requestBytes);
         ::unlink(op.Path("request.json").c_str());
         ::symlink((op.userDataPath + "/copy.json").c_str(), op.Path("request.json").c_str());
       },
       errNotOwnedFile()},
      {"request one byte over the limit", pad(protocol::RequestMaxBytes + 1), noTamper, errDocumentSize()},
      {"request empty", {}, [](PreparedOperation& op, auto&, auto&, auto& d) {
         // The digest argument is replaced by that of the empty string, so the digest agrees with
         // the file and the size rule is what refuses it.
         WriteFile(op.Path("request.json"), "");
         d = base::Sha256Hex("");
       }, errDocumentSize()},
      {"request changed after the digest", {},
       [](PreparedOperation& op, auto&, auto&, auto&) {
         // Turns 1.2.8 into 3.2.8. The length and the JSON syntax stay the same, so the mismatch
         // with the digest taken earlier is what gives the change away. The prepared request must
         // contain 1.2.8, since find would otherwise return npos and the index would be out of
         // range.
         std::string b = op.requestBytes;
         b[b.find("1.2.8")] = '3';
         WriteFile(op.Path("request.json"), b);
       },
       ErrRequestSubstitution()},
      {"request of another operation", {.editRequest = [](protocol::OperationRequestPayload& r) { r.OperationID = operationfixture::RandomOperationID(); }},
       noTamper, ErrRequestSubstitution()},
      {"invalid request", {.editRequest = [](protocol::OperationRequestPayload& r) { r.Target.Version = r.Rollback.Version; }},
       noTamper, {}, 0, "INVALID_DOCUMENT"},
      {"state of another digest", {},
       [](PreparedOperation& op, auto&, auto&, auto&) {
         // The state stays well formed and keeps the right operation id. It is refused because it
         // belongs to another request, which shows that Open compares the state with the reference
         // and does not merely parse it.
         auto s = op.initialState;
         s.RequestDigest = base::Sha256Hex("other");
         op.PutState(s);
       },
       ErrRequestSubstitution()},
      {"state one byte over the limit", {},
       [](PreparedOperation& op, auto&, auto&, auto&) {
         // The content is nothing but spaces and could not be parsed either. Expecting
         // errDocumentSize fixes that the size is checked before the parser sees the bytes.
         WriteFile(op.Path("state.json"), std::string(protocol::StateMaxBytes + 1, ' '));
       },
       errDocumentSize()},
      {"lock file is a symbolic link", {},
       [](PreparedOperation& op, auto&, auto&, auto&) {
         // The link leads to an ordinary empty file that could be locked. Following it would put
         // the lock on a file outside the operation directory.
         WriteFile(op.userDataPath + "/lock", "");
         ::unlink(op.Path("operation.lock").c_str());
         ::symlink((op.userDataPath + "/lock").c_str(), op.Path("operation.lock").c_str());
       },
       errNotOwnedFile()},
      {"lock file missing", {}, [](PreparedOperation& op, auto&, auto&, auto&) { ::unlink(op.Path("operation.lock").c_str()); }, {}, ENOENT},
      {"result published", {},
       [](PreparedOperation& op, auto&, auto&, auto&) {
         // State and result agree with each other here, so the refusal comes from the result being
         // published and not from a mismatch between the two.
         auto s = terminalFailureState(op, 1);
         op.PutState(s);
         WriteFile(op.Path("result.json"), strictjson::Encode(terminalFailureResult(s)));
       },
       ErrOperationReplay()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path(), c.options);
    // These are copies, so a case can alter the arguments of Open while op keeps the true values
    // for the checks below.
    std::string userData = op.userDataPath, id = op.operationId, digest = op.requestDigest;
    c.tamper(op, userData, id, digest);
    // Taken after tamper, so the later comparison covers what Open did and not what the case set
    // up.
    const std::string before = DescribeTree(dir.path());
    auto store = Open(userData, id, digest);
    ASSERT_FALSE(store.ok());
    const base::Error& err = store.error();
    if (c.want) { EXPECT_TRUE(base::Is(err, c.want)) << err.Message(); }
    if (c.want_errno) { EXPECT_TRUE(base::IsErrno(err, c.want_errno)) << err.Message(); }
    if (!c.want_validation.empty()) { EXPECT_EQ(protocol::ValidationErrorCodeOf(err), c.want_validation) << err.Message(); }
    EXPECT_EQ(DescribeTree(dir.path()), before);
    // The lock is never kept by a refused Open.
    if (Exists(op.Path("operation.lock"))) {
      // A flock lock belongs to the open file description, so this new descriptor would conflict
      // with a lock still held through another one, even in the same process. O_NOFOLLOW makes the
      // open fail in the symbolic link case, which then skips the probe.
      int fd = ::open(op.Path("operation.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
      }
    }
  }
}

// The limit is inclusive: a request of RequestMaxBytes is read, while RefusalsChangeNothing shows
// that one byte more is refused.
TEST(OpenTest, ReadsARequestOfExactlyTheLimit) {
  TempDir dir;
  Options o;
  // The newlines are part of the file and so of the digest, but not of the parsed value. That is
  // why the request below still equals op.request while its digest is that of the padded bytes.
  o.editRequestBytes = [](std::string b) { return b + std::string(protocol::RequestMaxBytes - b.size(), '\n'); };
  PreparedOperation op = PrepareOperation(dir.path(), o);
  ASSERT_EQ(op.requestBytes.size(), static_cast<size_t>(protocol::RequestMaxBytes));
  auto store = mustOpen(op);
  ASSERT_NE(store, nullptr);
  auto request = store->ReadRequest();
  ASSERT_TRUE(request.ok()) << request.error().Message();
  EXPECT_EQ(request->Request, op.request);
  EXPECT_EQ(request->RequestDigest, op.requestDigest);
  auto state = store->ReadState();
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(*state, op.initialState);
  auto result = store->ReadResult();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_FALSE(result->Exists);
  EXPECT_EQ(store->directory(), op.directory);
}

TEST(OpenTest, LockIsExclusiveAcrossProcessesAndReleased) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  {
    // The holder takes the lock from another process, which is the situation two coordinators
    // would be in.
    operationfixture::LockHolder holder(op.Path("operation.lock"));
    ASSERT_TRUE(holder.holding());
    auto refused = Open(op.userDataPath, op.operationId, op.requestDigest);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), ErrOperationLocked()));
    // The whole message is compared, so the system's reason has to follow the store's own text
    // after a colon.
    EXPECT_EQ(refused.error().Message(), "updater operation is locked: resource temporarily unavailable");
    // Reading without the lock still works while another process holds it.
    auto snapshot = ReadSnapshot(op.userDataPath, op.operationId, op.requestDigest);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();
    EXPECT_EQ(snapshot->State, op.initialState);
    holder.Release();
    // The returned store is a temporary that is destroyed at the end of this statement. Its
    // destructor releases the lock, which the next mustOpen relies on.
    EXPECT_NE(mustOpen(op), nullptr);
  }
  // Within one process: the second opener is refused until the first closes.
  auto first = mustOpen(op);
  // The second Open gets its own open file description for operation.lock, so flock refuses it
  // although both stores live in one process.
  auto second = Open(op.userDataPath, op.operationId, op.requestDigest);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrOperationLocked()));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that closing
  // succeeded.
  ASSERT_FALSE(first->Close());
  EXPECT_NE(mustOpen(op), nullptr);
}

TEST(StoreTest, ClosedStoreRefusesEverything) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  auto store = mustOpen(op);
  ASSERT_FALSE(store->Close());
  EXPECT_FALSE(store->Close());
  EXPECT_TRUE(base::Is(store->ReadState().error(), errStoreClosed()));
  EXPECT_TRUE(base::Is(store->ReadRequest().error(), errStoreClosed()));
  EXPECT_TRUE(base::Is(store->ReadResult().error(), errStoreClosed()));
  EXPECT_TRUE(base::Is(store->WriteState(nextState(op, 1, protocol::PhaseWaitForProcessExit)), errStoreClosed()));
  // On an open store this result would fail with ErrResultStateMismatch, because the state on disk
  // is still the initial one. Getting errStoreClosed shows that the closed check comes first.
  EXPECT_TRUE(base::Is(store->WriteResult(terminalFailureResult(terminalFailureState(op, 1))), errStoreClosed()));
  EXPECT_TRUE(base::Is(store->OpenDiagnosticFile(DiagnosticCoordinator).error(), errStoreClosed()));
}

// Each case breaks one rule and keeps the others. With the initial state at sequence 0 the
// acceptable next value is 1, so 0 repeats and 2 skips, and both count as a replay; the remaining
// cases use 1 and fail for another reason.
TEST(WriteStateTest, SequenceRuleAndRefusalsLeaveStateUntouched) {
  struct Case {
    const char* name;
    std::function<protocol::OperationStateDocument(const PreparedOperation&)> state;
    base::Error want;
    std::string want_validation;
  };
  const std::vector<Case> cases = {
      {"same sequence", [](const PreparedOperation& op) { return nextState(op, 0, protocol::PhaseWaitForProcessExit); }, ErrOperationReplay()},
      {"skipped sequence", [](const PreparedOperation& op) { return nextState(op, 2, protocol::PhaseWaitForProcessExit); }, ErrOperationReplay()},
      {"another digest", [](const PreparedOperation& op) {
         auto s = nextState(op, 1, protocol::PhaseWaitForProcessExit);
         s.RequestDigest = base::Sha256Hex("x");
         return s;
       }, ErrRequestSubstitution()},
      {"another operation", [](const PreparedOperation& op) {
         auto s = nextState(op, 1, protocol::PhaseWaitForProcessExit);
         s.OperationID = operationfixture::RandomOperationID();
         return s;
       }, ErrRequestSubstitution()},
      {"invalid document", [](const PreparedOperation& op) {
         auto s = nextState(op, 1, protocol::PhaseInstall);
         // An install phase with one attempt is accepted in
         // ReplacesCanonicallyAndJournalsEachAcceptedState, so the count of 2 is what makes this
         // document invalid.
         s.InstallAttempts = 2;
         return s;
       }, {}, "INVALID_DOCUMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The journal exists so that the tree comparison would also reveal a refused state that had
    // been appended to it.
    PreparedOperation op = PrepareOperation(dir.path(), {.journal = true});
    auto store = mustOpen(op);
    const std::string before = DescribeTree(dir.path());
    base::Error err = store->WriteState(c.state(op));
    ASSERT_TRUE(err);
    if (c.want) { EXPECT_TRUE(base::Is(err, c.want)) << err.Message(); }
    if (!c.want_validation.empty()) { EXPECT_EQ(protocol::ValidationErrorCodeOf(err), c.want_validation) << err.Message(); }
    EXPECT_EQ(DescribeTree(dir.path()), before);
  }
}

TEST(WriteStateTest, ReplacesCanonicallyAndJournalsEachAcceptedState) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path(), {.journal = true});
  // Appending directly would join the first new state to this line and spoil both records. The
  // store has to end the line first, which is why the expected journal has a newline between the
  // earlier entry and e1.
  WriteFile(op.Path("journal.jsonl"), "{\"earlier\":true}");  // last line unterminated
  auto store = mustOpen(op);
  auto s1 = nextState(op, 1, protocol::PhaseWaitForProcessExit);
  auto s2 = nextState(op, 2, protocol::PhaseInstall);
  s2.InstallAttempts = 1;
  ASSERT_FALSE(store->WriteState(s1));
  ASSERT_FALSE(store->WriteState(s2));
  const std::string e1 = strictjson::Encode(s1), e2 = strictjson::Encode(s2);
  // Comparing raw bytes, not parsed values, checks that the file holds the canonical encoding with
  // nothing before or after it.
  EXPECT_EQ(ReadFile(op.Path("state.json")), e2);
  EXPECT_EQ(ReadFile(op.Path("journal.jsonl")), "{\"earlier\":true}\n" + e1 + "\n" + e2 + "\n");
  auto read = store->ReadState();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, s2);
  // A lower sequence is a replay too.
  EXPECT_TRUE(base::Is(store->WriteState(s1), ErrOperationReplay()));
  struct stat st;
  ASSERT_EQ(::stat(op.Path("state.json").c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so the replaced file must have exactly
  // owner read and write and no other mode bit.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Without journal.jsonl nothing creates one.
  TempDir other;
  PreparedOperation plain = PrepareOperation(other.path());
  auto plain_store = mustOpen(plain);
  ASSERT_FALSE(plain_store->WriteState(nextState(plain, 1, protocol::PhaseWaitForProcessExit)));
  // The full listing also shows that the replacement left no temporary file in the directory.
  EXPECT_EQ(ListDir(plain.directory), (std::vector<std::string>{"operation.lock", "request.json", "state.json"}));
}

// Follows one operation through its end: result refused too early, terminal state written, wrong
// results refused, the right one published and repeated, and then further states and openings
// refused. The steps depend on each other and cannot be reordered.
TEST(WriteResultTest, BoundToTheTerminalStateAndPublishedOnce) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  auto store = mustOpen(op);
  auto terminal = terminalFailureState(op, 1);
  auto result = terminalFailureResult(terminal);

  // Before the terminal state is persisted the result does not match it.
  EXPECT_TRUE(base::Is(store->WriteResult(result), ErrResultStateMismatch()));
  EXPECT_FALSE(Exists(op.Path("result.json")));

  ASSERT_FALSE(store->WriteState(terminal));
  auto other = result;
  // The persisted state has UpdatedAt one lower than this CompletedAt. The document is valid on
  // its own, so the refusal has to come from the comparison with the state.
  other.CompletedAt += 1;
  EXPECT_TRUE(base::Is(store->WriteResult(other), ErrResultStateMismatch()));
  auto foreign = result;
  // This result does not match the terminal state either. Expecting ErrRequestSubstitution fixes
  // that the identity is checked before the match with the state.
  foreign.RequestDigest = base::Sha256Hex("x");
  EXPECT_TRUE(base::Is(store->WriteResult(foreign), ErrRequestSubstitution()));

  ASSERT_FALSE(store->WriteResult(result));
  const std::string published = ReadFile(op.Path("result.json"));
  EXPECT_EQ(published, strictjson::Encode(result));
  ASSERT_FALSE(store->WriteResult(result));  // idempotent
  EXPECT_EQ(ReadFile(op.Path("result.json")), published);
  EXPECT_FALSE(hasTemporary(op.directory));
  auto read = store->ReadResult();
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->Exists);
  EXPECT_EQ(read->Result, result);

  // Once published, no state may follow and the operation cannot be opened to run again.
  EXPECT_TRUE(base::Is(store->WriteState(nextState(op, 2, protocol::PhaseInstall)), ErrOperationReplay()));
  // The store has to release its lock first, or Open would fail with ErrOperationLocked before the
  // published result could be the reason.
  ASSERT_FALSE(store->Close());
  EXPECT_TRUE(base::Is(Open(op.userDataPath, op.operationId, op.requestDigest).error(), ErrOperationReplay()));
}

TEST(WriteResultTest, ADifferentPublishedResultIsAReplay) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  auto store = mustOpen(op);
  auto terminal = terminalFailureState(op, 1);
  ASSERT_FALSE(store->WriteState(terminal));
  auto different = terminalFailureResult(terminal);
  // The planted result still names this operation and this request, so it passes the identity
  // check and differs in its time alone. It must be reported as a replay and left as it is.
  different.CompletedAt = 1;
  WriteFile(op.Path("result.json"), strictjson::Encode(different));
  EXPECT_TRUE(base::Is(store->WriteResult(terminalFailureResult(terminal)), ErrOperationReplay()));
  EXPECT_EQ(ReadFile(op.Path("result.json")), strictjson::Encode(different));
}

// FileCalls in which another writer publishes result.json just before our link (and one step
// may fail as in FaultCalls).
class raceBeforeLink final : public FaultCalls {
 public:
  raceBeforeLink(std::string path, std::string content, std::optional<FaultStep> step = std::nullopt)
      : FaultCalls(step), path_(std::move(path)), content_(std::move(content)) {}
  // Writing the winner's file before the real link makes the target exist at that moment, so the
  // link fails as it would after a lost race. A check for result.json made earlier by the store
  // has already found nothing.
  int Link(const std::string& from, const std::string& to) override {
    if (to == path_) WriteFile(path_, content_);
    return FaultCalls::Link(from, to);
  }

 private:
  std::string path_;
  std::string content_;
};

// Losing the race counts as success when the winner wrote the same bytes, since the outcome on
// disk is the one asked for. A different winner is a replay, and in both cases the winner's file
// must survive unchanged.
TEST(WriteResultTest, LosingThePublicationRaceAcceptsOnlyTheSameResult) {
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "same result" : "different result");
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    auto terminal = terminalFailureState(op, 1);
    auto result = terminalFailureResult(terminal);
    auto winner = result;
    // The winner stays valid and belongs to the same operation, so the time is the one thing that
    // tells it from our result.
    if (!same) winner.CompletedAt = 1;
    raceBeforeLink calls(op.Path("result.json"), strictjson::Encode(winner));
    auto store = mustOpen(op, calls);
    ASSERT_FALSE(store->WriteState(terminal));
    base::Error err = store->WriteResult(result);
    if (same) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrOperationReplay())) << err.Message();
    }
    EXPECT_EQ(ReadFile(op.Path("result.json")), strictjson::Encode(winner));
    EXPECT_FALSE(hasTemporary(op.directory));
    if (same) { EXPECT_EQ(calls.directorySyncs(), 2); }  // the state's replacement and the result's
  }
}

// The same result published by another writer is only confirmed once the directory is flushed.
TEST(WriteResultTest, AConfirmedResultNeedsTheDirectoryFlush) {
  for (FaultStep step : {FaultStep::OpenDirectory, FaultStep::SyncDirectory}) {
    SCOPED_TRACE(FaultStepName(step));
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    auto terminal = terminalFailureState(op, 1);
    // The terminal state is put in place by the fixture and not by WriteState, which flushes the
    // directory as well and would use up the injected fault before the result is written.
    op.PutState(terminal);
    auto result = terminalFailureResult(terminal);
    raceBeforeLink calls(op.Path("result.json"), strictjson::Encode(result), step);
    auto store = mustOpen(op, calls);
    base::Error err = store->WriteResult(result);
    ASSERT_TRUE(calls.fired());
    // The right result is already on disk at this point, yet the write must fail: without the
    // flush a crash could still lose the name, and the caller would have been told that it was
    // published.
    EXPECT_TRUE(base::IsErrno(err, EIO)) << err.Message();
    EXPECT_FALSE(hasTemporary(op.directory));
  }
}

// A failure at any step of the state replacement or the result publication is reported wrapped,
// leaves state.json old-or-new and whole, result.json absent-or-complete, and no temporary file.
TEST(StoreFaultTest, EveryStepOfReplacementAndPublication) {
  // The two lists differ in how the temporary file gets its final name. A rename replaces the old
  // state in one step and consumes the temporary name, while a link fails if result.json already
  // exists and leaves the temporary name to be removed afterwards.
  const std::vector<FaultStep> replace_steps = {
      FaultStep::CreateTemp, FaultStep::ChmodTemp, FaultStep::WriteTemp, FaultStep::SyncTemp,
      FaultStep::CloseTemp, FaultStep::Rename, FaultStep::OpenDirectory, FaultStep::SyncDirectory,
      FaultStep::CloseDirectory};
  const std::vector<FaultStep> publish_steps = {
      FaultStep::CreateTemp, FaultStep::ChmodTemp, FaultStep::WriteTemp, FaultStep::SyncTemp,
      FaultStep::CloseTemp, FaultStep::Link, FaultStep::RemoveTemp, FaultStep::OpenDirectory,
      FaultStep::SyncDirectory, FaultStep::CloseDirectory};
  for (FaultStep step : replace_steps) {
    SCOPED_TRACE(std::string("replace: ") + FaultStepName(step));
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    FaultCalls calls(step);
    auto store = mustOpen(op, calls);
    // Read after opening and before the write, so it is the version that has to survive a fault
    // that comes before the rename.
    const std::string old_state = ReadFile(op.Path("state.json"));
    auto next = nextState(op, 1, protocol::PhaseWaitForProcessExit);
    base::Error err = store->WriteState(next);
    ASSERT_TRUE(calls.fired());
    EXPECT_TRUE(base::IsErrno(err, EIO)) << err.Message();
    EXPECT_EQ(err.Message().rfind("replace updater operation state: ", 0), 0u) << err.Message();
    const std::string now = ReadFile(op.Path("state.json"));
    // Both outcomes are allowed because the fault can fall on either side of the rename. A failed
    // Rename leaves the document at sequence 0, while a failed SyncDirectory comes after the new
    // one at sequence 1 is in place and is still reported as an error.
    EXPECT_TRUE(now == old_state || now == strictjson::Encode(next)) << now;
    EXPECT_TRUE(protocol::ParseOperationStateDocument(now).ok());
    EXPECT_FALSE(hasTemporary(op.directory));
  }
  for (FaultStep step : publish_steps) {
    SCOPED_TRACE(std::string("publish: ") + FaultStepName(step));
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    FaultCalls calls(step);
    auto store = mustOpen(op, calls);
    auto terminal = terminalFailureState(op, 1);
    // Placed through the fixture so that the fault, which fires once, hits the publication and not
    // an earlier state replacement.
    op.PutState(terminal);
    base::Error err = store->WriteResult(terminalFailureResult(terminal));
    ASSERT_TRUE(calls.fired());
    EXPECT_TRUE(base::IsErrno(err, EIO)) << err.Message();
    EXPECT_EQ(err.Message().rfind("publish updater operation result: ", 0), 0u) << err.Message();
    // The file may be absent when the fault comes before the link. If the name exists it must
    // already have its full content, because the link is made from a finished temporary file.
    if (Exists(op.Path("result.json"))) {
      EXPECT_EQ(ReadFile(op.Path("result.json")), strictjson::Encode(terminalFailureResult(terminal)));
    }
    EXPECT_FALSE(hasTemporary(op.directory));
    // Publishing again after the failure completes or confirms the same result, and never
    // without the directory flush that makes the published name durable.
    const int syncs = calls.directorySyncs();
    // The fault has already fired, so the same calls object now works normally. Depending on the
    // step that failed, this call either links the file for the first time or finds the identical
    // result and confirms it.
    EXPECT_FALSE(store->WriteResult(terminalFailureResult(terminal)));
    EXPECT_EQ(ReadFile(op.Path("result.json")), strictjson::Encode(terminalFailureResult(terminal)));
    EXPECT_EQ(calls.directorySyncs(), syncs + 1);
  }
}

// A result.json that is not this operation's published result is an error wherever it is read,
// never taken for a replay or for no result.
TEST(ReadResultTest, AResultThatIsNotThisOperationsIsAnError) {
  struct Case {
    const char* name;
    std::function<void(const PreparedOperation&, const std::string& encoded)> put;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"names another request digest",
       [](const PreparedOperation& op, const std::string&) {
         auto foreign = terminalFailureResult(terminalFailureState(op, 1));
         foreign.RequestDigest = base::Sha256Hex("another request");
         WriteFile(op.Path("result.json"), strictjson::Encode(foreign));
       },
       ErrRequestSubstitution()},
      {"names another operation",
       [](const PreparedOperation& op, const std::string&) {
         auto foreign = terminalFailureResult(terminalFailureState(op, 1));
         // A well-formed UUID keeps the document valid, so the refusal comes from comparing it
         // with the reference and not from parsing.
         foreign.OperationID = "00000000-0000-4000-8000-000000000000";
         WriteFile(op.Path("result.json"), strictjson::Encode(foreign));
       },
       ErrRequestSubstitution()},
      {"symbolic link to the right result",
       [](const PreparedOperation& op, const std::string& encoded) {
         WriteFile(op.userDataPath + "/elsewhere.json", encoded);
         // An ASSERT inside this lambda leaves the lambda alone and not the test. The checks below
         // would still run and fail because result.json is missing.
         ASSERT_EQ(::symlink((op.userDataPath + "/elsewhere.json").c_str(), op.Path("result.json").c_str()), 0);
       },
       errNotOwnedFile()},
      {"empty", [](const PreparedOperation& op, const std::string&) { WriteFile(op.Path("result.json"), ""); },
       errDocumentSize()},
      {"over the size limit",
       [](const PreparedOperation& op, const std::string& encoded) {
         // The valid result is padded with spaces to exactly ResultMaxBytes + 1 bytes. It would
         // still hold the right JSON value, so the size alone is wrong.
         WriteFile(op.Path("result.json"),
                   encoded + std::string(static_cast<size_t>(protocol::ResultMaxBytes) + 1 - encoded.size(), ' '));
       },
       errDocumentSize()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PreparedOperation op = PrepareOperation(dir.path());
    // Opened before the bad result is placed, because Open reads result.json itself and would
    // already refuse.
    auto store = mustOpen(op);
    ASSERT_NE(store, nullptr);
    const std::string encoded = strictjson::Encode(terminalFailureResult(terminalFailureState(op, 1)));
    c.put(op, encoded);
    const std::string state_before = ReadFile(op.Path("state.json"));

    auto read = store->ReadResult();
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(base::Is(read.error(), c.want)) << read.error().Message();
    // This state would be accepted if there were no result.json. WriteState reads the result
    // afresh before replacing anything, so a file it cannot accept stops the write and state.json
    // keeps its bytes.
    base::Error write_err = store->WriteState(nextState(op, 1, protocol::PhaseWaitForProcessExit));
    EXPECT_TRUE(base::Is(write_err, c.want)) << write_err.Message();
    EXPECT_FALSE(base::Is(write_err, ErrOperationReplay()));
    EXPECT_EQ(ReadFile(op.Path("state.json")), state_before);
    // Releases the lock so that the next Open gets as far as the result and is not refused with
    // ErrOperationLocked.
    ASSERT_FALSE(store->Close());
    auto reopened = Open(op.userDataPath, op.operationId, op.requestDigest);
    ASSERT_FALSE(reopened.ok());
    EXPECT_TRUE(base::Is(reopened.error(), c.want)) << reopened.error().Message();
    EXPECT_FALSE(base::Is(reopened.error(), ErrOperationReplay()));
  }
}

// FileCalls under which the file just created exclusively does not look like a regular file.
class createdNotRegular final : public FileCalls {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = FileCalls::Open(path, flags, mode);
    // O_CREAT picks out the descriptor of a newly created file. Files opened without it, such as
    // an existing one, keep their true type.
    if (fd >= 0 && (flags & O_CREAT)) created_ = fd;
    return fd;
  }
  int Fstat(int fd, struct stat* st) override {
    int r = FileCalls::Fstat(fd, st);
    // The type is changed only after a successful fstat, when st has been filled in. The file on
    // disk stays regular, so the store's check of the descriptor is what gets tested. The initial
    // -1 matches no valid descriptor.
    if (r == 0 && fd == created_) st->st_mode = S_IFIFO | 0600;
    return r;
  }

 private:
  int created_ = -1;
};

TEST(OpenDiagnosticFileTest, ANewFileThatIsNotRegularIsRefusedAndRemoved) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  createdNotRegular calls;
  auto store = mustOpen(op, calls);
  ASSERT_NE(store, nullptr);
  auto opened = store->OpenDiagnosticFile(DiagnosticTargetInstaller);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(base::Is(opened.error(), errDiagnosticNotOwned())) << opened.error().Message();
  // The file was created by this very call, so the refusal has to take it away again and not leave
  // an empty log behind.
  EXPECT_FALSE(Exists(op.Path("target-installer.log")));
}

TEST(OpenDiagnosticFileTest, CreatesAppendsAndRefusesLinks) {
  TempDir dir;
  PreparedOperation op = PrepareOperation(dir.path());
  // Existing content shows whether opening truncates the file or writes from its start; either
  // would destroy the earlier line.
  WriteFile(op.Path("coordinator.jsonl"), "earlier\n");
  WriteFile(op.userDataPath + "/elsewhere.log", "");
  ASSERT_EQ(::symlink((op.userDataPath + "/elsewhere.log").c_str(), op.Path("rollback-installer.log").c_str()), 0);
  auto store = mustOpen(op);

  auto journal = store->OpenDiagnosticFile(DiagnosticCoordinator);
  ASSERT_TRUE(journal.ok()) << journal.error().Message();
  ASSERT_EQ(::write(journal->get(), "later\n", 6), 6);
  EXPECT_EQ(ReadFile(op.Path("coordinator.jsonl")), "earlier\nlater\n");

  auto target = store->OpenDiagnosticFile(DiagnosticTargetInstaller);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  struct stat st;
  ASSERT_EQ(::fstat(target->get(), &st), 0);
  // Checks that group and others have no access at all, whatever the owner bits are.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_TRUE(Exists(op.Path("target-installer.log")));

  EXPECT_TRUE(base::Is(store->OpenDiagnosticFile(DiagnosticRollbackInstaller).error(), errNotOwnedFile()));
  // The value 3 is one past the last kind. The enum has int as its fixed underlying type, so the
  // cast is well defined and the store has to reject the value itself.
  EXPECT_TRUE(base::Is(store->OpenDiagnosticFile(static_cast<DiagnosticFile>(3)).error(), errInvalidDiagnosticFile()));
  // The link's target must still be empty, which shows that the refused open wrote nothing through
  // the link.
  EXPECT_EQ(ReadFile(op.userDataPath + "/elsewhere.log"), "");
}

}  // namespace
}  // namespace operation
