// The provider program run as the application runs it, as an ordinary user: the product build for
// its command line, and the test build (the same program with its registry and helper socket in
// the build tree) for the registry and the probe. The registry is set up and approved through the
// administrator's command, as root.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "helperdaemon/daemon.h"
#include "probeanswers/probeanswers.h"
#include "process_runner.h"
#include "tempdir/tempdir.h"

namespace {

const std::string kProduct = BRENVIK_BINARY;
const std::string kTestBuild = BRENVIK_TEST_BINARY;
const std::string kAdmin = SERVICE_ADMIN_BINARY;
const std::string kRegistry = TEST_SERVICE_REGISTRY;
const std::string kSocket = TEST_HELPER_SOCKET;
const std::string kProviderBundle = TEST_PROVIDER_BUNDLE;
// The name passed to the commands, and also the file name of the property list in the provider
// bundle and of the approval record in the registry.
const std::string kService = std::string(builddescription::settings::kHelperDaemonLabel) + ".plist";

// The first of 1000 ids from the given one that has no account. It returns 0 when all are taken;
// that is root's id, so callers must check for it before running anything as that user.
uid_t unusedUser(uid_t from) {
  for (uid_t uid = from; uid < from + 1000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

// Runs the program with user and group set to the same number and without the supplementary
// groups, which would otherwise carry over from root. The "--" ends setpriv's own options, so
// words such as --describe-build reach the program. Changing the ids needs root, hence the skip in
// SetUp.
e2e::ProcessOutcome runAs(uid_t uid, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--clear-groups", "--", program};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::RunProcess("/usr/bin/setpriv", all);
}

// The whole expected output, closing newline included. Nothing is escaped, so both values must be
// plain words.
std::string line(const std::string& command, const std::string& status) {
  return R"({"command":")" + command + R"(","status":")" + status + "\"}\n";
}

// The tests share one registry path and one socket path fixed at build time, so they must not run
// at the same time. Each starts and ends with neither present.
class BrenvikE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the users are chosen and before anything is removed.
    if (::geteuid() != 0) GTEST_SKIP() << "runs the provider as other users against a root-owned registry; needs root";
    user_ = unusedUser(64200);
    // The search starts just above the first user, so the two ids always differ.
    other_ = unusedUser(user_ + 1);
    ASSERT_NE(user_, 0u);
    ASSERT_NE(other_, 0u);
    // Clears what an interrupted run may have left behind, since the first status test depends on
    // there being no registry.
    tempdir::RemoveTree(kRegistry);
    ::unlink(kSocket.c_str());
  }
  void TearDown() override {
    tempdir::RemoveTree(kRegistry);
    ::unlink(kSocket.c_str());
  }

  // The test build as `uid`; nothing may ever appear on standard error.
  e2e::ProcessOutcome provider(uid_t uid, const std::vector<std::string>& args) {
    e2e::ProcessOutcome out = runAs(uid, kTestBuild, args);
    EXPECT_EQ(out.err, "");
    return out;
  }
  // Compares the whole of standard output and the exit code. The checks are not fatal, so a test
  // goes on through its later steps and the trace names the arguments and user of each mismatch.
  void expect(uid_t uid, const std::vector<std::string>& args, int code, const std::string& out) {
    SCOPED_TRACE(testing::PrintToString(args) + " as " + std::to_string(uid));
    const e2e::ProcessOutcome got = provider(uid, args);
    EXPECT_EQ(got.exitCode, code);
    EXPECT_EQ(got.out, out);
  }
  // Runs with the test's own identity, which is root once SetUp has passed.
  e2e::ProcessOutcome admin(const std::vector<std::string>& args) { return e2e::RunProcess(kAdmin, args); }

  uid_t user_ = 0;
  uid_t other_ = 0;
};

TEST_F(BrenvikE2ETest, ProductCommandLine) {
  const e2e::ProcessOutcome described = runAs(user_, kProduct, {"--describe-build"});
  EXPECT_EQ(described.exitCode, 0);
  EXPECT_EQ(described.err, "");
  // Position 0 makes this a prefix check: the leading fields and their order are fixed, while
  // later ones may vary with the build.
  EXPECT_EQ(described.out.find(R"({"schemaVersion":1,"component":"brenvik","protocolVersion":1,"platform":"macos",)"),
            0u);
  EXPECT_NE(described.out.find(R"("helperSocketPath":")" + std::string(builddescription::settings::kHelperSocketPath)),
            std::string::npos);
  ASSERT_FALSE(described.out.empty());
  EXPECT_EQ(described.out.back(), '\n');

  // The odd names are tried with status, a command that is otherwise accepted, so it is the name
  // that gets refused; the last entry does the reverse, an unknown command with a plain name. The
  // long name has 123 + 6 = 129 characters.
  const std::vector<std::string> refused[] = {
      {},
      {"--describe-build", "x.plist"},
      {"status"},
      {"status", "a", "b"},
      {"Status", "x.plist"},
      {"status", "Helper.plist"},
      {"status", "-x.plist"},
      {"status", "x-.plist"},
      {"status", "a..b.plist"},
      {"status", std::string(123, 'a') + ".plist"},
      {"unregister", "x.plist"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    const e2e::ProcessOutcome out = runAs(user_, kProduct, args);
    // A refused command line is silent on both streams, unlike the 65 of the registry tests, where
    // the provider still prints its status line.
    EXPECT_EQ(out.exitCode, 64);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
  }
}

// One registry is taken through its states in sequence, so each step relies on those before it. A
// status query exits 0 whatever it finds; register exits 0 only when the outcome is
// requiresApproval or enabled, and 65 otherwise.
TEST_F(BrenvikE2ETest, StatusThroughTheRegistry) {
  // No registry yet: the service management is unavailable.
  expect(user_, {"status", kService}, 0, line("status", "unavailable"));
  expect(user_, {"register", kService}, 65, line("register", "unavailable"));
  // A name the provider bundle does not carry.
  expect(user_, {"status", "other.plist"}, 0, line("status", "notFound"));

  const e2e::ProcessOutcome created = admin({"service", "init"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  expect(user_, {"status", kService}, 0, line("status", "notRegistered"));
  expect(user_, {"openSettings", kService}, 0, line("openSettings", "notRegistered"));
  expect(user_, {"register", "other.plist"}, 65, line("register", "notFound"));

  expect(user_, {"register", kService}, 0, line("register", "requiresApproval"));
  expect(user_, {"status", kService}, 0, line("status", "requiresApproval"));
  // A request belongs to the user who made it, whereas the approval further down holds for both
  // users.
  expect(other_, {"status", kService}, 0, line("status", "notRegistered"));

  // Only root administers the registry.
  const e2e::ProcessOutcome notRoot = runAs(user_, kAdmin, {"service", "approve", kService});
  EXPECT_EQ(notRoot.exitCode, 65);
  // The refused approval must also have left the state as it was.
  expect(user_, {"status", kService}, 0, line("status", "requiresApproval"));

  // What is approved is the installed bundle's own property list, and the command says so.
  const e2e::ProcessOutcome approved = admin({"service", "approve", kService});
  ASSERT_EQ(approved.exitCode, 0) << approved.err;
  // Read in binary so that the digest is taken over the exact bytes of the installed file.
  std::ifstream installed(kProviderBundle + "/Contents/Library/LaunchDaemons/" + kService, std::ios::binary);
  const std::string list((std::istreambuf_iterator<char>(installed)), std::istreambuf_iterator<char>());
  // A file that could not be opened also reads as empty, and would otherwise show up only as a
  // puzzling digest mismatch.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(approved.out, "approved " + kService + R"( {"label":")" +
                              std::string(builddescription::settings::kHelperDaemonLabel) + R"(","plistDigest":")" +
                              base::Sha256Hex(list) + "\"}\n");
  expect(user_, {"status", kService}, 0, line("status", "enabled"));
  expect(other_, {"status", kService}, 0, line("status", "enabled"));
  // This user never asked before, yet gets enabled at once because the approval already exists.
  expect(other_, {"register", kService}, 0, line("register", "enabled"));

  const e2e::ProcessOutcome revoked = admin({"service", "revoke", kService});
  ASSERT_EQ(revoked.exitCode, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked " + kService + "\n");
  // Revoking takes the user's earlier request out of effect too: the status falls back to
  // notRegistered, not to requiresApproval.
  expect(user_, {"status", kService}, 0, line("status", "notRegistered"));

  // Registered by root: approved at once.
  expect(0, {"register", kService}, 0, line("register", "enabled"));
  expect(user_, {"status", kService}, 0, line("status", "enabled"));
}

// Each case first brings a fresh registry to the enabled state, so the changed answer can only
// come from the single alteration made after it.
TEST_F(BrenvikE2ETest, TamperedRegistryIsNotEnabled) {
  const struct {
    const char* name;
    std::function<void()> tamper;
    const char* status;
  } cases[] = {
      {"approved area world-writable",
       [] { ASSERT_EQ(::chmod((kRegistry + "/approved").c_str(), 0777), 0); }, "unavailable"},
      {"registry owned by a user", [this] { ASSERT_EQ(::chown(kRegistry.c_str(), user_, user_), 0); }, "unavailable"},
      {"approval a symbolic link",
       [] {
         // The record is moved aside and linked back under its old name, so its content is still
         // reachable and only the kind of file differs.
         const std::string record = kRegistry + "/approved/" + kService;
         ASSERT_EQ(::rename(record.c_str(), (kRegistry + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((kRegistry + "/moved").c_str(), record.c_str()), 0);
       },
       "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempdir::RemoveTree(kRegistry);
    ASSERT_EQ(admin({"service", "init"}).exitCode, 0);
    expect(0, {"register", kService}, 0, line("register", "enabled"));
    c.tamper();
    expect(user_, {"status", kService}, 0, line("status", c.status));
    // Registering must fail as well, and not put the registry right or ask for a new approval.
    expect(user_, {"register", kService}, 65, line("register", c.status));
  }
}

TEST_F(BrenvikE2ETest, AnotherUsersRequestNeitherCountsNorBlocks) {
  ASSERT_EQ(admin({"service", "init"}).exitCode, 0);
  // Another user's entries, even under names of this user's, are not this user's registration and
  // do not keep this user from registering.
  const std::string prefix = kRegistry + "/requests/" + std::to_string(user_) + "." + kService;
  // The files carry user_'s number in their names but belong to other_: the bare name, and the
  // name with the lowest and highest suffix of sixteen hex digits. Creating them has to succeed,
  // as the case would otherwise prove nothing.
  for (const std::string& squat : {prefix, prefix + ".0000000000000000", prefix + ".ffffffffffffffff"}) {
    const e2e::ProcessOutcome made = runAs(other_, "/usr/bin/touch", {squat});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  expect(user_, {"status", kService}, 0, line("status", "notRegistered"));
  expect(user_, {"register", kService}, 0, line("register", "requiresApproval"));
  // Owning those files does not register other_ either, since they are named for somebody else.
  expect(other_, {"status", kService}, 0, line("status", "notRegistered"));
}

// The service is never registered here, so the printed status stays notRegistered throughout and
// only the exit code tells whether the probe succeeded.
TEST_F(BrenvikE2ETest, Probe) {
  ASSERT_EQ(admin({"service", "init"}).exitCode, 0);
  // Nothing listens on the helper socket.
  expect(user_, {"probe", kService}, 65, line("probe", "notRegistered"));

  // Each function may change the helper's answer before it is sent; the first leaves it untouched
  // and is the one case that must succeed.
  const struct {
    const char* name;
    probeanswers::answerFunc answer;
    int code;
  } cases[] = {
      {"answered", [](const std::string&, helperdaemon::ProbeAnswer&) {}, 0},
      {"first byte 0x01", [](const std::string& nonce, helperdaemon::ProbeAnswer& a) { a.Bytes = "\x01" + nonce; }, 65},
      {"another nonce",
       [](const std::string& nonce, helperdaemon::ProbeAnswer& a) {
         a.Bytes = "\x02" + nonce;
         // Flipping the top bit of the nonce's first byte changes it whatever its random value,
         // for example 0x3c to 0xbc, while the length and the leading byte stay right.
         a.Bytes[1] = static_cast<char>(a.Bytes[1] ^ 0x80);
       },
       65},
      {"short answer",
       [](const std::string& nonce, helperdaemon::ProbeAnswer& a) {
         // The full answer is 1 + 32 = 33 bytes, so cutting it to 32 loses just the last byte of
         // the nonce.
         a.Bytes = ("\x02" + nonce).substr(0, 32);
         a.How.CloseAfter = true;
       },
       65},
      // Never answers and keeps the connection: the provider's own 3-second bound ends the probe.
      {"silence", [](const std::string&, helperdaemon::ProbeAnswer& a) { a.How.Silent = true; }, 65},
  };
  // Every case gets a new daemon on the same path, so its connection list holds that case's probe
  // alone. The old one is stopped and its socket removed before the next starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = helperdaemon::Daemon::Start(kSocket, std::make_shared<probeanswers::ProbeAnswers>(c.answer));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
    // The daemon creates the socket as root, and connecting to it needs write permission, which
    // the ordinary user gets here.
    ASSERT_EQ(::chmod(kSocket.c_str(), 0666), 0);
    expect(user_, {"probe", kService}, c.code, line("probe", "notRegistered"));
    // The provider's probe reached the helper whole in every case.
    const std::vector<helperdaemon::ConnectionRecord> seen = (*daemon)->Connections();
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ProbeNonce.size(), 32u);
    (*daemon)->Stop();
    ::unlink(kSocket.c_str());
  }
}

}  // namespace
