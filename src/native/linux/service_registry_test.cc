/*
 * Checks the service registry against a real directory tree, with real owners, modes and
 * processes. A fixture builds a provider bundle and an empty registry as root; the tests then act
 * as root in this process, or as an ordinary user in a forked child that passes one number back
 * through a pipe. Most of them walk a service from request to approval to revocation and read the
 * status at each step, while others alter the files in between. The last test needs neither root
 * nor the fixture and covers the C error record.
 */
#include "native/linux/service_registry.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fd.h"
#include "builddescription/build_settings.h"
#include "native/fenra_native.h"
#include "tempdir/tempdir.h"

namespace serviceregistry {
namespace {

// The JSON records written by hand in the tests below spell this label out, so the two must change
// together.
constexpr const char* kLabel = "com.example.helper";

// Only the label and the socket vary. Changing the socket alone gives a list for the same service
// with other bytes, and so another digest, which is how the tests make a list differ from the
// approved one.
std::string daemonPlist(const std::string& label, const std::string& socket = "/var/run/x.sock") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Label</key><string>)" +
         label + R"(</string>
<key>ProgramArguments</key><array><string>fenra-install-helper</string><string>--socket</string><string>)" +
         socket + R"(</string></array>
</dict></plist>
)";
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper; the
// calling test is marked as failed but runs on.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Tries 1000 ids from the given one, so 64100 covers 64100 to 65099. The result 0 means none was
// free; it cannot be mistaken for a find, since callers start far above root's id.
uid_t unusedUser(uid_t from) {
  for (uid_t uid = from; uid < from + 1000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

// Runs fn in a child process with the given user and group ids and hands back its long result.
long runAs(uid_t uid, const std::function<long()>& fn) {
  // The result travels through this pipe, because nothing the child changes in memory reaches the
  // parent. The negative codes mark failures of the helper itself: -100 for no pipe, -101 for a
  // child that could not change its ids, -103 for a result that did not arrive whole.
  int fds[2];
  if (::pipe(fds) != 0) return -100;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    long result = -101;
    // The user id goes last: once it is given up, the process may no longer change its groups.
    // Real, effective and saved ids are all set, so fn has no way back to root.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      // A failed gtest assertion inside fn would be lost with the child, so the callers let fn
      // return a code and check it in the parent.
      result = fn();
    }
    (void)!::write(fds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  long result = -102;
  // The parent has closed its own write end by now. If the child dies before writing, the read
  // therefore sees end of file and does not wait for ever.
  if (::read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result = -103;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

// Folds success into 0, so that a result fits the single long that runAs can carry and a test can
// compare it directly.
long failureCode(const std::optional<Failure>& f) { return f ? f->code : 0; }

// A provider bundle with one launch-daemon property list "x.plist", a registry beside it, and two
// ordinary users.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on being root.
    if (::geteuid() != 0) GTEST_SKIP() << "the registry is owned by root; needs root";
    // The ordinary users must be able to pass through this directory to reach the bundle and the
    // registry.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string contents = dir_.Join("Provider.app/Contents");
    ASSERT_EQ(::mkdir(dir_.Join("Provider.app").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(contents.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((contents + "/MacOS").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((contents + "/Library").c_str(), 0755), 0);
    daemons_ = contents + "/Library/LaunchDaemons";
    ASSERT_EQ(::mkdir(daemons_.c_str(), 0755), 0);
    writeFile(daemons_ + "/x.plist", daemonPlist(kLabel));
    registry_ = dir_.Join("registry");
    ASSERT_EQ(failureCode(Create(registry_)), 0);
    user_ = unusedUser(64100);
    // The search starts one above user_, so the two users differ: with user_ at 64100, it begins
    // at 64101.
    other_ = unusedUser(user_ + 1);
    ASSERT_NE(user_, 0u);
    ASSERT_NE(other_, 0u);
  }

  // No file is created at this executable path. The bundle is worked out from the path alone,
  // which is enough for the look-ups to succeed.
  Caller caller(uid_t uid) const { return Caller{registry_, dir_.Join("Provider.app/Contents/MacOS/brenvik"), uid}; }
  std::string provider() const { return dir_.Join("Provider.app"); }
  // Plays the administrator: it names the installed bundle itself and takes no Caller, so nothing
  // about the requesting user enters into it.
  std::optional<Failure> approve(ServiceDefinition* approved = nullptr) const {
    return Approve(registry_, provider(), "x.plist", approved);
  }
  long statusAs(uid_t uid, const std::string& name = "x.plist") const {
    const Caller c = caller(uid);
    // The test already runs as root, so root's calls need no child. For other users the id in the
    // Caller and the id of the process are kept the same.
    return uid == 0 ? Status(c, name) : runAs(uid, [&] { return Status(c, name); });
  }
  long registerAs(uid_t uid, const std::string& name = "x.plist") const {
    const Caller c = caller(uid);
    // Gives 0 on success, a registry error code on failure, or one of the negative codes of runAs
    // if the child could not do its work.
    return uid == 0 ? failureCode(Register(c, name)) : runAs(uid, [&] { return failureCode(Register(c, name)); });
  }
  long unregisterAs(uid_t uid, const std::string& name = "x.plist") const {
    const Caller c = caller(uid);
    return uid == 0 ? failureCode(Unregister(c, name)) : runAs(uid, [&] { return failureCode(Unregister(c, name)); });
  }
  std::string requests() const { return registry_ + "/requests"; }
  std::string approved() const { return registry_ + "/approved"; }

  tempdir::TempDir dir_;
  std::string daemons_;
  std::string registry_;
  uid_t user_ = 0;
  uid_t other_ = 0;
};

TEST_F(RegistryTest, CreateGivesOwnerAndModes) {
  const struct {
    std::string path;
    // The requests directory is open to everyone but has the sticky bit, so users can add entries
    // without being able to remove those of others. The other two can be written by root alone.
    mode_t mode;
  } dirs[] = {{registry_, 0755}, {requests(), 01777}, {approved(), 0755}};
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.path);
    struct stat st {};
    ASSERT_EQ(::lstat(d.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask 07777 keeps the sticky bit in the comparison; 0777 would drop it, and 01777 could
    // not match.
    EXPECT_EQ(st.st_mode & 07777, d.mode);
  }
  // Creating again keeps what is there.
  EXPECT_EQ(failureCode(Create(registry_)), 0);
  // A directory with the wrong modes is not taken over.
  ASSERT_EQ(::chmod(approved().c_str(), 0777), 0);
  EXPECT_EQ(failureCode(Create(registry_)), errorUnavailable);
}

TEST_F(RegistryTest, RegisterApproveRevoke) {
  EXPECT_EQ(statusAs(user_), statusNotRegistered);
  EXPECT_EQ(registerAs(user_), 0);
  EXPECT_EQ(statusAs(user_), statusRequiresApproval);
  // The request is the user's own: another user and root still see the service unregistered.
  EXPECT_EQ(statusAs(other_), statusNotRegistered);
  EXPECT_EQ(statusAs(0), statusNotRegistered);

  ServiceDefinition approvedService;
  ASSERT_EQ(failureCode(approve(&approvedService)), 0);
  EXPECT_EQ(approvedService.label, kLabel);
  // The digest covers the exact bytes of the property list, so even a change of white space would
  // make another list.
  EXPECT_EQ(approvedService.plistDigest, base::Sha256Hex(daemonPlist(kLabel)));
  for (uid_t uid : {user_, other_, uid_t{0}}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(statusAs(uid), statusEnabled);
  }
  // Registering an enabled service succeeds and changes nothing.
  EXPECT_EQ(registerAs(other_), 0);
  EXPECT_EQ(statusAs(other_), statusEnabled);
  // An ordinary user cannot take the approval back.
  EXPECT_EQ(unregisterAs(user_), errorNeedsAdministrator);
  EXPECT_EQ(statusAs(user_), statusEnabled);

  ASSERT_EQ(failureCode(Revoke(registry_, "x.plist")), 0);
  // Not registered, rather than waiting for approval: the user's earlier request does not come
  // back into force when the approval goes.
  EXPECT_EQ(statusAs(user_), statusNotRegistered);
  EXPECT_EQ(failureCode(Revoke(registry_, "x.plist")), errorNotRegistered);
}

TEST_F(RegistryTest, ApprovalHoldsOnlyForTheSamePropertyList) {
  ASSERT_EQ(registerAs(0), 0);  // root approves at once
  EXPECT_EQ(statusAs(user_), statusEnabled);
  // The label stays the same and only the socket differs. The approval is bound to the digest, so
  // it no longer applies to anyone, root included.
  writeFile(daemons_ + "/x.plist", daemonPlist(kLabel, "/var/run/other.sock"));
  EXPECT_EQ(statusAs(user_), statusNotRegistered);
  EXPECT_EQ(statusAs(0), statusNotRegistered);
  // A request for the changed list needs a new approval.
  EXPECT_EQ(registerAs(user_), 0);
  EXPECT_EQ(statusAs(user_), statusRequiresApproval);
  ASSERT_EQ(failureCode(approve()), 0);
  EXPECT_EQ(statusAs(user_), statusEnabled);
  // For root, unregistering takes back the approval itself, where an ordinary user gets
  // errorNeedsAdministrator. The second call below finds nothing left to remove.
  EXPECT_EQ(unregisterAs(0), 0);
  EXPECT_EQ(statusAs(user_), statusNotRegistered);
  EXPECT_EQ(unregisterAs(0), errorNotRegistered);
}

TEST_F(RegistryTest, UnregisterWithdrawsTheUsersOwnRequest) {
  ASSERT_EQ(registerAs(user_), 0);
  ASSERT_EQ(registerAs(other_), 0);
  EXPECT_EQ(unregisterAs(user_), 0);
  EXPECT_EQ(statusAs(user_), statusNotRegistered);
  EXPECT_EQ(statusAs(other_), statusRequiresApproval);
  EXPECT_EQ(unregisterAs(user_), errorNotRegistered);
}

TEST_F(RegistryTest, ApprovalIsTheInstalledPropertyListNotWhatRequestsClaim) {
  // The list is installed and valid, but nobody has asked for it, and an approval needs a request
  // to answer.
  EXPECT_EQ(failureCode(approve()), errorNoPendingRequest);
  // The user's own copy of the provider bundle, whose property list starts the helper on a socket
  // of the user's choosing: its request names that list.
  const std::string own = dir_.Join("Own.app");
  // Parents come before children, starting with the empty suffix for the bundle itself, since
  // mkdir makes one level at a time.
  for (const char* sub : {"", "/Contents", "/Contents/MacOS", "/Contents/Library", "/Contents/Library/LaunchDaemons"}) {
    ASSERT_EQ(::mkdir((own + sub).c_str(), 0755), 0);
    ASSERT_EQ(::chown((own + sub).c_str(), user_, user_), 0);
  }
  writeFile(own + "/Contents/Library/LaunchDaemons/x.plist", daemonPlist(kLabel, "/tmp/mine.sock"));
  // Same list name and label as the installed service, but another socket. The request thus
  // carries a digest that the installed list does not have.
  const Caller fromOwn{registry_, own + "/Contents/MacOS/brenvik", user_};
  ASSERT_EQ(runAs(user_, [&] { return failureCode(Register(fromOwn, "x.plist")); }), 0);
  EXPECT_EQ(runAs(user_, [&] { return Status(fromOwn, "x.plist"); }), statusRequiresApproval);

  // Not what the installed bundle defines: nothing is approved, the request stays pending.
  EXPECT_EQ(failureCode(approve()), errorConflictingRequests);
  struct stat st {};
  // lstat must fail here: the refused approval may not leave a record behind, not even a dangling
  // link.
  EXPECT_NE(::lstat((approved() + "/x.plist").c_str(), &st), 0);
  EXPECT_EQ(runAs(user_, [&] { return Status(fromOwn, "x.plist"); }), statusRequiresApproval);

  // A request for the installed list is answered with the installed list itself.
  ASSERT_EQ(registerAs(other_), 0);
  ServiceDefinition got;
  ASSERT_EQ(failureCode(approve(&got)), 0);
  EXPECT_EQ(got.label, kLabel);
  EXPECT_EQ(got.plistDigest, base::Sha256Hex(daemonPlist(kLabel)));
  EXPECT_EQ(statusAs(other_), statusEnabled);
  // This user never asked for the installed list. An approval holds for every user whose bundle
  // has that same list.
  EXPECT_EQ(statusAs(user_), statusEnabled);
  // The user's own list is still not approved, and its request is still pending.
  EXPECT_EQ(runAs(user_, [&] { return Status(fromOwn, "x.plist"); }), statusRequiresApproval);

  // An installed list that is not root's alone is no definition to approve.
  const std::string installed = daemons_ + "/x.plist";
  const struct {
    const char* name;
    std::function<void()> change;
  } unowned[] = {
      {"list owned by a user", [&] { ASSERT_EQ(::chown(installed.c_str(), user_, 0), 0); }},
      {"list writable by others", [&] { ASSERT_EQ(::chmod(installed.c_str(), 0666), 0); }},
      {"directory writable by others", [&] { ASSERT_EQ(::chmod(daemons_.c_str(), 0777), 0); }},
  };
  // Each round spoils one owner or mode, expects the approval to be refused, and then puts
  // everything back, so a case cannot pass because of the one before it.
  for (const auto& c : unowned) {
    SCOPED_TRACE(c.name);
    // The first round removes the approval given above. In later rounds there is only the pending
    // request of the round before, and Revoke reports success for that too.
    ASSERT_EQ(failureCode(Revoke(registry_, "x.plist")), 0);
    ASSERT_EQ(registerAs(other_), 0);
    c.change();
    EXPECT_EQ(failureCode(approve()), errorServiceNotFound);
    // The refusal leaves the request in place, so it can still be approved once the list is root's
    // alone again.
    EXPECT_EQ(statusAs(other_), statusRequiresApproval);
    ASSERT_EQ(::chown(installed.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(installed.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(daemons_.c_str(), 0755), 0);
  }

  // The name becomes part of a path, so an empty name, a leading dot and a slash are refused
  // before any file is looked for.
  for (const char* name : {"", "../x.plist", ".x.plist", "a/b.plist"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureCode(Approve(registry_, provider(), name, nullptr)), errorInvalidName);
    EXPECT_EQ(failureCode(Revoke(registry_, name)), errorInvalidName);
  }
}

// The name of a request entry of `uid` for x.plist, as a user filing one might choose it.
std::string entryName(uid_t uid, char fill) { return std::to_string(uid) + ".x.plist." + std::string(16, fill); }

TEST_F(RegistryTest, AnotherUsersEntriesNeitherBlockNorEnableNorWithdraw) {
  // The other user files entries under names of the first user's, with correct-looking records.
  const std::string record = R"({"label":"com.example.helper","plistDigest":")" +
                             base::Sha256Hex(daemonPlist(kLabel)) + R"(","uid":)" + std::to_string(user_) + "}";
  std::vector<std::string> squats;
  // For user 64100 and 'a' the entry is "64100.x.plist.aaaaaaaaaaaaaaaa". Several fills are used
  // so that the outcome does not hang on one particular suffix.
  for (char fill : {'0', 'a', 'f'}) squats.push_back(requests() + "/" + entryName(user_, fill));
  ASSERT_EQ(runAs(other_,
                  [&] {
                    for (const std::string& path : squats) {
                      // O_EXCL turns an existing entry into an error, so the child is known to
                      // have created, and to own, each file.
                      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                      if (fd < 0) return 1L;
                      const bool ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
                      ::close(fd);
                      if (!ok) return 2L;
                    }
                    return 0L;
                  }),
            0);
  // Name and record both point to the first user, but the files belong to the other one. Ownership
  // decides, so they count as nobody's request.
  EXPECT_EQ(statusAs(user_), statusNotRegistered);
  EXPECT_EQ(unregisterAs(user_), errorNotRegistered);
  // Not a valid request of anyone's, so nothing to approve.
  EXPECT_EQ(failureCode(approve()), errorNoPendingRequest);
  // The user registers all the same, and withdraws only what is theirs.
  EXPECT_EQ(registerAs(user_), 0);
  EXPECT_EQ(statusAs(user_), statusRequiresApproval);
  EXPECT_EQ(registerAs(user_), 0);  // again: the same entry, replaced
  EXPECT_EQ(unregisterAs(user_), 0);
  EXPECT_EQ(statusAs(user_), statusNotRegistered);
  struct stat st {};
  // Withdrawing removed the user's own entry and left these alone, although their names begin with
  // the same user id.
  for (const std::string& path : squats) EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Approving the user's request clears the entries that were no one's request.
  EXPECT_EQ(registerAs(user_), 0);
  ASSERT_EQ(failureCode(approve()), 0);
  EXPECT_EQ(statusAs(user_), statusEnabled);
  for (const std::string& path : squats) EXPECT_NE(::lstat(path.c_str(), &st), 0) << path;
}

// Attacks by an ordinary user on root's approval through the drop box: entries that are links to
// root's files or FIFOs. None is followed, none blocks the approval, none is approved.
TEST_F(RegistryTest, HostileDropBoxEntriesAreNotFollowedNotWaitedOnNotApproved) {
  // Root's files that read as the user's request.
  const std::string record = R"({"label":"com.example.helper","plistDigest":")" +
                             base::Sha256Hex(daemonPlist(kLabel)) + R"(","uid":)" + std::to_string(user_) + "}";
  const std::string rootFile = dir_.Join("root-record");
  const std::string linkable = dir_.Join("root-linkable");  // writable by all, so a user may link it
  writeFile(rootFile, record);
  writeFile(linkable, record);
  ASSERT_EQ(::chmod(linkable.c_str(), 0666), 0);
  // Three ways to put something other than a plain file of one's own into the directory. The
  // symbolic link and the hard link lead to records with the right contents, so only the kind,
  // owner or link count of the entry can rule them out.
  const std::string symlinkEntry = requests() + "/" + entryName(user_, '1');
  const std::string fifoEntry = requests() + "/" + entryName(user_, '2');
  const std::string hardLinkEntry = requests() + "/" + entryName(user_, '3');
  ASSERT_EQ(runAs(user_,
                  [&] {
                    if (::symlink(rootFile.c_str(), symlinkEntry.c_str()) != 0) return 1L;
                    // Opening a FIFO for reading normally waits for a writer, and none will come
                    // here.
                    if (::mkfifo(fifoEntry.c_str(), 0600) != 0) return 2L;
                    if (::link(linkable.c_str(), hardLinkEntry.c_str()) != 0) return 3L;
                    return 0L;
                  }),
            0);
  EXPECT_EQ(statusAs(user_), statusNotRegistered);

  // Runs on a thread of its own so that the test can put a limit on the wait.
  auto approval = std::async(std::launch::async, [&] { return failureCode(approve()); });
  if (approval.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the approval waits on the FIFO";
    // Opening the write end releases a reader that is stuck on the FIFO. Without it, get() below
    // would hang the whole test run after the failure was recorded. O_NONBLOCK keeps this open
    // from waiting in its turn.
    base::UniqueFd writer(::open(fifoEntry.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  EXPECT_EQ(approval.get(), errorNoPendingRequest);
  struct stat st {};
  EXPECT_NE(::lstat((approved() + "/x.plist").c_str(), &st), 0);
  EXPECT_EQ(statusAs(user_), statusNotRegistered);
  // Root's files are untouched.
  for (const std::string& path : {rootFile, linkable}) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), record);
  }
  // Revoking clears the entries; root's files stay.
  ASSERT_EQ(failureCode(Revoke(registry_, "x.plist")), 0);
  // lstat looks at the entry itself, so a symbolic link left in place would be noticed even if its
  // target were gone.
  for (const std::string& path : {symlinkEntry, fifoEntry, hardLinkEntry}) EXPECT_NE(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(::lstat(rootFile.c_str(), &st), 0);
  EXPECT_EQ(::lstat(linkable.c_str(), &st), 0);
}

TEST_F(RegistryTest, TamperedRegistryIsNeverEnabled) {
  const std::string approval = approved() + "/x.plist";
  // Each case makes one change to a registry in which the service is enabled, and names the status
  // expected afterwards. The checks fail closed: a wrong owner, mode or file type gives
  // statusUnavailable, even if the record could still be read.
  const struct {
    const char* name;
    std::function<void()> tamper;
    long status;
  } cases[] = {
      {"registry missing", [&] { tempdir::RemoveTree(registry_); }, statusUnavailable},
      {"registry owned by a user", [&] { ASSERT_EQ(::chown(registry_.c_str(), user_, 0), 0); }, statusUnavailable},
      {"registry group-writable", [&] { ASSERT_EQ(::chmod(registry_.c_str(), 0775), 0); }, statusUnavailable},
      {"approved area world-writable", [&] { ASSERT_EQ(::chmod(approved().c_str(), 0777), 0); }, statusUnavailable},
      {"approved area owned by a user", [&] { ASSERT_EQ(::chown(approved().c_str(), user_, 0), 0); },
       statusUnavailable},
      {"drop box without sticky bit", [&] { ASSERT_EQ(::chmod(requests().c_str(), 0777), 0); }, statusUnavailable},
      {"approved area a symbolic link",
       [&] {
         // The real directory is moved and linked back, so owner, mode and contents stay as they
         // were and only the link can cause the refusal.
         ASSERT_EQ(::rename(approved().c_str(), dir_.Join("elsewhere").c_str()), 0);
         ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), approved().c_str()), 0);
       },
       statusUnavailable},
      {"approval a symbolic link",
       [&] {
         ASSERT_EQ(::rename(approval.c_str(), dir_.Join("record").c_str()), 0);
         ASSERT_EQ(::symlink(dir_.Join("record").c_str(), approval.c_str()), 0);
       },
       statusUnavailable},
      {"approval owned by a user", [&] { ASSERT_EQ(::chown(approval.c_str(), user_, 0), 0); }, statusUnavailable},
      {"approval world-writable", [&] { ASSERT_EQ(::chmod(approval.c_str(), 0666), 0); }, statusUnavailable},
      {"approval with a second link",
       [&] { ASSERT_EQ(::link(approval.c_str(), dir_.Join("record").c_str()), 0); }, statusUnavailable},
      {"approval not a record", [&] { writeFile(approval, "{\"label\":\"x\"}"); }, statusUnavailable},
      {"approval a directory",
       [&] {
         ASSERT_EQ(::unlink(approval.c_str()), 0);
         ASSERT_EQ(::mkdir(approval.c_str(), 0755), 0);
       },
       statusUnavailable},
      {"approval of another label",
       [&] {
         // This record is well formed, with the right digest but another label. It is not damage,
         // merely no approval of this service, hence a different status from the other cases.
         writeFile(approval, R"({"label":"com.example.other","plistDigest":")" +
                                 base::Sha256Hex(daemonPlist(kLabel)) + R"("})");
       },
       statusNotRegistered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new registry. The moved-away copies must go as well: link fails if
    // "record" exists, and a directory cannot be renamed over one that is not empty.
    tempdir::RemoveTree(registry_);
    tempdir::RemoveTree(dir_.Join("elsewhere"));
    tempdir::RemoveTree(dir_.Join("record"));
    ASSERT_EQ(failureCode(Create(registry_)), 0);
    ASSERT_EQ(registerAs(0), 0);
    // Proves that the service was enabled just before the change, so the status read afterwards is
    // due to the change alone.
    ASSERT_EQ(statusAs(user_), statusEnabled);
    c.tamper();
    EXPECT_EQ(statusAs(user_), c.status);
    EXPECT_EQ(statusAs(0), c.status);
    if (c.status == statusUnavailable) {
      // Only an unusable registry must refuse a new request; a record for another label does not
      // make the registry unusable.
      EXPECT_EQ(registerAs(user_), errorUnavailable);
    }
  }
}

TEST_F(RegistryTest, ServiceLookUp) {
  writeFile(daemons_ + "/nolabel.plist",
            R"(<plist version="1.0"><dict><key>Program</key><string>/bin/x</string></dict></plist>)");
  writeFile(daemons_ + "/noprogram.plist",
            R"(<plist version="1.0"><dict><key>Label</key><string>a</string></dict></plist>)");
  writeFile(daemons_ + "/badargs.plist",
            R"(<plist version="1.0"><dict><key>Label</key><string>a</string><key>ProgramArguments</key><array><integer>1</integer></array></dict></plist>)");
  // BundleProgram alone is enough to name the program; Program and ProgramArguments are both
  // absent.
  writeFile(daemons_ + "/bundleprogram.plist",
            R"(<plist version="1.0"><dict><key>Label</key><string>b</string><key>BundleProgram</key><string>Contents/MacOS/h</string></dict></plist>)");
  // The word Label does occur here, but as an array element and not as a key, so the top-level
  // type has to be checked.
  writeFile(daemons_ + "/array.plist", R"(<plist version="1.0"><array><string>Label</string></array></plist>)");
  writeFile(daemons_ + "/garbage.plist", "not a property list");
  writeFile(daemons_ + "/empty.plist", "");
  // The link leads to a valid list in the same directory, so it is turned down for being a link
  // and not for its contents.
  ASSERT_EQ(::symlink((daemons_ + "/x.plist").c_str(), (daemons_ + "/link.plist").c_str()), 0);
  ASSERT_EQ(::mkdir((daemons_ + "/dir.plist").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((daemons_ + "/fifo.plist").c_str(), 0644), 0);

  const std::string program = dir_.Join("Provider.app/Contents/MacOS/brenvik");
  // The list names vary while the program stays fixed, then the reverse. The last four show that
  // the path must have the shape of an .app bundle with the program in Contents/MacOS; a bare name
  // or an empty path gives no bundle.
  const struct {
    std::string executable;
    std::string name;
    bool found;
  } cases[] = {
      {program, "x.plist", true},
      {program, "bundleprogram.plist", true},
      {program, "absent.plist", false},
      {program, "nolabel.plist", false},
      {program, "noprogram.plist", false},
      {program, "badargs.plist", false},
      {program, "array.plist", false},
      {program, "garbage.plist", false},
      {program, "empty.plist", false},
      {program, "link.plist", false},
      {program, "dir.plist", false},
      {program, "fifo.plist", false},
      {program, "../LaunchDaemons/x.plist", false},
      {dir_.Join("Provider.app/Contents/bin/brenvik"), "x.plist", false},
      {dir_.Join("Provider/Contents/MacOS/brenvik"), "x.plist", false},
      {"brenvik", "x.plist", false},
      {"", "x.plist", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable + " " + c.name);
    const std::optional<ServiceDefinition> service = LookUpService(c.executable, c.name);
    EXPECT_EQ(service.has_value(), c.found);
    const Caller who{registry_, c.executable, 0};
    // Status has to agree with the direct look-up in both directions: statusNotFound exactly when
    // no definition is found.
    EXPECT_EQ(Status(who, c.name) == statusNotFound, !c.found);
    if (!c.found) {
      // Registering is tried only for services that are not found. The caller is root, so
      // registering one that exists would approve it.
      EXPECT_EQ(failureCode(Register(who, c.name)), errorServiceNotFound);
    }
  }
}

TEST(ServiceErrorTest, FillAndFree) {
  // The bytes 0xFF and 0xFE do not occur in valid UTF-8, so neither text can be converted.
  const std::string bad = "\xff\xfe";
  const std::string productDomain = std::string(builddescription::settings::kProviderBundleIdentifier) + ".service";
  // The sources are allocated in the table and deleted at the end of their round; deleting the
  // null one does nothing. A null domain or message means that the record must hold null there.
  const struct {
    const char* name;
    const FenraServiceRegistryError* source;
    const char* domain;
    long code;
    const char* message;
  } cases[] = {
      {"registry error", new FenraServiceRegistryError{"org.example", 7, "refused"}, "org.example", 7, "refused"},
      {"texts that are not UTF-8", new FenraServiceRegistryError{bad.c_str(), -3, bad.c_str()}, nullptr, -3, nullptr},
      {"absent texts", new FenraServiceRegistryError{nullptr, 2, nullptr}, nullptr, 2, nullptr},
      {"no error object", nullptr, productDomain.c_str(), 1,
       "SMAppService operation failed without an NSError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FenraServiceError record{};
    // A null source still yields a full record, with the product's own domain, code 1 and a fixed
    // message, so a failure is not left without an explanation.
    FenraSetServiceError(c.source, &record);
    if (c.domain == nullptr) {
      EXPECT_EQ(record.domain, nullptr);
    } else {
      ASSERT_NE(record.domain, nullptr);
      EXPECT_STREQ(record.domain, c.domain);
    }
    EXPECT_EQ(record.code, c.code);
    if (c.message == nullptr) {
      EXPECT_EQ(record.message, nullptr);
    } else {
      ASSERT_NE(record.message, nullptr);
      EXPECT_STREQ(record.message, c.message);
    }
    // Besides freeing the texts this sets both pointers to null, which is what makes the second
    // call harmless.
    FenraServiceErrorFree(&record);
    EXPECT_EQ(record.domain, nullptr);
    EXPECT_EQ(record.message, nullptr);
    FenraServiceErrorFree(&record);  // a cleared record frees nothing twice
    delete c.source;
  }
  EXPECT_EQ(FenraServiceOpenSystemSettingsLoginItems(), 1);
}

}  // namespace
}  // namespace serviceregistry
