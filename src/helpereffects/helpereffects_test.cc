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
  explicit FakeHelper(base::Result<ActionResponse> outcome) : outcome_(std::move(outcome)) {}
  base::Error Close() override { return base::Error(); }
  base::Result<ActionResponse> Finalize(const base::Context&, std::string_view) override { return answer("finalize"); }
  base::Result<ActionResponse> Install(const base::Context&) override { return answer("install"); }
  base::Result<ActionResponse> Prepare(const base::Context&) override { return answer("prepare"); }
  base::Result<ActionResponse> Rollback(const base::Context&) override { return answer("rollback"); }
  std::vector<std::string> calls;

 private:
  base::Result<ActionResponse> answer(std::string verb) {
    calls.push_back(std::move(verb));
    return outcome_;
  }
  base::Result<ActionResponse> outcome_;
};

const base::Error& exchangeFailed() {
  static const base::Error err = base::NewError("exchange failed");
  return err;
}

ActionResponse response(std::string status, std::string code = "",
                        std::optional<protocol::DiskSpaceOutcome> disk = std::nullopt) {
  ActionResponse r;
  r.SchemaVersion = 1;
  r.Status = std::move(status);
  r.FailureCode = std::move(code);
  r.DiskSpace = std::move(disk);
  return r;
}

struct Row {
  std::string name;
  std::optional<ActionResponse> answer;  // none: the exchange failed
  std::string kind;
  std::string code;  // empty: no failure
  std::optional<protocol::DiskSpaceOutcome> disk = std::nullopt;
};

const protocol::DiskSpaceOutcome kDisk{"staging", 5000, 12};

void checkRows(const std::vector<Row>& rows,
               const std::function<EffectResult(const base::Context*, helperwire::helperSession*)>& execute,
               const std::string& verb, const std::string& phase) {
  base::Context ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHelper helper(row.answer ? base::Result<ActionResponse>(*row.answer)
                                 : base::Result<ActionResponse>(exchangeFailed()));
    EffectResult got = execute(&ctx, &helper);
    EXPECT_EQ(helper.calls, std::vector<std::string>{verb});
    EXPECT_EQ(got.Kind, row.kind);
    EXPECT_FALSE(got.Process.has_value());
    if (row.code.empty()) {
      EXPECT_FALSE(got.Failure.has_value());
    } else {
      ASSERT_TRUE(got.Failure.has_value());
      EXPECT_EQ(got.Failure->Code, row.code);
      EXPECT_EQ(got.Failure->Phase, phase);
      EXPECT_EQ(got.Failure->DiskSpace, row.disk);
    }
  }
}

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
  checkRows(
      rows, [](const base::Context* c, helperwire::helperSession* h) { return executeHelperPrepare(c, h, "HELPER_UNAVAILABLE"); },
      "prepare", "INSTALL");
}

TEST(HelperEffectsTest, PrepareUsesTheTransportFailureCodeGiven) {
  base::Context ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  FakeHelper helper{base::Result<ActionResponse>(exchangeFailed())};
  EffectResult got = executeHelperPrepare(&ctx, &helper, "HELPER_AUTHENTICATION_FAILED");
  EXPECT_EQ(got.Kind, "PRE_MUTATION_FAILED");
  ASSERT_TRUE(got.Failure.has_value());
  EXPECT_EQ(got.Failure->Code, "HELPER_AUTHENTICATION_FAILED");
  EXPECT_EQ(got.Failure->Phase, "INSTALL");
}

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

TEST(HelperEffectsTest, MissingContextOrHelperCallsNothing) {
  base::Context ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  FakeHelper helper{base::Result<ActionResponse>(response("succeeded"))};
  struct Case {
    const char* name;
    std::function<EffectResult()> run;
    const char* kind;
    const char* phase;
  };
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
    ASSERT_TRUE(got.Failure.has_value());
    // A missing helper is always HELPER_UNAVAILABLE, whatever transport code was passed.
    EXPECT_EQ(got.Failure->Code, "HELPER_UNAVAILABLE");
    EXPECT_EQ(got.Failure->Phase, c.phase);
    EXPECT_FALSE(got.Failure->DiskSpace.has_value());
    EXPECT_FALSE(got.Process.has_value());
  }
  EXPECT_TRUE(helper.calls.empty());
}

// The same mappings with the real client against the test daemon.
TEST(HelperEffectsTest, ThroughTheClient) {
  using namespace std::chrono_literals;
  operationfixture::TempDir dir;
  auto op = operationfixture::PrepareOperation(dir.Join("user"));
  auto script = std::make_shared<helperdaemon::ScriptedBehaviour>();
  auto daemon = helperdaemon::Daemon::Start(dir.Join("helper.sock"), script);
  ASSERT_TRUE(daemon.ok());
  base::Context open_ctx = base::WithTimeout(base::Context::Background(), 20s);
  helperdaemon::OpenedClient opened = helperdaemon::OpenHelperClient(open_ctx, (*daemon)->path(), op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  helperwire::helperSession* helper = opened.client.get();

  // A prepare that runs out of time is a pre-mutation failure.
  script->ScriptAction("prepare", {.How = {.Silent = true}});
  base::Context short_ctx = base::WithTimeout(base::Context::Background(), 100ms);
  EffectResult timed_out = executeHelperPrepare(&short_ctx, helper, "HELPER_UNAVAILABLE");
  EXPECT_EQ(timed_out.Kind, "PRE_MUTATION_FAILED");
  ASSERT_TRUE(timed_out.Failure.has_value());
  EXPECT_EQ(timed_out.Failure->Code, "HELPER_UNAVAILABLE");
  EXPECT_EQ(timed_out.Failure->Phase, "INSTALL");

  // The helper answers nothing more: an install that runs out of time cannot tell what happened.
  base::Context ctx = base::WithTimeout(base::Context::Background(), 300ms);
  EffectResult install = executeHelperInstall(&ctx, helper);
  EXPECT_EQ(install.Kind, "MUTATION_OUTCOME_UNKNOWN");
  ASSERT_TRUE(install.Failure.has_value());
  EXPECT_EQ(install.Failure->Code, "HELPER_UNAVAILABLE");
  EXPECT_FALSE(install.Process.has_value());
  EXPECT_FALSE(opened.client->Close());
}

TEST(HelperEffectsTest, DiskSpaceThroughTheClient) {
  using namespace std::chrono_literals;
  operationfixture::TempDir dir;
  auto op = operationfixture::PrepareOperation(dir.Join("user"));
  auto script = std::make_shared<helperdaemon::ScriptedBehaviour>();
  auto daemon = helperdaemon::Daemon::Start(dir.Join("helper.sock"), script);
  ASSERT_TRUE(daemon.ok());
  base::Context ctx = base::WithTimeout(base::Context::Background(), 20s);
  helperdaemon::OpenedClient opened = helperdaemon::OpenHelperClient(ctx, (*daemon)->path(), op);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  script->ScriptAction("prepare", {.Status = "failed", .FailureCode = "INSUFFICIENT_DISK_SPACE",
                                   .DiskSpace = protocol::DiskSpaceOutcome{"cache", 4096, 1}});
  EffectResult got = executeHelperPrepare(&ctx, opened.client.get(), "HELPER_UNAVAILABLE");
  EXPECT_EQ(got.Kind, "PRE_MUTATION_FAILED");
  ASSERT_TRUE(got.Failure.has_value());
  EXPECT_EQ(got.Failure->Code, "INSUFFICIENT_DISK_SPACE");
  EXPECT_EQ(got.Failure->DiskSpace, (protocol::DiskSpaceOutcome{"cache", 4096, 1}));
  EXPECT_FALSE(opened.client->Close());
}

}  // namespace
}  // namespace helpereffects
