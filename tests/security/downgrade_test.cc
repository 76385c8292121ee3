// No signed release moves the installation backwards: an unprivileged user with two genuinely
// signed releases asks the daemon to put the older one in place.
#include <gtest/gtest.h>

#include "installhelperfixture/installhelperfixture.h"
#include "process_runner.h"
#include "security_fixture.h"

namespace security {
namespace {

using installhelperfixture::AnswerStatuses;

// Each case installs one release, starts a daemon on it and lets a user open a session with a pair
// of releases that must not be authorized. The session has to be rejected at opening, with the
// applications tree as it was. A second user then updates through the same daemon, which shows
// that the refusal did not stop it serving.
class DowngradeTest : public DaemonInstance {};

TEST_F(DowngradeTest, OnlyANewerReleaseAndTheInstalledOneAsRollbackAreAuthorized) {
  struct Case {
    std::string name;
    std::string installed, target, rollback;
  };
  // The first three rows ask for a target that is not newer than the installed release. The last
  // two ask for a newer one, so only the rollback is out of place: 1.0.0 or 1.2.0 where 1.1.0 is
  // installed.
  const std::vector<Case> cases = {
      {"a downgrade (1.2.0 installed, 1.0.0 asked for)", "1.2.0", "1.0.0", "0.9.0"},
      {"both releases older than the installed one", "1.2.0", "1.1.0", "1.0.0"},
      {"the installed release asked for again", "1.2.0", "1.2.0", "1.1.0"},
      {"a rollback to a release older than the installed one", "1.1.0", "1.2.0", "1.0.0"},
      {"a rollback to a release newer than the installed one", "1.1.0", "1.3.0", "1.2.0"},
  };
  const std::string rootOnly = dir_.Join("root-only");
  operationfixture::WriteFile(rootOnly, "root's own", 0600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended with its newer release in place, so the bundle goes before this
    // case's release is installed.
    ASSERT_EQ(e2e::RunProcess("/bin/rm", {"-rf", InstalledPath()}).exitCode, 0);
    Install(c.installed);
    ASSERT_EQ(InstalledVersion(), c.installed);
    const Tree before = Snapshot(apps_);
    auto daemon = Start();
    auto op = Operation(user_, c.target, c.rollback);
    auto lines = Client(op, {"prepare", "install", "finalize:cleanup"}, user_);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].value("open", ""), "rejected");
    EXPECT_EQ(lines[0].value("stage", ""), "releaseAuthorization") << lines[0].dump();
    // The rejection is the only answer: none of the three requested actions got a line of its own.
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Snapshot(apps_) == before);
    EXPECT_EQ(InstalledVersion(), c.installed);
    EXPECT_EQ(ReadFile(rootOnly), "root's own");

    // Another user's genuine update is served right after.
    const std::string next = c.installed == "1.2.0" ? "1.3.0" : "1.2.0";
    auto good = Operation(other_, next, c.installed);
    EXPECT_EQ(AnswerStatuses(Client(good, {"prepare", "install", "finalize:cleanup"}, other_)),
              (std::vector<std::string>{"open ready", "prepare succeeded", "install succeeded",
                                        "finalize:cleanup succeeded"}));
    EXPECT_EQ(InstalledVersion(), next);
    EXPECT_EQ(daemon->Stop(), 0);
  }
}

}  // namespace
}  // namespace security
