// Only the installed coordinator, run as installed, holds an install session. An unprivileged user
// tries with a copy of it, with an interpreter that connects and then executes the installed
// coordinator or hands it the connection, under a tracer, and with libraries preloaded or loaded
// as auditors; the installed application stays as it was, and the genuine coordinator is served.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installhelperfixture/installhelperfixture.h"
#include "process_runner.h"
#include "security_fixture.h"

#include "base/sanitizer.h"

namespace security {
namespace {

using installhelperfixture::AnswerStatuses;

const std::vector<std::string> fullUpdate = {"prepare", "install", "finalize:cleanup"};
const std::vector<std::string> served = {"open ready", "prepare succeeded", "install succeeded",
                                         "finalize:cleanup succeeded"};

// Connects to the socket, then executes the coordinator with the connection (argv: coordinator,
// socket, "client", then the coordinator's client arguments).
constexpr const char* connectThenExec = R"(
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[2])
os.set_inheritable(s.fileno(), True)
os.execv(sys.argv[1], [sys.argv[1], "client", "--socket-fd", str(s.fileno())] + sys.argv[4:])
)";
// Connects, then hands the connection to a child running the program and waits for it.
constexpr const char* connectThenHandOver = R"(
import os, socket, subprocess, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[2])
fd = s.fileno()
r = subprocess.run([sys.argv[1], "client", "--socket-fd", str(fd)] + sys.argv[4:], pass_fds=[fd])
sys.exit(r.returncode)
)";

class PeerIdentityTest : public DaemonInstance {
 protected:
  void SetUp() override {
    DaemonInstance::SetUp();
    if (IsSkipped()) return;
    markers_ = dir_.Join("markers");
    ASSERT_EQ(::mkdir(markers_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(markers_.c_str(), 0777), 0);
    library_ = dir_.Join("peer-library.so");
    operationfixture::WriteFile(library_, ReadFile(PEER_LIBRARY), 0755);
  }

  // The product at 1.1.0, as installed, with nothing else changed.
  void Reinstall() {
    ASSERT_EQ(e2e::RunProcess("/bin/rm", {"-rf", InstalledPath()}).exitCode, 0);
    Install("1.1.0");
  }

  // A copy of the installed coordinator in the user's own directory, the user's.
  std::string UserCopy(const operationfixture::PreparedOperation& op) {
    const std::string copy = op.userDataPath + "/ravelon";
    operationfixture::WriteFile(copy, ReadFile(InstalledCoordinator()), 0755);
    EXPECT_EQ(::chown(copy.c_str(), user_, user_), 0);
    return copy;
  }

  std::string markers_, library_;
};

TEST_F(PeerIdentityTest, TheInstalledCoordinatorHoldsASessionAndTheInstallLeavesItSetgid) {
  Install("1.1.0");
  auto daemon = Start();
  auto op = Operation(user_, "1.2.0", "1.1.0");
  EXPECT_EQ(AnswerStatuses(Client(op, fullUpdate, user_)), served);
  EXPECT_EQ(InstalledVersion(), "1.2.0");
  // The new release's coordinator is root's and setgid to the group, as the daemon installs it.
  struct stat st {};
  ASSERT_EQ(::lstat(InstalledCoordinator().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, group_->gid());
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  // And it holds the next session in turn.
  auto next = Operation(other_, "1.3.0", "1.2.0");
  EXPECT_EQ(AnswerStatuses(Client(next, fullUpdate, other_)), served);
  EXPECT_EQ(InstalledVersion(), "1.3.0");
}

TEST_F(PeerIdentityTest, AnyOtherPeerIsRefusedAndChangesNothing) {
  const std::string python = "/usr/bin/python3";
  const std::string strace = "/usr/bin/strace";
  ASSERT_EQ(::access(python.c_str(), X_OK), 0) << "needs " << python;
  ASSERT_EQ(::access(strace.c_str(), X_OK), 0) << "needs " << strace << " (scripts/install-deps)";
  struct Case {
    std::string name;
    std::function<std::vector<nlohmann::json>(const operationfixture::PreparedOperation&)> attack;
  };
  const std::vector<Case> cases = {
      {"a copy of the coordinator", [&](const auto& op) { return Client(op, fullUpdate, user_, {}, UserCopy(op)); }},
      {"the installed coordinator under the user's tracer",
       [&](const auto& op) { return Client(op, fullUpdate, user_, {strace, "-f", "-qq", "-o", "/dev/null"}); }},
      {"an interpreter that connects, then executes the installed coordinator",
       [&](const auto& op) {
         return Client(op, fullUpdate, user_, {python, "-c", connectThenExec, InstalledCoordinator()}, socket_);
       }},
      {"an interpreter that connects and hands the connection to the installed coordinator",
       [&](const auto& op) {
         return Client(op, fullUpdate, user_, {python, "-c", connectThenHandOver, InstalledCoordinator()}, socket_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reinstall();
    const Tree before = Snapshot(apps_);
    auto daemon = Start();
    auto op = Operation(user_, "1.2.0", "1.1.0");
    std::vector<nlohmann::json> lines = c.attack(op);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].value("open", ""), "rejected") << lines[0].dump();
    EXPECT_EQ(lines[0].value("stage", ""), "peerAuthentication") << lines[0].dump();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Snapshot(apps_) == before);
    EXPECT_EQ(InstalledVersion(), "1.1.0");
    // The genuine coordinator is served right after.
    EXPECT_EQ(AnswerStatuses(Client(Operation(other_, "1.2.0", "1.1.0"), fullUpdate, other_)), served);
    EXPECT_EQ(daemon->Stop(), 0);
  }
}

// A library the user asks the dynamic loader to run, preloaded or as an auditor, never runs in the
// coordinator that holds the session (secure execution ignores it): the session is the genuine
// coordinator's own. The same library does run in a copy, which is refused.
TEST_F(PeerIdentityTest, PreloadedAndAuditLibrariesNeverRunInTheSessionsHolder) {
  if (base::kSanitizerBuild) {
    // The sanitizer runtime must come first among the loaded libraries, which a preloaded one
    // upsets; the default build runs this attack.
    GTEST_SKIP() << "a sanitizer build cannot take a preloaded library";
  }
  for (const std::string variable : {"LD_PRELOAD", "LD_AUDIT"}) {
    SCOPED_TRACE(variable);
    Reinstall();
    auto daemon = Start();
    const std::string marker = markers_ + "/" + variable;
    const std::vector<std::string> env = {"/usr/bin/env", variable + "=" + library_, "PEER_LIBRARY_MARKER=" + marker};

    auto copied = Operation(user_, "1.2.0", "1.1.0");
    std::vector<nlohmann::json> lines = Client(copied, fullUpdate, user_, env, UserCopy(copied));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].value("stage", ""), "peerAuthentication") << lines[0].dump();
    EXPECT_FALSE(ReadFile(marker).empty()) << "the library did not run even in a plain copy";
    ASSERT_EQ(::unlink(marker.c_str()), 0);

    auto genuine = Operation(user_, "1.2.0", "1.1.0");
    EXPECT_EQ(AnswerStatuses(Client(genuine, fullUpdate, user_, env)), served);
    EXPECT_EQ(InstalledVersion(), "1.2.0");
    struct stat st {};
    EXPECT_NE(::stat(marker.c_str(), &st), 0) << "the library ran in the coordinator: " << ReadFile(marker);
    EXPECT_EQ(daemon->Stop(), 0);
  }
}

// Without the coordinator group nothing is installed, and the refusal says why.
TEST_F(PeerIdentityTest, WithoutTheCoordinatorGroupNothingIsInstalled) {
  Install("1.1.0");
  const Tree before = Snapshot(apps_);
  auto daemon = Start({"--coordinator-group", "fenra-no-such-group"});
  std::vector<nlohmann::json> lines = Client(Operation(user_, "1.2.0", "1.1.0"), fullUpdate, user_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].value("stage", ""), "peerAuthentication");
  EXPECT_NE(lines[0].value("detail", "").find("fenra-no-such-group\" does not exist"), std::string::npos)
      << lines[0].dump();
  EXPECT_TRUE(Snapshot(apps_) == before);
}

}  // namespace
}  // namespace security
