/*
 * Checks how helper outcomes become effect results, first against a fake session and then through
 * the real client and a test daemon. The table tests feed rows of prepared responses to checkRows,
 * which runs one execute function per row and compares kind, code, phase and disk space. Further
 * tests cover null arguments, the deadline each action passes on, and real exchanges that time out
 * or report a full disk. Expected values are spelled out as literal strings, so a changed constant
 * in the code under test shows up as a failing row.
 */
#include "helpereffects/helpereffects.h"

#include <gtest/gtest.h>

#include <functional>

#include "helperdaemon/daemon.h"
#include "helperdaemon/fixture.h"
#include "helperdaemon/script.h"
#include "operationfixture/tempdir.h"

namespace helpereffects {
namespace {

using coordinator::EffectResult;
using helperwire::ActionResponse;

// A helper session that answers every action with one prepared outcome and counts the calls.
class FakeHelper final : public helperwire::helperSession {
 public:
  // The outcome is fixed for the life of the fake, so a test that needs another answer builds
  // another fake.
  explicit FakeHelper(base::Result<ActionResponse> outcome) : outcome_(std::move(outcome)) {}
  base::Error Close() override { return base::Error(); }
  // Present because the interface needs it; the effects tested here never finalize, and a stray
  // call would show up in calls.
  base::Result<ActionResponse> Finalize(const base::Context& ctx, std::string_view) override {
    return answer(ctx, "finalize");
  }
  base::Result<ActionResponse> Install(const base::Context& ctx) override { return answer(ctx, "install"); }
  base::Result<ActionResponse> Prepare(const base::Context& ctx) override { return answer(ctx, "prepare"); }
  base::Result<ActionResponse> Rollback(const base::Context& ctx) override { return answer(ctx, "rollback"); }
  // Verbs in call order, which lets a test prove both that the right action ran and that it ran
  // once.
  std::vector<std::string> calls;
  std::vector<std::optional<base::SteadyTime>> deadlines;  // of the context each call was given

 private:
  // Records the call before answering, so an outcome that is an error still leaves its verb and
  // deadline behind.
  base::Result<ActionResponse> answer(const base::Context& ctx, std::string verb) {
    calls.push_back(std::move(verb));
    deadlines.push_back(ctx.Deadline());
    // Returns a copy, so repeated calls on one fake get the same answer.
    return outcome_;
  }
  base::Result<ActionResponse> outcome_;
};

// Stands for any error from the session. It is static because callers receive a reference that
// must outlive the call.
const base::Error& exchangeFailed() {
  static const base::Error err = base::NewError("exchange failed");
  return err;
}

// Builds a response field by field. The defaults leave out code and disk space, so
// response("succeeded") is a plain success and the extra arguments make the odd combinations the
// tables need.
ActionResponse response(std::string status, std::string code = "",
                        std::optional<protocol::DiskSpaceOutcome> disk = std::nullopt) {
  ActionResponse r;
  // The mapping functions read only status, code and disk space, so this value does not influence
  // a row.
  r.SchemaVersion = 1;
  r.Status = std::move(status);
  r.FailureCode = std::move(code);
  r.DiskSpace = std::move(disk);
  return r;
}

// One line of a mapping table: what the helper answers, and the result expected from it. The phase
// is not here because it is the same for a whole table and is passed to checkRows.
struct Row {
  std::string name;
  std::optional<ActionResponse> answer;  // none: the exchange failed
  std::string kind;
  std::string code;  // empty: no failure
  // Left out in most rows, which then also checks that no figures appear in the failure.
  std::optional<protocol::DiskSpaceOutcome> disk = std::nullopt;
};

// Made-up figures that differ from one another, so swapped or dropped fields would not compare
// equal.
const protocol::DiskSpaceOutcome kDisk{"staging", 5000, 12};

// Runs the rows through execute, with a new fake for each one so that recorded calls do not carry
// over. The callback hides the extra argument of prepare, which lets all three actions share this
// check.
void checkRows(const std::vector<Row>& rows,
               const std::function<EffectResult(const base::Context*, helperwire::helperSession*)>& execute,
               const std::string& verb, const std::string& phase) {
  // One context serves all rows; the fake answers at once and does not look at whether it has
  // expired.
  base::Context ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  for (const Row& row : rows) {
    // Names the row in a failure message, as the assertions below are shared by the whole table.
    SCOPED_TRACE(row.name);
    // A row without an answer becomes an error result, which takes execute down its
    // failed-exchange branch instead of the mapping.
    FakeHelper helper(row.answer ? base::Result<ActionResponse>(*row.answer)
                                 : base::Result<ActionResponse>(exchangeFailed()));
    EffectResult got = execute(&ctx, &helper);
    // Exactly one entry is expected, so a retry or a call to a second action fails the row as
    // surely as a wrong verb.
    EXPECT_EQ(helper.calls, std::vector<std::string>{verb});
    EXPECT_EQ(got.Kind, row.kind);
    EXPECT_FALSE(got.Process.has_value());
    // An empty code means the failure must be absent, not merely blank.
    if (row.code.empty()) {
      EXPECT_FALSE(got.Failure.has_value());
    } else {
      // Stops at the first row without a failure, because the lines below dereference it.
      ASSERT_TRUE(got.Failure.has_value());
      EXPECT_EQ(got.Failure->Code, row.code);
      EXPECT_EQ(got.Failure->Phase, phase);
      // Compares the optionals, so figures that are missing and figures that are unexpected both
      // fail.
      EXPECT_EQ(got.Failure->DiskSpace, row.disk);
    }
  }
}

// Covers each accepted code and the ways a response can miss the list. The disk space rows come in
// pairs: INSUFFICIENT_DISK_SPACE keeps its code with figures and becomes HELPER_PROTOCOL_FAILURE
// without them, while HELPER_FAILURE does the opposite. The last rows show statuses that belong to
// other actions.
TEST(HelperEffectsTest, PrepareTable) {
  const std::vector<Row> rows = {
      {"exchange failed", std::nullopt, "PRE_MUTATION_FAILED", "HELPER_UNAVAILABLE"},
      {"succeeded", response("succeeded"), "INSTALL_PREPARED", ""},
      {"failed HELPER_FAILURE", response("failed", "HELPER_FAILURE"), "PRE_MUTATION_FAILED", "HELPER_FAILURE"},
      {"failed PROCESS_EXIT_TIMEOUT", response("failed", "PROCESS_EXIT_TIMEOUT"), "PRE_MUTATION_FAILED",
       "PROCESS_EXIT_TIMEOUT"},
      {"failed INSTALLER_START_FAILED", response("failed", "INSTALLER_START_FAILED"), "PRE_MUTATION_FAILED",
       "INSTALLER_START_FAILED"},
      {"failed ARTIFACT_VERIFICATION_FAILED", response("failed", "ARTIFACT_VERIFICATION_FAILED"),
       "PRE_MUTATION_FAILED", "ARTIFACT_VERIFICATION_FAILED"},
      {"failed INSUFFICIENT_DISK_SPACE with disk space", response("failed", "INSUFFICIENT_DISK_SPACE", kDisk),
       "PRE_MUTATION_FAILED", "INSUFFICIENT_DISK_SPACE", kDisk},
      {"failed INSUFFICIENT_DISK_SPACE without disk space", response("failed", "INSUFFICIENT_DISK_SPACE"),
       "PRE_MUTATION_FAILED", "HELPER_PROTOCOL_FAILURE"},
      {"failed HELPER_FAILURE with disk space", response("failed", "HELPER_FAILURE", kDisk), "PRE_MUTATION_FAILED",
       "HELPER_PROTOCOL_FAILURE"},
      {"failed with an unlisted code", response("failed", "MANIFEST_VERIFICATION_FAILED"), "PRE_MUTATION_FAILED",
       "HELPER_PROTOCOL_FAILURE"},
      {"failed INSTALLER_FAILED", response("failed", "INSTALLER_FAILED"), "PRE_MUTATION_FAILED",
       "HELPER_PROTOCOL_FAILURE"},
      {"notStarted", response("notStarted", "HELPER_FAILURE"), "PRE_MUTATION_FAILED", "HELPER_PROTOCOL_FAILURE"},
      {"restartRequired", response("restartRequired"), "PRE_MUTATION_FAILED", "HELPER_PROTOCOL_FAILURE"},
      {"mutationOutcomeUnknown", response("mutationOutcomeUnknown", "INSTALLER_FAILED"), "PRE_MUTATION_FAILED",
       "HELPER_PROTOCOL_FAILURE"},
  };
  // The lambda fixes the transport code, which only the first row, the failed exchange, brings
  // into the result.
  checkRows(
      rows, [](const base::Context* c, helperwire::helperSession* h) { return executeHelperPrepare(c, h, "HELPER_UNAVAILABLE"); },
      "prepare", "INSTALL");
}

// PrepareTable passes HELPER_UNAVAILABLE, which is also the fixed code for a null argument. A
// different code here proves that the parameter itself reaches the failure.
TEST(HelperEffectsTest, PrepareUsesTheTransportFailureCodeGiven) {
  base::Context ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  FakeHelper helper{base::Result<ActionResponse>(exchangeFailed())};
  EffectResult got = executeHelperPrepare(&ctx, &helper, "HELPER_AUTHENTICATION_FAILED");
  EXPECT_EQ(got.Kind, "PRE_MUTATION_FAILED");
  ASSERT_TRUE(got.Failure.has_value());
  EXPECT_EQ(got.Failure->Code, "HELPER_AUTHENTICATION_FAILED");
  EXPECT_EQ(got.Failure->Phase, "INSTALL");
}

// The same code can lead to different events depending on the status: ARTIFACT_VERIFICATION_FAILED
// is a pre-mutation failure with notStarted but an unknown outcome with failed.
// PROCESS_EXIT_TIMEOUT, which prepare accepts, is a protocol failure here.
TEST(HelperEffectsTest, InstallTable) {
  const std::vector<Row> rows = {
      {"exchange failed", std::nullopt, "MUTATION_OUTCOME_UNKNOWN", "HELPER_UNAVAILABLE"},
      {"succeeded", response("succeeded"), "INSTALL_SUCCEEDED", ""},
      {"failed INSTALLER_FAILED", response("failed", "INSTALLER_FAILED"), "INSTALL_FAILED", "INSTALLER_FAILED"},
      {"failed ARTIFACT_VERIFICATION_FAILED", response("failed", "ARTIFACT_VERIFICATION_FAILED"),
       "MUTATION_OUTCOME_UNKNOWN", "HELPER_PROTOCOL_FAILURE"},
      {"notStarted HELPER_FAILURE", response("notStarted", "HELPER_FAILURE"), "PRE_MUTATION_FAILED",
       "HELPER_FAILURE"},
      {"notStarted INSTALLER_START_FAILED", response("notStarted", "INSTALLER_START_FAILED"), "PRE_MUTATION_FAILED",
       "INSTALLER_START_FAILED"},
      {"notStarted ARTIFACT_VERIFICATION_FAILED", response("notStarted", "ARTIFACT_VERIFICATION_FAILED"),
       "PRE_MUTATION_FAILED", "ARTIFACT_VERIFICATION_FAILED"},
      {"notStarted PROCESS_EXIT_TIMEOUT", response("notStarted", "PROCESS_EXIT_TIMEOUT"), "MUTATION_OUTCOME_UNKNOWN",
       "HELPER_PROTOCOL_FAILURE"},
      {"restartRequired", response("restartRequired"), "INSTALL_RESTART_REQUIRED", ""},
      {"mutationOutcomeUnknown INSTALLER_FAILED", response("mutationOutcomeUnknown", "INSTALLER_FAILED"),
       "MUTATION_OUTCOME_UNKNOWN", "INSTALLER_FAILED"},
      {"mutationOutcomeUnknown ROLLBACK_INSTALLER_FAILED",
       response("mutationOutcomeUnknown", "ROLLBACK_INSTALLER_FAILED"), "MUTATION_OUTCOME_UNKNOWN",
       "HELPER_PROTOCOL_FAILURE"},
      {"unknown status", response("ready"), "MUTATION_OUTCOME_UNKNOWN", "HELPER_PROTOCOL_FAILURE"},
  };
  checkRows(rows, executeHelperInstall, "install", "INSTALL");
}

// Follows the two rollback codes through the statuses. With ROLLBACK_INSTALLER_FAILED, failed
// gives ROLLBACK_FAILED, while notStarted gives MUTATION_OUTCOME_UNKNOWN and still keeps the code.
// Install's INSTALLER_FAILED is foreign to rollback and turns into HELPER_PROTOCOL_FAILURE.
TEST(HelperEffectsTest, RollbackTable) {
  const std::vector<Row> rows = {
      {"exchange failed", std::nullopt, "MUTATION_OUTCOME_UNKNOWN", "HELPER_UNAVAILABLE"},
      {"succeeded", response("succeeded"), "ROLLBACK_SUCCEEDED", ""},
      {"failed ARTIFACT_VERIFICATION_FAILED", response("failed", "ARTIFACT_VERIFICATION_FAILED"), "ROLLBACK_FAILED",
       "ARTIFACT_VERIFICATION_FAILED"},
      {"failed ROLLBACK_INSTALLER_FAILED", response("failed", "ROLLBACK_INSTALLER_FAILED"), "ROLLBACK_FAILED",
       "ROLLBACK_INSTALLER_FAILED"},
      {"failed INSTALLER_FAILED", response("failed", "INSTALLER_FAILED"), "MUTATION_OUTCOME_UNKNOWN",
       "HELPER_PROTOCOL_FAILURE"},
      {"notStarted ARTIFACT_VERIFICATION_FAILED", response("notStarted", "ARTIFACT_VERIFICATION_FAILED"),
       "ROLLBACK_FAILED", "ARTIFACT_VERIFICATION_FAILED"},
      {"notStarted ROLLBACK_INSTALLER_FAILED", response("notStarted", "ROLLBACK_INSTALLER_FAILED"),
       "MUTATION_OUTCOME_UNKNOWN", "ROLLBACK_INSTALLER_FAILED"},
      {"notStarted HELPER_FAILURE", response("notStarted", "HELPER_FAILURE"), "MUTATION_OUTCOME_UNKNOWN",
       "HELPER_PROTOCOL_FAILURE"},
      {"restartRequired", response("restartRequired"), "ROLLBACK_RESTART_REQUIRED", ""},
      {"mutationOutcomeUnknown ROLLBACK_INSTALLER_FAILED",
       response("mutationOutcomeUnknown", "ROLLBACK_INSTALLER_FAILED"), "MUTATION_OUTCOME_UNKNOWN",
       "ROLLBACK_INSTALLER_FAILED"},
      {"mutationOutcomeUnknown INSTALLER_FAILED", response("mutationOutcomeUnknown", "INSTALLER_FAILED"),
       "MUTATION_OUTCOME_UNKNOWN", "HELPER_PROTOCOL_FAILURE"},
  };
  checkRows(rows, executeHelperRollback, "rollback", "ROLLBACK");
}

// Passes null for one argument at a time, so that each half of the check is exercised on its own
// for all three actions.
TEST(HelperEffectsTest, MissingContextOrHelperCallsNothing) {
  base::Context ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // Set to succeed, so an action that wrongly went ahead would return a success kind and no
  // failure.
  FakeHelper helper{base::Result<ActionResponse>(response("succeeded"))};
  struct Case {
    const char* name;
    std::function<EffectResult()> run;
    const char* kind;
    const char* phase;
  };
  // The lambdas capture ctx and helper by reference; both outlive the loop below.
  const Case cases[] = {
      {"prepare without context", [&] { return executeHelperPrepare(nullptr, &helper, "HELPER_UNAVAILABLE"); },
       "PRE_MUTATION_FAILED", "INSTALL"},
      {"prepare without helper", [&] { return executeHelperPrepare(&ctx, nullptr, "HELPER_AUTHENTICATION_FAILED"); },
       "PRE_MUTATION_FAILED", "INSTALL"},
      {"install without context", [&] { return executeHelperInstall(nullptr, &helper); }, "MUTATION_OUTCOME_UNKNOWN",
       "INSTALL"},
      {"install without helper", [&] { return executeHelperInstall(&ctx, nullptr); }, "MUTATION_OUTCOME_UNKNOWN",
       "INSTALL"},
      {"rollback without context", [&] { return executeHelperRollback(nullptr, &helper); }, "MUTATION_OUTCOME_UNKNOWN",
       "ROLLBACK"},
      {"rollback without helper", [&] { return executeHelperRollback(&ctx, nullptr); }, "MUTATION_OUTCOME_UNKNOWN",
       "ROLLBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectResult got = c.run();
    EXPECT_EQ(got.Kind, c.kind);
    // The dereferences that follow need the failure to be there.
    ASSERT_TRUE(got.Failure.has_value());
    // A missing helper is always HELPER_UNAVAILABLE, whatever transport code was passed.
    EXPECT_EQ(got.Failure->Code, "HELPER_UNAVAILABLE");
    EXPECT_EQ(got.Failure->Phase, c.phase);
    EXPECT_FALSE(got.Failure->DiskSpace.has_value());
    EXPECT_FALSE(got.Process.has_value());
  }
  // Checked once after the loop, because the three cases without a context share this helper.
  EXPECT_TRUE(helper.calls.empty());
}

// Each action reaches the helper with a deadline of its own bound, or the caller's earlier one.
TEST(HelperEffectsTest, ActionsRunUnderTheirBounds) {
  struct Case {
    const char* name;
    std::function<EffectResult(const base::Context*, helperwire::helperSession*)> run;
    // Written out in the table below instead of taken from the header, so changing a bound there
    // also needs a change here.
    std::chrono::seconds bound;
  };
  const Case cases[] = {
      {"prepare", [](auto* c, auto* h) { return executeHelperPrepare(c, h, "HELPER_UNAVAILABLE"); }, std::chrono::seconds(300)},
      {"install", [](auto* c, auto* h) { return executeHelperInstall(c, h); }, std::chrono::seconds(2100)},
      {"rollback", [](auto* c, auto* h) { return executeHelperRollback(c, h); }, std::chrono::seconds(2100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each action, because the checks below index its deadlines by call order: no
    // caller deadline, an early one, a late one.
    FakeHelper helper{base::Result<ActionResponse>(response("succeeded"))};
    // A caller without a deadline: the action's bound, counted from the call.
    const base::Context background = base::Context::Background();
    // The exact moment of the call is unknown, so it is bracketed by two clock readings.
    const auto before = std::chrono::steady_clock::now();
    c.run(&background, &helper);
    const auto after = std::chrono::steady_clock::now();
    // A caller with an earlier deadline keeps it; one with a later deadline gets the bound.
    const base::Context soon = base::WithTimeout(background, std::chrono::seconds(5));
    c.run(&soon, &helper);
    // One hour beyond the bound. For prepare that is 3900 seconds, against the 300 the helper
    // should see.
    const base::Context late = base::WithTimeout(background, c.bound + std::chrono::hours(1));
    const auto late_before = std::chrono::steady_clock::now();
    c.run(&late, &helper);
    // Guards the indexing below; a skipped call would otherwise read past the end.
    ASSERT_EQ(helper.deadlines.size(), 3u);
    for (const auto& d : helper.deadlines) ASSERT_TRUE(d.has_value());
    // If prepare was called between second 10 and second 11, its deadline must lie between 310 and
    // 311.
    EXPECT_GE(*helper.deadlines[0], before + c.bound);
    EXPECT_LE(*helper.deadlines[0], after + c.bound);
    // Equality is exact: five seconds is less than each bound, so the caller's deadline must pass
    // through unchanged.
    EXPECT_EQ(helper.deadlines[1], soon.Deadline());
    EXPECT_GE(*helper.deadlines[2], late_before + c.bound);
    // Together with the line above, this shows that the bound was applied and did not simply give
    // way to the caller's later deadline.
    EXPECT_LT(*helper.deadlines[2], *late.Deadline());
  }
}

// The same mappings with the real client against the test daemon.
TEST(HelperEffectsTest, ThroughTheClient) {
  using namespace std::chrono_literals;
  // Declared first, so it is destroyed last, after the daemon whose socket path lies inside it.
  operationfixture::TempDir dir;
  auto op = operationfixture::PrepareOperation(dir.Join("user"));
  // Shared with the daemon, which lets the test script an answer after the daemon has started.
  auto script = std::make_shared<helperdaemon::ScriptedBehaviour>();
  auto daemon = helperdaemon::Daemon::Start(dir.Join("helper.sock"), script);
  ASSERT_TRUE(daemon.ok());
  // Opening gets its own, longer time limit, so the short ones below measure only the actions.
  base::Context open_ctx = base::WithTimeout(base::Context::Background(), 20s);
  helperdaemon::OpenedClient opened = helperdaemon::OpenHelperClient(open_ctx, (*daemon)->path(), op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  // Borrowed from opened.client, which must stay alive while the actions use it.
  helperwire::helperSession* helper = opened.client.get();

  // A prepare that the helper receives but never answers runs out of time: a pre-mutation
  // failure.
  script->ScriptAction("prepare", {.How = {.Silent = true}});
  // One second is far below the 300 of prepare, so the caller's deadline is the one that ends the
  // exchange.
  base::Context short_ctx = base::WithTimeout(base::Context::Background(), 1s);
  EffectResult timed_out = executeHelperPrepare(&short_ctx, helper, "HELPER_UNAVAILABLE");
  EXPECT_EQ(timed_out.Kind, "PRE_MUTATION_FAILED");
  ASSERT_TRUE(timed_out.Failure.has_value());
  EXPECT_EQ(timed_out.Failure->Code, "HELPER_UNAVAILABLE");
  EXPECT_EQ(timed_out.Failure->Phase, "INSTALL");
  // Shows that the request did reach the daemon, so the failure above comes from the missing
  // answer and not from a failed send.
  EXPECT_TRUE((*daemon)->WaitFor([](const auto& rs) { return rs.size() == 1 && rs[0].Actions.size() == 1; }));

  // The helper answers nothing more: an install that runs out of time cannot tell what happened.
  base::Context ctx = base::WithTimeout(base::Context::Background(), 1s);
  // Uses the same session as the prepare that timed out. The failed exchange gives an unknown
  // outcome here, where prepare gave a pre-mutation failure.
  EffectResult install = executeHelperInstall(&ctx, helper);
  EXPECT_EQ(install.Kind, "MUTATION_OUTCOME_UNKNOWN");
  ASSERT_TRUE(install.Failure.has_value());
  EXPECT_EQ(install.Failure->Code, "HELPER_UNAVAILABLE");
  EXPECT_FALSE(install.Process.has_value());
  EXPECT_FALSE(opened.client->Close());
}

// Sends disk space figures over the real protocol, to show that they survive the trip from the
// daemon into the failure.
TEST(HelperEffectsTest, DiskSpaceThroughTheClient) {
  using namespace std::chrono_literals;
  operationfixture::TempDir dir;
  auto op = operationfixture::PrepareOperation(dir.Join("user"));
  auto script = std::make_shared<helperdaemon::ScriptedBehaviour>();
  auto daemon = helperdaemon::Daemon::Start(dir.Join("helper.sock"), script);
  ASSERT_TRUE(daemon.ok());
  // Covers both the opening and the prepare, as neither is meant to run out of time here.
  base::Context ctx = base::WithTimeout(base::Context::Background(), 20s);
  helperdaemon::OpenedClient opened = helperdaemon::OpenHelperClient(ctx, (*daemon)->path(), op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  script->ScriptAction("prepare", {.Status = "failed", .FailureCode = "INSUFFICIENT_DISK_SPACE",
                                   .DiskSpace = protocol::DiskSpaceOutcome{"cache", 4096, 1}});
  EffectResult got = executeHelperPrepare(&ctx, opened.client.get(), "HELPER_UNAVAILABLE");
  EXPECT_EQ(got.Kind, "PRE_MUTATION_FAILED");
  ASSERT_TRUE(got.Failure.has_value());
  EXPECT_EQ(got.Failure->Code, "INSUFFICIENT_DISK_SPACE");
  // The figures differ from those in kDisk and must come back exactly as scripted.
  EXPECT_EQ(got.Failure->DiskSpace, (protocol::DiskSpaceOutcome{"cache", 4096, 1}));
  EXPECT_FALSE(opened.client->Close());
}

}  // namespace
}  // namespace helpereffects
