/*
 * Pins down the rules for action messages with tables of named cases, then checks that a session
 * stays with one operation. Small builders make a valid message, and each case changes little from
 * there, so a wrong verdict points to the rule that the case is named after. The response tests
 * compare validity only, while the request test also compares the encoded text. The session test
 * runs on a recording writer and a reader that counts calls, which lets it prove that a refusal
 * caused no traffic.
 */
#include "helperwire/action.h"

#include <gtest/gtest.h>

#include <functional>

#include "helperwire/frame.h"
#include "helperwire/session.h"
#include "testio/testio.h"

namespace helperwire {
namespace {

// The well-formed reference shared by all tests. Cases about a bad or different reference change
// one part of it and keep the other.
const Reference kReference{"0b7f6c1e-8a3d-4e2f-9c51-2d7e4a6b8c90", std::string(64, 'e')};

// Fills in the version and reference that each valid answer needs, and leaves policy, disk space
// and diagnostics empty. Verb, role and status are not checked here, so cases can also build
// invalid answers.
ActionResponse answer(std::string verb, std::string role, std::string status, std::string code = "") {
  ActionResponse r;
  r.SchemaVersion = 1;
  r.OperationID = kReference.OperationID;
  r.RequestDigest = kReference.RequestDigest;
  r.Verb = std::move(verb);
  r.ArtifactRole = std::move(role);
  r.Status = std::move(status);
  r.FailureCode = std::move(code);
  return r;
}

// The next three builders give each verb the one role it is valid with: none for prepare, "target"
// for install and "rollback" for rollback. Cases about a wrong role call answer directly.
ActionResponse prepare(std::string status, std::string code = "") {
  return answer("prepare", "", std::move(status), std::move(code));
}
ActionResponse install(std::string status, std::string code = "") {
  return answer("install", "target", std::move(status), std::move(code));
}
ActionResponse rollback(std::string status, std::string code = "") {
  return answer("rollback", "rollback", std::move(status), std::move(code));
}
// The status is fixed to "succeeded", the only one that finalize accepts; the case for a failed
// finalize overwrites it afterwards.
ActionResponse finalize(std::string policy) {
  ActionResponse r = answer("finalize", "", "succeeded");
  r.Finalization = std::move(policy);
  return r;
}

// Filled by position: 1234 ms, started, exit code 0, not signaled, then the outcome, no output and
// nothing truncated.
InstallerDiagnostics ran(std::string outcome = "exit.0") { return {1234, true, 0, false, std::move(outcome), "", false}; }
// Exit code -1 is required here, because the validator refuses any other value for an installer
// that did not start.
InstallerDiagnostics notRan(std::string outcome) { return {0, false, -1, false, std::move(outcome), "", false}; }

template <typename F>
ActionResponse with(ActionResponse r, F edit) {
  // The answer was taken by value, so the edit changes a private copy and the result can be used
  // directly in a table row.
  edit(r);
  return r;
}

// 100 bytes required and 99 available is the smallest possible shortfall. The table also has 100
// against 100, which must be refused because nothing is short.
const protocol::DiskSpaceOutcome kShort{"destination", 100, 99};

TEST(ActionResponseTest, StatusTable) {
  struct Case {
    const char* name;
    ActionResponse response;
    bool valid;
  };
  // Returns an edit for with(). The inner lambda captures the outcome by copy, because the
  // parameter is gone by the time the edit runs.
  auto disk = [](protocol::DiskSpaceOutcome d) { return [d](ActionResponse& r) { r.DiskSpace = d; }; };
  auto diag = [](InstallerDiagnostics d) { return [d](ActionResponse& r) { r.Diagnostics = d; }; };
  // Rows are grouped by status, with accepted answers followed by near misses. For example, an
  // unknown install outcome passes with a started installer and "mutationOutcomeUnknown", or with
  // one that did not start and "recoveryUnresolved"; the two crossed pairs are refused. The byte
  // count 9007199254740992 is 2^53, one more than the largest accepted value. A new status or verb
  // needs rows of both kinds.
  const Case cases[] = {
      // succeeded
      {"prepare succeeded", prepare("succeeded"), true},
      {"install succeeded", install("succeeded"), true},
      {"rollback succeeded", rollback("succeeded"), true},
      {"succeeded with a failure code", install("succeeded", "HELPER_FAILURE"), false},
      {"succeeded with disk space", with(prepare("succeeded"), disk(kShort)), false},
      // failed
      {"prepare failed", prepare("failed", "HELPER_FAILURE"), true},
      {"install failed", install("failed", "INSTALLER_FAILED"), true},
      {"rollback failed", rollback("failed", "ROLLBACK_INSTALLER_FAILED"), true},
      {"failed with a listed but unusual code", prepare("failed", "MANIFEST_VERIFICATION_FAILED"), true},
      {"failed without a code", prepare("failed"), false},
      {"failed with an unknown code", prepare("failed", "DISK_ON_FIRE"), false},
      {"failed with a code in lower case", prepare("failed", "helper_failure"), false},
      {"prepare short of disk space", with(prepare("failed", "INSUFFICIENT_DISK_SPACE"), disk(kShort)), true},
      {"prepare short of disk space, nothing available",
       with(prepare("failed", "INSUFFICIENT_DISK_SPACE"), disk({"cache", 1, 0})), true},
      {"prepare short of disk space without the outcome", prepare("failed", "INSUFFICIENT_DISK_SPACE"), false},
      {"available equals required",
       with(prepare("failed", "INSUFFICIENT_DISK_SPACE"), disk({"staging", 100, 100})), false},
      {"required bytes 0", with(prepare("failed", "INSUFFICIENT_DISK_SPACE"), disk({"staging", 0, 0})), false},
      {"required bytes above 2^53-1",
       with(prepare("failed", "INSUFFICIENT_DISK_SPACE"), disk({"staging", 9007199254740992, 1})), false},
      {"unknown volume", with(prepare("failed", "INSUFFICIENT_DISK_SPACE"), disk({"home", 100, 1})), false},
      {"install short of disk space", with(install("failed", "INSUFFICIENT_DISK_SPACE"), disk(kShort)), false},
      {"disk space with another code", with(prepare("failed", "HELPER_FAILURE"), disk(kShort)), false},
      // notStarted
      {"install not started", install("notStarted", "ARTIFACT_VERIFICATION_FAILED"), true},
      {"rollback not started", rollback("notStarted", "ROLLBACK_INSTALLER_FAILED"), true},
      {"prepare not started", prepare("notStarted", "HELPER_FAILURE"), false},
      {"not started without a code", install("notStarted"), false},
      {"not started with disk space", with(install("notStarted", "HELPER_FAILURE"), disk(kShort)), false},
      // restartRequired
      {"install needs a restart", install("restartRequired"), true},
      {"rollback needs a restart", rollback("restartRequired"), true},
      {"prepare needs a restart", prepare("restartRequired"), false},
      {"restart with a failure code", install("restartRequired", "INSTALLER_FAILED"), false},
      // mutationOutcomeUnknown
      {"install outcome unknown, started",
       with(install("mutationOutcomeUnknown", "INSTALLER_FAILED"), diag(ran("mutationOutcomeUnknown"))), true},
      {"install outcome unknown, not started, recovery unresolved",
       with(install("mutationOutcomeUnknown", "INSTALLER_FAILED"), diag(notRan("recoveryUnresolved"))), true},
      {"rollback outcome unknown",
       with(rollback("mutationOutcomeUnknown", "ROLLBACK_INSTALLER_FAILED"), diag(ran("mutationOutcomeUnknown"))),
       true},
      {"install outcome unknown, recovery unresolved but started",
       with(install("mutationOutcomeUnknown", "INSTALLER_FAILED"), diag(ran("recoveryUnresolved"))), false},
      {"install outcome unknown, not started, outcome unknown",
       with(install("mutationOutcomeUnknown", "INSTALLER_FAILED"), diag(notRan("mutationOutcomeUnknown"))), false},
      {"outcome unknown without diagnostics", install("mutationOutcomeUnknown", "INSTALLER_FAILED"), false},
      {"install outcome unknown with the rollback code",
       with(install("mutationOutcomeUnknown", "ROLLBACK_INSTALLER_FAILED"), diag(ran("mutationOutcomeUnknown"))),
       false},
      {"rollback outcome unknown with the install code",
       with(rollback("mutationOutcomeUnknown", "INSTALLER_FAILED"), diag(ran("mutationOutcomeUnknown"))), false},
      {"prepare outcome unknown", prepare("mutationOutcomeUnknown", "INSTALLER_FAILED"), false},
      // finalize
      {"finalize cleanup", finalize("cleanup"), true},
      {"finalize preserve", finalize("preserve"), true},
      {"finalize without a policy", finalize(""), false},
      {"finalize with another policy", finalize("discard"), false},
      {"finalize failed", with(finalize("cleanup"), [](ActionResponse& r) { r.Status = "failed"; }), false},
      {"finalize with a code", with(finalize("cleanup"), [](ActionResponse& r) { r.FailureCode = "HELPER_FAILURE"; }),
       false},
      {"finalize with disk space", with(finalize("cleanup"), disk(kShort)), false},
      {"finalize with diagnostics", with(finalize("cleanup"), diag(ran())), false},
      {"policy on install", with(install("succeeded"), [](ActionResponse& r) { r.Finalization = "cleanup"; }), false},
      // shape
      {"unknown status", install("ready"), false},
      {"empty status", install(""), false},
      {"schema version 2", with(install("succeeded"), [](ActionResponse& r) { r.SchemaVersion = 2; }), false},
      {"no reference", with(install("succeeded"), [](ActionResponse& r) { r.OperationID.clear(); }), false},
      {"install without its role", answer("install", "", "succeeded"), false},
      {"prepare with a role", answer("prepare", "target", "succeeded"), false},
      {"unknown verb", answer("repair", "", "succeeded"), false},
      {"diagnostics on install", with(install("succeeded"), diag(ran())), true},
      {"diagnostics on rollback", with(rollback("failed", "ROLLBACK_INSTALLER_FAILED"), diag(ran("exit.1"))), true},
      {"diagnostics on prepare", with(prepare("succeeded"), diag(ran())), false},
      {"diagnostics of an installer that did not start", with(install("succeeded"), diag(notRan("x"))), true},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all rows share the same expectation line.
    // EXPECT lets the remaining rows run after a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidActionResponse(c.response), c.valid);
  }
}

TEST(ActionResponseTest, DiagnosticsRules) {
  struct Case {
    const char* name;
    // Captureless lambdas of different types share this one field through std::function.
    std::function<void(InstallerDiagnostics&)> edit;
    bool valid;
  };
  // Limits are tested in pairs, the last accepted value and the first refused one: 86400000 and
  // 86400001 ms, 64 and 65 characters, 24576 and 24577 bytes. Where an edit has two parts, the
  // comma runs the assignment from notRan first, so the field set after it is kept. The bytes c3
  // a9 form one complete character, while c3 alone is cut short and so is not UTF-8.
  const Case cases[] = {
      {"started", [](InstallerDiagnostics&) {}, true},
      {"not started", [](InstallerDiagnostics& d) { d = notRan("spawn.failed"); }, true},
      {"not started with exit code 0", [](InstallerDiagnostics& d) { d = notRan("x"), d.ExitCode = 0; }, false},
      {"signaled but not started", [](InstallerDiagnostics& d) { d = notRan("x"), d.Signaled = true; }, false},
      {"signaled", [](InstallerDiagnostics& d) { d.Signaled = true, d.ExitCode = 9; }, true},
      {"duration 0", [](InstallerDiagnostics& d) { d.DurationMs = 0; }, true},
      {"duration 86400000", [](InstallerDiagnostics& d) { d.DurationMs = 86400000; }, true},
      {"duration 86400001", [](InstallerDiagnostics& d) { d.DurationMs = 86400001; }, false},
      {"negative duration", [](InstallerDiagnostics& d) { d.DurationMs = -1; }, false},
      {"exit code -1 while started", [](InstallerDiagnostics& d) { d.ExitCode = -1; }, true},
      {"exit code -2", [](InstallerDiagnostics& d) { d.ExitCode = -2; }, false},
      {"exit code 2147483647", [](InstallerDiagnostics& d) { d.ExitCode = 2147483647; }, true},
      {"exit code 2147483648", [](InstallerDiagnostics& d) { d.ExitCode = 2147483648; }, false},
      {"native outcome of 64 characters", [](InstallerDiagnostics& d) { d.NativeOutcome = std::string(64, 'z'); },
       true},
      {"native outcome of 65 characters", [](InstallerDiagnostics& d) { d.NativeOutcome = std::string(65, 'z'); },
       false},
      {"empty native outcome", [](InstallerDiagnostics& d) { d.NativeOutcome.clear(); }, false},
      {"native outcome with a space", [](InstallerDiagnostics& d) { d.NativeOutcome = "exit 1"; }, false},
      {"native outcome with a slash", [](InstallerDiagnostics& d) { d.NativeOutcome = "a/b"; }, false},
      {"output of 24576 bytes", [](InstallerDiagnostics& d) { d.Output = std::string(24576, 'o'); }, true},
      {"output of 24577 bytes", [](InstallerDiagnostics& d) { d.Output = std::string(24577, 'o'); }, false},
      {"output with tabs and line ends", [](InstallerDiagnostics& d) { d.Output = "a\tb\r\nc \xc3\xa9"; }, true},
      {"output with a bell", [](InstallerDiagnostics& d) { d.Output = "a\ab"; }, false},
      {"output with U+007F", [](InstallerDiagnostics& d) { d.Output = "a\x7f"; }, false},
      {"output not UTF-8", [](InstallerDiagnostics& d) { d.Output = "a\xc3"; }, false},
  };
  // Diagnostics are optional, so their absence is valid and not an error.
  EXPECT_TRUE(validInstallerDiagnostics(std::nullopt));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh valid diagnostics, so edits do not add up from row to row.
    InstallerDiagnostics d = ran();
    c.edit(d);
    // Tested directly first and then inside an otherwise valid answer, which shows that
    // ValidActionResponse really applies these rules.
    EXPECT_EQ(validInstallerDiagnostics(d), c.valid);
    // The same diagnostics decide whether an install answer is valid.
    EXPECT_EQ(ValidActionResponse(with(install("succeeded"), [&](ActionResponse& r) { r.Diagnostics = d; })),
              c.valid);
  }
}

TEST(ActionRequestTest, ValidityAndWireForm) {
  struct Case {
    const char* name;
    transaction::Action action;
    std::string policy;
    const char* wire;  // null: refused
  };
  // The expected text shows two different treatments of empty fields: artifactRole is written even
  // as "", while finalization is left out. The operation ID and digest do not appear in any row.
  // The refused rows cover a missing policy, a policy on the wrong verb, a role that belongs to
  // another verb, and an unknown verb.
  const Case cases[] = {
      {"prepare", {"prepare", ""}, "", R"({"schemaVersion":1,"verb":"prepare","artifactRole":""})"},
      {"install", {"install", "target"}, "", R"({"schemaVersion":1,"verb":"install","artifactRole":"target"})"},
      {"rollback", {"rollback", "rollback"}, "",
       R"({"schemaVersion":1,"verb":"rollback","artifactRole":"rollback"})"},
      {"finalize cleanup", {"finalize", ""}, "cleanup",
       R"({"schemaVersion":1,"verb":"finalize","artifactRole":"","finalization":"cleanup"})"},
      {"finalize preserve", {"finalize", ""}, "preserve",
       R"({"schemaVersion":1,"verb":"finalize","artifactRole":"","finalization":"preserve"})"},
      {"finalize without policy", {"finalize", ""}, "", nullptr},
      {"prepare with a policy", {"prepare", ""}, "cleanup", nullptr},
      {"install of the rollback", {"install", "rollback"}, "", nullptr},
      {"unknown verb", {"repair", ""}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ActionRequest> r = NewActionRequest(kReference, c.action, c.policy);
    if (!c.wire) {
      // A refused request has no value to inspect, so the loop moves on before anything
      // dereferences the result.
      EXPECT_EQ(r.error(), errInvalidFrame());
      continue;
    }
    // ASSERT stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(ValidActionRequest(*r));
    // The encoded text cannot show the reference, so it is checked on the object itself.
    EXPECT_EQ(r->OperationID, kReference.OperationID);
    // Compared as exact text, so a changed field order or added whitespace fails as well.
    EXPECT_EQ(strictjson::Encode(*r), c.wire);
  }
  // The digest is valid here, so the refusal comes from the malformed operation ID alone.
  EXPECT_EQ(NewActionRequest({"bad", kReference.RequestDigest}, {"prepare", ""}, "").error(), errInvalidFrame());
}

// A reader that must never be called.
class untouchedReader final : public base::Reader {
 public:
  base::Result<size_t> Read(char*, size_t) override {
    // Counting instead of failing at once lets the test check at the end that no read took place.
    // The end-of-stream answer keeps an unexpected read from waiting for data.
    ++calls;
    return base::ErrEOF();
  }
  int calls = 0;
};

// Once a session carries one operation, an exchange on another operation's reference is refused
// without writing or reading anything.
TEST(SessionTest, AnotherOperationsReferenceIsRefusedWithoutIO) {
  // Reader and writer are declared before the session, which is given their addresses, so they are
  // destroyed after it.
  untouchedReader reader;
  testio::RecordingWriter writer;
  auto session = NewSession(&reader, &writer);
  ASSERT_TRUE(session.ok());
  auto first = NewActionRequest(kReference, {"prepare", ""}, "");
  ASSERT_TRUE(first.ok());
  // The call returns an error value, so false means success. This write ties the session to
  // kReference; the refusals below depend on it having happened.
  ASSERT_FALSE((*session)->WriteActionRequest(*first));
  // A copy of the output so far, compared at the end to show that the refused calls added nothing.
  const std::string written = writer.text;
  ASSERT_FALSE(written.empty());

  // The two foreign references differ from kReference in one part each, first the ID and then the
  // digest. A session that compared only one of them would let the other through.
  const Reference other{"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f", kReference.RequestDigest};
  const Reference other_digest{kReference.OperationID, std::string(64, 'f')};
  for (const Reference& ref : {other, other_digest}) {
    SCOPED_TRACE(ref.OperationID + " " + ref.RequestDigest);
    auto foreign = NewActionRequest(ref, {"install", "target"}, "");
    // The foreign request is valid by itself, so the refusal below can only come from the
    // session's own comparison.
    ASSERT_TRUE(foreign.ok());
    EXPECT_EQ((*session)->WriteActionRequest(*foreign), errInvalidFrame());
    // The read side must refuse too, and before it touches the reader; otherwise the call count
    // below would not be 0.
    EXPECT_EQ((*session)->ReadActionResponse(ref).error(), errInvalidFrame());
  }
  EXPECT_EQ(writer.text, written);
  EXPECT_EQ(reader.calls, 0);
  // The refused attempts must not replace the reference that the session already holds.
  EXPECT_EQ((*session)->reference(), kReference);
}

}  // namespace
}  // namespace helperwire
