#include "macosruntime/macosruntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"

namespace macosruntime {
namespace {

using operationfixture::TempDir;
using operationfixture::WriteFile;

// The inode behind a descriptor, to tell which file was opened.
ino_t InodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(MacosRuntimeSocketPathTest, FollowsTheHelperSocketRule) {
  const std::string longest = "/var/run/" + std::string(103 - 9 - 5, 'a') + ".sock";
  ASSERT_EQ(longest.size(), 103u);
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"/var/run/x.sock", true},
      {"/var/run/com.zantor.document.updater.helper.v2.sock", true},
      {"/var/run/a_b-c.sock", true},
      {longest, true},
      {"/var/run/" + std::string(103 - 9 - 5 + 1, 'a') + ".sock", false},  // 104 bytes
      {"/var/run/.sock", false},                                          // leaf too short
      {"/var/run/a/b.sock", false},                                       // another directory
      {"/var/run//a.sock", false},                                        // not clean
      {"/var/run/./a.sock", false},
      {"/var/run/../run/a.sock", false},
      {"/var/run/a.sock/", false},
      {"/var/run/a b.sock", false},
      {"/var/run/a.socket", false},
      {"/tmp/a.sock", false},
      {"var/run/a.sock", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validHelperSocketPath(c.path), c.valid);
  }
  EXPECT_TRUE(validHelperSocketLeaf("x.sock"));
  EXPECT_FALSE(validHelperSocketLeaf("é.sock"));
  EXPECT_FALSE(validHelperSocketLeaf("a/b.sock"));
}

TEST(MacosRuntimeSocketPathTest, RecoveryModeComesFromTheContext) {
  const std::string configured = "/var/run/com.zantor.document.updater.helper.v2.sock";
  const base::Context none = base::Context::Background();
  auto off = recoveryHelperSocketPath(none, configured);
  EXPECT_FALSE(off.recovery);
  EXPECT_FALSE(off.err);
  EXPECT_EQ(off.path, "");

  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"/var/run/recovery.sock", true}, {configured, false}, {"/tmp/recovery.sock", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = recoveryHelperSocketPath(base::WithValue(none, std::string(recoveryHelperContextKey), c.path), configured);
    EXPECT_TRUE(got.recovery);
    if (c.ok) {
      EXPECT_FALSE(got.err);
      EXPECT_EQ(got.path, c.path);
    } else {
      EXPECT_TRUE(base::Is(got.err, errMacosRuntimeRejected()));
    }
  }
  // The configured path of this build is refused as a recovery path.
  auto built = recoveryHelperSocketPath(base::WithValue(none, std::string(recoveryHelperContextKey),
                                                        std::string(builddescription::settings::kHelperSocketPath)));
  EXPECT_TRUE(base::Is(built.err, errMacosRuntimeRejected()));
}

TEST(MacosRuntimeFilesTest, OpensOnlyTheRegularFileThatWasLookedAt) {
  TempDir dir;
  const std::string file = dir.Join("installer");
  WriteFile(file, "installer");
  ASSERT_EQ(::symlink(file.c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);

  auto opened = openMacosArtifactFile(file);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(InodeOf(opened->get()), InodeOf(file));
  for (const char* name : {"link", "dir", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    auto got = openMacosArtifactFile(dir.Join(name));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  }

  // Swapped between the look-up and the open: for another regular file, or for a FIFO (which must
  // not hold the open).
  WriteFile(dir.Join("other"), "other");
  for (const char* replacement : {"other", "fifo"}) {
    SCOPED_TRACE(replacement);
    WriteFile(dir.Join("swapped"), "installer");
    auto got = openMacosArtifactFile(dir.Join("swapped"), [&] {
      ASSERT_EQ(::rename(dir.Join(replacement).c_str(), dir.Join("swapped").c_str()), 0);
    });
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  }

  // The open call's own error passes through.
  if (::geteuid() != 0) {
    ::chmod(file.c_str(), 0);
    auto denied = openMacosArtifactFile(file);
    ASSERT_FALSE(denied.ok());
    EXPECT_TRUE(base::IsErrno(denied.error(), EACCES));
  }
}

TEST(MacosRuntimeFilesTest, OpensTheFourCacheFilesInMessageOrder) {
  TempDir dir;
  const auto op = operationfixture::PrepareOperation(dir.path());
  const std::string cache = dir.path() + "/updater/cache";
  const auto& r = op.request;

  auto files = openMacosArtifactFiles(dir.path() + "/", op.RequestDocument());
  ASSERT_TRUE(files.ok()) << files.error().Message();
  EXPECT_EQ(InodeOf(files->TargetManifest.get()), InodeOf(cache + "/manifests/" + r.Target.ReleaseManifest.CacheKey));
  EXPECT_EQ(InodeOf(files->Target.get()), InodeOf(cache + "/artifacts/" + r.Target.Installer.CacheKey));
  EXPECT_EQ(InodeOf(files->RollbackManifest.get()),
            InodeOf(cache + "/manifests/" + r.Rollback.ReleaseManifest.CacheKey));
  EXPECT_EQ(InodeOf(files->Rollback.get()), InodeOf(cache + "/artifacts/" + r.Rollback.Installer.CacheKey));

  struct Case {
    const char* name;
    std::string userData;
    std::function<void(protocol::OperationRequestDocument&)> edit;
  } cases[] = {
      {"relative user data", "user-data", [](protocol::OperationRequestDocument&) {}},
      {"rollback installer of the manifest kind", dir.path(),
       [](protocol::OperationRequestDocument& d) { d.Request.Rollback.Installer.Kind = "releaseManifest"; }},
      {"invalid digest", dir.path(), [](protocol::OperationRequestDocument& d) { d.RequestDigest = "abc"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = op.RequestDocument();
    c.edit(document);
    auto got = openMacosArtifactFiles(c.userData, document);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  }

  // A cache file that is a symbolic link to a copy of itself is refused.
  const std::string rollback = cache + "/artifacts/" + r.Rollback.Installer.CacheKey;
  ASSERT_EQ(::rename(rollback.c_str(), (rollback + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((rollback + ".real").c_str(), rollback.c_str()), 0);
  auto linked = openMacosArtifactFiles(dir.path(), op.RequestDocument());
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(base::Is(linked.error(), errMacosRuntimeRejected()));
}

TEST(MacosRuntimeFilesTest, OpensTheCoordinatorAndTheRequestDocument) {
  TempDir dir;
  const auto op = operationfixture::PrepareOperation(dir.path());
  const operation::Reference ref{op.operationId, op.requestDigest};

  auto files = openMacosSourceFiles(dir.path(), ref);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  // The running executable: this test program.
  EXPECT_EQ(InodeOf(files->Coordinator.get()), InodeOf("/proc/self/exe"));
  EXPECT_EQ(InodeOf(files->Request.get()), InodeOf(op.Path("request.json")));

  auto unknown = [] () -> base::Result<std::string> { return base::NewError("no path"); };
  struct Case {
    const char* name;
    std::string userData;
    operation::Reference reference;
    std::function<base::Result<std::string>()> executable;
  } cases[] = {
      {"relative user data", "relative", ref, nullptr},
      {"operation outside the operations directory", dir.path(), {"../../x", op.requestDigest}, nullptr},
      {"unknown executable path", dir.path(), ref, unknown},
      {"missing request document", dir.path(), {operationfixture::RandomOperationID(), op.requestDigest}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.executable ? openMacosSourceFiles(c.userData, c.reference, c.executable)
                            : openMacosSourceFiles(c.userData, c.reference);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), errMacosRuntimeRejected()));
  }
}

}  // namespace
}  // namespace macosruntime
