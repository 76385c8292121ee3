/*
 * Drives the bundle installer end to end against a temporary Applications directory, from packing
 * an archive through staging and swapping to finalizing, and checks what is left on disk. Content
 * built in memory becomes a tar archive, the archive an open descriptor with a digest, and Stage
 * unpacks it through an external extractor process into a directory for the transaction and role.
 * Swap then exchanges that bundle with the installed one, so the place of the staged bundle
 * afterwards holds the backup. Tests share one fixture layout and take another transaction when a
 * swap is already recorded under it. They run only as root, since ownership by uid 0 is among the
 * things checked.
 */
#include "bundleinstall/bundleinstall.h"

#include <fcntl.h>
#include <grp.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>

#include "base/crypto.h"
#include "base/fd.h"
#include "bundlearchive/bundlearchive.h"
#include "bundlefixture/bundlefixture.h"
#include "protocol/protocol.h"

namespace bundleinstall {
namespace {

using bundlearchive::BundleContent;
using bundlearchive::Compression;
using bundlearchive::Entry;

// The fixture's default transaction. Tests that need a bundle installed beforehand put it there
// under another name, such as "first", so that this one starts with no swap recorded.
constexpr char kTransaction[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// Derives what staging must find from the same content that is packed, so an unchanged content
// matches. The version goes into both the identity and the marker expectation, and markerVersion
// is not consulted, which is how a test can pack a marker that disagrees with its bundle.
Expectation expectationFor(const BundleContent& c) {
  return Expectation{appbundle::Identity{c.bundleName, c.identifier, c.version, c.executable},
                     updatecapability::InstalledExpectation{"macos", c.product, c.edition, c.version,
                                                            c.providerBundleName}};
}

// The other fields keep their defaults, so two contents made here differ in nothing but the
// version.
BundleContent version(const std::string& v) {
  BundleContent c;
  c.version = v;
  return c;
}

// An archive file kept open for the engine, with its digest.
struct OpenArchive {
  // Owns the descriptor that the archive beside it refers to by bare number. The whole struct has
  // to stay alive for as long as its archive is passed to Prepare, Stage or MeasureArchive, or
  // that number would name a closed or reused descriptor.
  base::UniqueFd fd;
  Archive archive;
};

// Gives each test its own temporary tree, default settings and layout, plus helpers to pack,
// install and inspect.
class BundleInstallTest : public ::testing::Test {
 protected:
  // The skip returns from SetUp at once and keeps the test body from running, so no test sees a
  // half-filled layout.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing root-owned bundles needs root";
    apps_ = dir_.Join("Applications");
    bundlefixture::MakeDirs(apps_, 0755);
    // The real extractor. Tests about process handling replace this command with a shell script or
    // with a path that does not exist.
    settings_.ExtractorCommand = {BUNDLE_EXTRACTOR_PATH};
    layout_ = Layout{apps_, "Document.app", kTransaction};
  }

  // The counter gives each archive its own file name, so packing another one cannot overwrite an
  // archive that is still open. The first one in a test is artifact-1.tar, a name
  // ExtractorRefusesBadInvocations relies on; the suffix stays .tar even when the contents are
  // gzip-compressed.
  OpenArchive archiveOf(const std::vector<Entry>& entries, Compression compression = Compression::kGzip) {
    const std::string path = dir_.Join("artifact-" + std::to_string(++archives_) + ".tar");
    bundlearchive::WriteArchive(path, entries, compression);
    return openArchive(path);
  }
  OpenArchive openArchive(const std::string& path) {
    OpenArchive a;
    a.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // An ASSERT would not compile here, since it needs a function returning void. A failed open is
    // recorded and the test goes on with an invalid descriptor.
    EXPECT_TRUE(a.fd.valid()) << path;
    // The digest covers the file as stored, that is the compressed bytes for a gzip archive. It
    // comes from a separate read by path, which leaves the offset of the opened descriptor at the
    // start.
    a.archive = Archive{a.fd.get(), base::Sha256Hex(bundlearchive::ReadFile(path))};
    return a;
  }

  // Stages and swaps the content in as the transaction's role; the test fails when it does not.
  void install(const BundleContent& content, Role role = Role::kTarget, const Layout* layout = nullptr) {
    const Layout& l = layout ? *layout : layout_;
    OpenArchive a = archiveOf(bundlearchive::BundleEntries(content));
    StageOutcome staged = Stage(ctx(), settings_, l, role, a.archive, expectationFor(content));
    // A failed ASSERT leaves only this helper, not the calling test, which carries on; its own
    // checks after the call have to hold up without a completed install.
    ASSERT_FALSE(staged.Error) << staged.Error.Message() << "\n" << staged.Diagnostics.Output;
    ASSERT_TRUE(Swap(l, role).ok());
  }

  // Also reports bundles installed under another transaction, because the application path depends
  // on the directory and bundle name alone. If inspection fails, the test is marked failed and the
  // result is an empty string.
  std::string installedVersion() {
    auto installed = InspectInstalled(layout_);
    EXPECT_TRUE(installed.ok());
    return installed.ok() ? installed->Version : "";
  }

  // Each call starts a new two-minute deadline, so a slow step does not use up the time of the
  // next one.
  static base::Context ctx() { return base::WithTimeout(base::Context::Background(), std::chrono::minutes(2)); }

  tempdir::TempDir dir_;
  std::string apps_;
  Settings settings_;
  Layout layout_;
  int archives_ = 0;
};

// Every entry of a tree: its owner and mode.
std::map<std::string, std::pair<uid_t, mode_t>>& walked() {
  // The callback of nftw gets no user pointer and so cannot capture anything; static storage is
  // the way to hand its findings back. Two walks must therefore not run at the same time.
  static std::map<std::string, std::pair<uid_t, mode_t>> entries;
  return entries;
}
// Clears the shared map first and returns a copy, so an earlier result stays intact after another
// walk.
std::map<std::string, std::pair<uid_t, mode_t>> walkTree(const std::string& root) {
  walked().clear();
  // FTW_PHYS reports a symbolic link as itself instead of following it. The walk thus stays inside
  // the tree, and a link would show up as something other than a regular file.
  nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int, struct FTW*) {
        // Returning zero keeps the walk going. The root is recorded too, so it counts towards the
        // size of the map.
        walked()[path] = {st->st_uid, st->st_mode};
        return 0;
      },
      16, FTW_PHYS);
  return walked();
}

// Follows one application through first install, update, rollback and both kinds of finalizing.
// The steps build on each other: the identity noted before the update is compared again after each
// later step.
TEST_F(BundleInstallTest, InstallsRollsBackAndFinalizes) {
  // First install: nothing is at the application path yet.
  Layout first = layout_;
  // A transaction of its own, cleaned up below, leaves layout_ without a recorded swap. Had this
  // install used layout_, staging the update there would be refused.
  first.Transaction = "first";
  install(version("2.4.1"), Role::kTarget, &first);
  EXPECT_EQ(installedVersion(), "2.4.1");
  ASSERT_FALSE(Finalize(first, "cleanup"));

  // The installed tree is root's, with modes limited to 0755 and 0644, whatever the archive said.
  const auto tree = walkTree(ApplicationPath(layout_));
  // Equal counts show that unpacking neither dropped nor added an entry. The walk includes the
  // bundle's root directory, so the entry list has to name it as well.
  ASSERT_EQ(tree.size(), bundlearchive::BundleEntries(version("2.4.1")).size());
  for (const auto& [path, info] : tree) {
    SCOPED_TRACE(path);
    EXPECT_EQ(info.first, 0u);
    if (S_ISDIR(info.second)) {
      // The mask keeps the set-id and sticky bits, so equality with 0755 also proves that those
      // are clear.
      EXPECT_EQ(info.second & 07777, 0755u);
    } else {
      ASSERT_TRUE(S_ISREG(info.second));
      // Just the property list and the marker are expected as plain data at 0644; the other
      // regular files in the test bundle must be executable.
      EXPECT_EQ(info.second & 07777, path.find("/Info.plist") != std::string::npos ||
                                             path.find("update-capability.json") != std::string::npos
                                         ? 0644u
                                         : 0755u);
    }
  }
  EXPECT_FALSE(appbundle::Verify(ApplicationPath(layout_), expectationFor(version("2.4.1")).Bundle, 0));

  // Update: prepare, install 2.5.0 over 2.4.1; the old bundle is the backup.
  OpenArchive target = archiveOf(bundlearchive::BundleEntries(version("2.5.0")), Compression::kNone);
  OpenArchive rollback = archiveOf(bundlearchive::BundleEntries(version("2.4.1")));
  // Prepare covers both archives in one call, one uncompressed and one gzip. Stage does not depend
  // on it: install() above staged without it.
  auto prepared = Prepare(ctx(), settings_, layout_, {target.archive, rollback.archive});
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  EXPECT_FALSE(prepared->Insufficient.has_value());
  // Device and inode follow a directory through renames. Comparing them later proves that the
  // backup is the very directory that was installed, which a version check could not tell from a
  // copy.
  const auto oldIdentity = InspectInstalled(layout_)->Identity;

  StageOutcome staged = Stage(ctx(), settings_, layout_, Role::kTarget, target.archive, expectationFor(version("2.5.0")));
  ASSERT_FALSE(staged.Error) << staged.Error.Message() << staged.Diagnostics.Output;
  EXPECT_TRUE(staged.Diagnostics.Started);
  EXPECT_EQ(staged.Diagnostics.ExitCode, 0);
  EXPECT_TRUE(helperwire::validInstallerDiagnostics(staged.Diagnostics));
  EXPECT_EQ(installedVersion(), "2.4.1");  // staging changes nothing installed
  EXPECT_EQ(*JudgeSwap(layout_, Role::kTarget, staged.Staged), SwapState::kNotSwapped);

  auto swapped = Swap(layout_, Role::kTarget);
  ASSERT_TRUE(swapped.ok()) << swapped.error().Message();
  EXPECT_TRUE(swapped->Replaced);
  EXPECT_EQ(installedVersion(), "2.5.0");
  // The swap moves the staged directory itself, so the identity Stage returned is now found at the
  // application path.
  EXPECT_EQ(InspectInstalled(layout_)->Identity, staged.Staged);
  EXPECT_EQ(*JudgeSwap(layout_, Role::kTarget, staged.Staged), SwapState::kSwapped);
  struct stat backup {};
  // The exchange left the old 2.4.1 bundle where the staged one had been.
  ASSERT_EQ(::lstat(StagedBundlePath(layout_, Role::kTarget).c_str(), &backup), 0);
  EXPECT_EQ((FileIdentity{backup.st_dev, backup.st_ino}), oldIdentity);

  // Staging the target again would remove the backup: refused.
  OpenArchive again = archiveOf(bundlearchive::BundleEntries(version("2.5.0")));
  StageOutcome restaged = Stage(ctx(), settings_, layout_, Role::kTarget, again.archive, expectationFor(version("2.5.0")));
  EXPECT_TRUE(base::Is(restaged.Error, ErrSwapStarted()));
  // Looked at again because the refusal must come before any clearing of the staging directory;
  // otherwise the error would be right and the backup gone.
  EXPECT_EQ(::lstat(StagedBundlePath(layout_, Role::kTarget).c_str(), &backup), 0);
  EXPECT_EQ((FileIdentity{backup.st_dev, backup.st_ino}), oldIdentity);

  // Rollback in the same transaction brings 2.4.1 back; the first backup stays.
  install(version("2.4.1"), Role::kRollback);
  EXPECT_EQ(installedVersion(), "2.4.1");
  EXPECT_EQ(::access(StagedBundlePath(layout_, Role::kTarget).c_str(), F_OK), 0);

  // "preserve" keeps only the backup of the first swap (the bundle installed before), and may be
  // repeated; "cleanup" removes the work directory and may be repeated.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(Finalize(layout_, "preserve"));
    ASSERT_EQ(::lstat(StagedBundlePath(layout_, Role::kTarget).c_str(), &backup), 0);
    EXPECT_EQ((FileIdentity{backup.st_dev, backup.st_ino}), oldIdentity);
    EXPECT_NE(::access(StagingDirectory(layout_, Role::kRollback).c_str(), F_OK), 0);
  }
  ASSERT_FALSE(Finalize(layout_, "cleanup"));
  EXPECT_NE(::access(WorkDirectory(layout_).c_str(), F_OK), 0);
  ASSERT_FALSE(Finalize(layout_, "cleanup"));
  EXPECT_EQ(installedVersion(), "2.4.1");
  // An unknown mode is rejected even though the work directory is already gone, so a misspelt mode
  // does not pass for a repeated cleanup.
  EXPECT_TRUE(base::Is(Finalize(layout_, "keep"), ErrInvalidLayout()));
}

// With a coordinator group, the staged coordinator is root's, of that group, setgid (whatever the
// archive said); a group that does not exist stages nothing.
TEST_F(BundleInstallTest, TheCoordinatorIsStagedSetgidToItsGroup) {
  // With group 0 the ownership check below would also pass for a file whose group had never been
  // changed.
  struct group* other = ::getgrgid(1);  // any group but root's own
  ASSERT_NE(other, nullptr) << "needs a group with id 1";
  settings_.CoordinatorGroup = other->gr_name;
  install(version("2.4.1"));
  struct stat st {};
  ASSERT_EQ(::lstat((ApplicationPath(layout_) + "/" + CoordinatorPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 1u);
  EXPECT_EQ(st.st_mode & 07777, CoordinatorMode);
  // Nothing else took the group or a set-id bit.
  for (const auto& [path, info] : walkTree(ApplicationPath(layout_))) {
    // The walk yields full paths while CoordinatorPath is relative to the bundle, hence the
    // comparison by suffix.
    if (path.ends_with(CoordinatorPath)) continue;
    EXPECT_EQ(info.second & (S_ISUID | S_ISGID), 0u) << path;
  }

  settings_.CoordinatorGroup = "fenra-no-such-group";
  // layout_ already holds a recorded swap and could be refused for that reason; a new transaction
  // leaves the missing group as the cause.
  const Layout next{apps_, "Document.app", "next-transaction"};
  OpenArchive a = archiveOf(bundlearchive::BundleEntries(version("2.5.0")));
  StageOutcome staged = Stage(ctx(), settings_, next, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
  EXPECT_TRUE(base::Is(staged.Error, ErrCoordinatorGroupMissing())) << staged.Error.Message();
  // The group is looked up before the extractor runs, so there is no process to report and no
  // staging directory to remove.
  EXPECT_FALSE(staged.Diagnostics.Started);
  EXPECT_EQ(::access(StagingDirectory(next, Role::kTarget).c_str(), F_OK), -1);
  EXPECT_EQ(installedVersion(), "2.4.1");
}

// Stages one malformed archive after another over an installed 2.4.1. They can share layout_
// because a failed Stage removes its staging directory and records no swap, leaving the next case
// the same starting point.
TEST_F(BundleInstallTest, HostileArchivesLeaveTheInstalledApplicationUntouched) {
  Layout first = layout_;
  first.Transaction = "first";
  install(version("2.4.1"), Role::kTarget, &first);
  const auto before = InspectInstalled(layout_);
  ASSERT_TRUE(before.ok());
  // The absolute-path entry names this file, so its existence after a case would mean that
  // something was written outside the staging directory.
  const std::string outside = dir_.Join("outside");

  // Adds the entries after a complete, valid 2.5.0 bundle, so the refusal can only come from the
  // addition. Their place at the end also makes a repeated path, such as Info.plist, a second
  // occurrence.
  auto with = [](std::vector<Entry> extra) {
    std::vector<Entry> entries = bundlearchive::BundleEntries(version("2.5.0"));
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  Entry device{"Document.app/Contents/null", Entry::Kind::kCharDevice, 0666, {}, {}};
  Entry fifo{"Document.app/Contents/fifo", Entry::Kind::kFifo, 0644, {}, {}};
  // The last field is the link target. In a tar archive a hard link names another member by its
  // path from the archive root, unlike a symbolic link, whose relative target starts at the link's
  // own directory.
  Entry hardOut{"Document.app/Contents/passwd", Entry::Kind::kHardlink, 0644, {}, "/etc/passwd"};
  Entry hardUp{"Document.app/Contents/up", Entry::Kind::kHardlink, 0644, {}, "Document.app/../outside"};
  Entry hardDir{"Document.app/Contents/dir", Entry::Kind::kHardlink, 0644, {}, "Document.app/Contents/MacOS"};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool measureRefuses;  // the lexical rules already refuse it before anything is unpacked
  };
  // The one case that measuring lets through turns on "here/..". Read as text from Document.app it
  // cancels out to Document.app, which is inside. On disk "here" points to "." and so is
  // Document.app itself, whose ".." is the directory above the bundle. By contrast "../../.." from
  // Document.app/Contents already climbs out as text: one step reaches Document.app, two its
  // parent, three the level above that.
  const Case cases[] = {
      {"absolute path", with({bundlearchive::File(outside, "x")}), true},
      {"dot-dot path", with({bundlearchive::File("Document.app/../outside", "x")}), true},
      {"symlink escape", with({bundlearchive::Symlink("Document.app/Contents/out", "../../..")}), true},
      {"absolute symlink", with({bundlearchive::Symlink("Document.app/Contents/etc", "/etc")}), true},
      {"symlink escape through another link",
       with({bundlearchive::Symlink("Document.app/here", "."), bundlearchive::Symlink("Document.app/up", "here/..")}),
       false},
      {"write through a symlink",
       with({bundlearchive::Symlink("Document.app/res", "Contents"), bundlearchive::File("Document.app/res/x", "x")}),
       true},
      {"write through an escaping link chain",
       with({bundlearchive::Symlink("Document.app/here", "."), bundlearchive::Symlink("Document.app/up", "here/.."),
             bundlearchive::File("Document.app/up/outside", "x")}),
       true},
      {"symlink replacing a directory",
       with({bundlearchive::Symlink("Document.app/Contents/Resources", "../../..")}), true},
      {"file replacing a symlink",
       with({bundlearchive::Symlink("Document.app/l", "Contents"), bundlearchive::File("Document.app/l", "x")}),
       true},
      {"file repeated", with({bundlearchive::File("Document.app/Contents/Info.plist", "x")}), true},
      {"hard link escape", with({hardOut}), true},
      {"hard link climbing out", with({hardUp}), true},
      {"hard link to a directory", with({hardDir}), true},
      {"setuid file", with({bundlearchive::File("Document.app/Contents/MacOS/su", "x", 04755)}), true},
      {"setgid directory", with({bundlearchive::Directory("Document.app/Contents/g/", 02755)}), true},
      {"device node", with({device}), true},
      {"FIFO", with({fifo}), true},
      {"entry beside the bundle", with({bundlearchive::File("Other.app/x", "x")}), true},
      {"bundle root is a symlink", {bundlearchive::Symlink("Document.app", "/tmp")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenArchive a = archiveOf(c.entries);
    auto measured = MeasureArchive(ctx(), a.archive, "Document.app");
    if (c.measureRefuses) {
      ASSERT_FALSE(measured.ok());
      EXPECT_TRUE(base::Is(measured.error(), ErrInvalidArchive())) << measured.error().Message();
    } else {
      EXPECT_TRUE(measured.ok());
    }
    // Runs even where measuring has refused, so the extractor has to turn the archive down by its
    // own checks and not rely on an earlier measurement.
    StageOutcome staged = Stage(ctx(), settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
    ASSERT_TRUE(staged.Error);
    EXPECT_TRUE(base::Is(staged.Error, ErrExtractionFailed())) << staged.Error.Message();
    EXPECT_TRUE(staged.Diagnostics.Started);
    // The dedicated exit code together with the word in the output tells a deliberate refusal from
    // a crash or some other failure of the extractor.
    EXPECT_EQ(staged.Diagnostics.ExitCode, extractorExitRefused) << staged.Diagnostics.Output;
    EXPECT_NE(staged.Diagnostics.Output.find("refused"), std::string::npos) << staged.Diagnostics.Output;
    EXPECT_TRUE(helperwire::validInstallerDiagnostics(staged.Diagnostics));
    // With the staging directory gone, a caller that overlooks the error and calls Swap still gets
    // "not staged".
    EXPECT_NE(::access(StagingDirectory(layout_, Role::kTarget).c_str(), F_OK), 0);
    EXPECT_TRUE(base::Is(Swap(layout_, Role::kTarget).error(), ErrNotStaged()));
    auto after = InspectInstalled(layout_);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->Identity, before->Identity);
    EXPECT_EQ(after->Version, "2.4.1");
    EXPECT_NE(::access(outside.c_str(), F_OK), 0);
  }
}

TEST_F(BundleInstallTest, UnreadableOrAlteredArchivesAreRefused) {
  const std::string gz = dir_.Join("good.tar.gz");
  bundlearchive::WriteArchive(gz, bundlearchive::BundleEntries(version("2.5.0")), Compression::kGzip);
  const std::string bytes = bundlearchive::ReadFile(gz);
  // The digest is taken from the damaged file itself and therefore matches. These cases must fail
  // on the structure of the archive, not on a digest comparison.
  auto writeRaw = [&](const std::string& name, const std::string& content) {
    bundlefixture::WriteFile(dir_.Join(name), content);
    return openArchive(dir_.Join(name));
  };
  // A plain archive cut inside an entry's contents, which measuring skips over unread.
  const std::string tar = dir_.Join("good.tar");
  std::vector<Entry> big = bundlearchive::BundleEntries(version("2.5.0"));
  // With 1,048,576 bytes in the last entry, a cut at half the file falls inside its contents as
  // long as the entries before it take up less than about that much. The archive is left
  // uncompressed because a gzip reader has to decompress contents even to skip them and would meet
  // the cut.
  big.push_back(bundlearchive::File("Document.app/Contents/Resources/big", std::string(1 << 20, 'x')));
  bundlearchive::WriteArchive(tar, big, Compression::kNone);
  const std::string plain = bundlearchive::ReadFile(tar);
  struct Case {
    const char* name;
    OpenArchive archive;
    bool measureRefuses;  // measuring reads headers only: other bytes are the extractor's to find
  };
  // The array is not const because one digest is replaced below. For that row measuring succeeds,
  // which shows that the digest is checked during extraction and not while measuring.
  Case cases[] = {
      {"not an archive", writeRaw("text", "just some text\n"), true},
      {"truncated", writeRaw("truncated.tar.gz", bytes.substr(0, bytes.size() / 2)), true},
      {"truncated inside contents", writeRaw("truncated.tar", plain.substr(0, plain.size() / 2)), true},
      {"other digest", openArchive(gz), false},
      {"empty archive", archiveOf({}), true},
  };
  // Index 3 is the "other digest" row. Adding or moving rows above it means changing this index
  // too.
  cases[3].archive.archive.Sha256 = base::Sha256Hex("something else");
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto measured = MeasureArchive(ctx(), c.archive.archive, "Document.app");
    if (c.measureRefuses) {
      ASSERT_FALSE(measured.ok());
      EXPECT_TRUE(base::Is(measured.error(), ErrInvalidArchive())) << measured.error().Message();
    } else {
      EXPECT_TRUE(measured.ok());
    }
    StageOutcome staged =
        Stage(ctx(), settings_, layout_, Role::kTarget, c.archive.archive, expectationFor(version("2.5.0")));
    ASSERT_TRUE(staged.Error);
    EXPECT_TRUE(base::Is(staged.Error, ErrExtractionFailed())) << staged.Error.Message();
    EXPECT_EQ(staged.Diagnostics.ExitCode, extractorExitRefused) << staged.Diagnostics.Output;
    // Nothing was installed in this test, and an absent application is reported as not present and
    // not as an error.
    EXPECT_FALSE(InspectInstalled(layout_)->Present);
  }
}

// Packs bundles that unpack without trouble but are not what was asked for, and checks that Stage
// discards them so that Swap has nothing to install.
TEST_F(BundleInstallTest, StagedBundleThatDoesNotMatchIsNeverSwapped) {
  Layout first = layout_;
  first.Transaction = "first";
  install(version("2.4.1"), Role::kTarget, &first);
  const auto before = InspectInstalled(layout_);

  struct Case {
    const char* name;
    void (*change)(BundleContent&);
  };
  // The first three rows change fields that expectationFor puts into the bundle's identity, the
  // last three change what the marker file says. A bundle with a correct property list must still
  // fail when only its marker differs.
  const Case cases[] = {
      {"other identifier", [](BundleContent& c) { c.identifier = "org.example.other"; }},
      {"other version", [](BundleContent& c) { c.version = "2.5.1"; }},
      {"other executable", [](BundleContent& c) { c.executable = "Other"; }},
      {"marker of another version", [](BundleContent& c) { c.markerVersion = "2.4.1"; }},
      {"marker of another product", [](BundleContent& c) { c.product = "org.example.other"; }},
      {"marker naming another provider", [](BundleContent& c) { c.providerBundleName = "Other.app"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleContent content = version("2.5.0");
    // Alters the packed content only. The expectation below is built afresh from version("2.5.0"),
    // so the two differ in just this one field.
    c.change(content);
    OpenArchive a = archiveOf(bundlearchive::BundleEntries(content));
    StageOutcome staged = Stage(ctx(), settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
    ASSERT_TRUE(staged.Error);
    EXPECT_TRUE(base::Is(staged.Error, ErrStagedBundleMismatch())) << staged.Error.Message();
    EXPECT_EQ(staged.Diagnostics.ExitCode, 0);  // unpacking itself went well
    EXPECT_TRUE(base::Is(Swap(layout_, Role::kTarget).error(), ErrNotStaged()));
    EXPECT_EQ(InspectInstalled(layout_)->Identity, before->Identity);
    EXPECT_EQ(installedVersion(), "2.4.1");
  }
  // A marker file missing altogether.
  std::vector<Entry> entries = bundlearchive::BundleEntries(version("2.5.0"));
  // Drops the marker and keeps the rest, so the identity still matches and the absence alone has
  // to count as a mismatch.
  std::erase_if(entries, [](const Entry& e) { return e.path.find("update-capability.json") != std::string::npos; });
  OpenArchive a = archiveOf(entries);
  StageOutcome staged = Stage(ctx(), settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
  EXPECT_TRUE(base::Is(staged.Error, ErrStagedBundleMismatch())) << staged.Error.Message();
  EXPECT_EQ(installedVersion(), "2.4.1");
}

// Replaces the query for free space to test the boundary exactly, then checks that cancellation
// and a failing query come back as errors, distinct from too little space.
TEST_F(BundleInstallTest, PrepareRefusesWhenTheSpaceDoesNotSuffice) {
  OpenArchive target = archiveOf(bundlearchive::BundleEntries(version("2.5.0")));
  OpenArchive rollback = archiveOf(bundlearchive::BundleEntries(version("2.4.1")));
  auto measured = MeasureArchive(ctx(), target.archive, "Document.app");
  ASSERT_TRUE(measured.ok()) << measured.error().Message();
  EXPECT_EQ(measured->Entries, bundlearchive::BundleEntries(version("2.5.0")).size());

  std::vector<std::string> asked;
  uint64_t available = 0;
  // Captures by reference, so assigning to available changes the next answer without installing
  // the function again. It must not be called once these locals are gone.
  settings_.VolumeSpace = [&](const std::string& path) -> base::Result<VolumeSpace> {
    asked.push_back(path);
    return VolumeSpace{available};
  };
  settings_.MarginBytes = 1000;
  available = 1000;  // the margin alone
  auto refused = Prepare(ctx(), settings_, layout_, {target.archive, rollback.archive});
  // Too little space is a normal result carrying figures, so the call itself succeeds.
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  ASSERT_TRUE(refused->Insufficient.has_value());
  EXPECT_EQ(refused->Insufficient->Volume, "destination");
  EXPECT_EQ(refused->Insufficient->AvailableBytes, 1000);
  // Doubling the size of one archive covers both, since their contents differ only in version
  // strings of equal length. If one measured 5000 bytes, the requirement would have to exceed 1000
  // + 2 * 5000 = 11000, so something beyond contents and margin is counted too.
  EXPECT_GT(refused->Insufficient->RequiredBytes, 1000 + static_cast<int64_t>(2 * measured->Bytes));
  EXPECT_TRUE(protocol::IsValidDiskSpaceOutcome(*refused->Insufficient));
  // One query on the Applications directory serves both archives.
  EXPECT_EQ(asked, std::vector<std::string>{apps_});
  // The refusal comes before anything is created, so there is nothing to clean up.
  EXPECT_NE(::access(WorkDirectory(layout_).c_str(), F_OK), 0);

  // Exactly the required amount has to be enough: the comparison includes the boundary, and the
  // reported figure can be taken at its word.
  available = static_cast<uint64_t>(refused->Insufficient->RequiredBytes);
  auto enough = Prepare(ctx(), settings_, layout_, {target.archive, rollback.archive});
  ASSERT_TRUE(enough.ok());
  EXPECT_FALSE(enough->Insufficient.has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(WorkDirectory(layout_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Cancelled before the calls, with an archive that measured well above, so the context is the
  // only cause of failure.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(MeasureArchive(cancelled, target.archive, "Document.app").error(), base::ErrCancelled()));
  EXPECT_TRUE(base::Is(Prepare(cancelled, settings_, layout_, {target.archive}).error(), base::ErrCancelled()));

  settings_.VolumeSpace = [](const std::string& path) -> base::Result<VolumeSpace> {
    return base::PathErr("statvfs", path, EIO);
  };
  // A failed query keeps its errno and is not turned into a report of insufficient space.
  EXPECT_TRUE(base::IsErrno(Prepare(ctx(), settings_, layout_, {target.archive}).error(), EIO));
}

TEST_F(BundleInstallTest, ApplicationsDirectoryMustBeRootsAndClosedToOthers) {
  struct Case {
    const char* name;
    void (*make)(const std::string& dir);
    bool safe;
  };
  const Case cases[] = {
      {"root 0755", [](const std::string& d) { bundlefixture::MakeDirs(d, 0755); }, true},
      {"group-writable", [](const std::string& d) { bundlefixture::MakeDirs(d, 0775); }, false},
      {"writable by others", [](const std::string& d) { bundlefixture::MakeDirs(d, 0757); }, false},
      {"owned by another user",
       [](const std::string& d) {
         bundlefixture::MakeDirs(d, 0755);
         bundlefixture::Chown(d, bundlefixture::kForeignUID);
       },
       false},
      {"symbolic link",
       [](const std::string& d) {
         // The directory behind the link has acceptable mode and ownership, which leaves the link
         // itself as the reason to refuse.
         bundlefixture::MakeDirs(d + ".real", 0755);
         bundlefixture::Symlink(d + ".real", d);
       },
       false},
      {"missing", [](const std::string&) {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, apps1 to apps6, keeps earlier modes and owners out of later cases.
    // The last one is never created.
    const std::string d = dir_.Join("apps" + std::to_string(++n));
    c.make(d);
    base::Error err = CheckApplicationsDirectory(d, 0);
    if (c.safe) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrUnsafeApplicationsDirectory())) << err.Message();
      // Prepare makes the same check itself, so callers that skip CheckApplicationsDirectory are
      // refused as well.
      Layout l{d, "Document.app", kTransaction};
      OpenArchive a = archiveOf(bundlearchive::BundleEntries(version("2.5.0")));
      EXPECT_TRUE(base::Is(Prepare(ctx(), settings_, l, {a.archive}).error(), ErrUnsafeApplicationsDirectory()));
    }
  }
}

TEST_F(BundleInstallTest, ExtractorRunIsBoundedByTheContext) {
  // With exec the shell turns into the sleep, so the process Stage started is the one that has to
  // be killed. Arguments added after the script become positional parameters, which it ignores.
  settings_.ExtractorCommand = {"/bin/sh", "-c", "exec sleep 600"};
  OpenArchive a = archiveOf(bundlearchive::BundleEntries(version("2.5.0")));
  // 200 milliseconds against a sleep of 600 seconds: the run can end this early only through the
  // context.
  auto short_ctx = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  StageOutcome staged = Stage(short_ctx, settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
  ASSERT_TRUE(staged.Error);
  EXPECT_TRUE(base::Is(staged.Error, base::ErrDeadlineExceeded())) << staged.Error.Message();
  EXPECT_TRUE(staged.Diagnostics.Started);
  EXPECT_TRUE(staged.Diagnostics.Signaled);  // killed, not ended by itself
  EXPECT_EQ(staged.Diagnostics.NativeOutcome, "timedOut");
  EXPECT_TRUE(helperwire::validInstallerDiagnostics(staged.Diagnostics));
  EXPECT_NE(::access(StagingDirectory(layout_, Role::kTarget).c_str(), F_OK), 0);

  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Reuses the layout, since the timed-out run left nothing behind. A context that is already
  // cancelled must prevent the start of the process, not kill it afterwards.
  staged = Stage(cancelled, settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
  EXPECT_TRUE(base::Is(staged.Error, base::ErrCancelled()));
  EXPECT_FALSE(staged.Diagnostics.Started);
}

// Puts shell scripts in the extractor's place to check how its output and exit code are captured.
// Any non-zero exit here gives the same error, while the code itself is passed on in the
// diagnostics.
TEST_F(BundleInstallTest, ExtractorOutputIsBoundedAndMadeSafe) {
  OpenArchive a = archiveOf(bundlearchive::BundleEntries(version("2.5.0")));
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int64_t exitCode;
    std::string output;  // exact, or empty to check the bound only
    bool truncated;
  };
  // In the first row the bytes 0x01 and 0xFF each become a question mark while tab and newline
  // stay, giving "a?b?c", a tab, "d" and a newline. In the second the background sleep inherits
  // the output, so a reader waiting for end of file would hang until the deadline; Stage has to
  // finish once the direct child has exited.
  const Case cases[] = {
      {"control and invalid bytes", {"/bin/sh", "-c", "printf 'a\\001b\\377c\\td\\n'; exit 3"}, 3, "a?b?c\td\n", false},
      {"descendant keeps the output open",
       {"/bin/sh", "-c", "echo begun; sleep 600 & echo $! > " + dir_.Join("descendant") + "; exit 5"},
       5, "begun\n", false},
      {"flood", {"/bin/sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo 0123456789; i=$((i+1)); done; echo last; exit 4"},
       4, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.ExtractorCommand = c.command;
    StageOutcome staged = Stage(ctx(), settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
    EXPECT_TRUE(base::Is(staged.Error, ErrExtractionFailed()));
    EXPECT_EQ(staged.Diagnostics.ExitCode, c.exitCode);
    EXPECT_FALSE(staged.Diagnostics.Signaled);
    EXPECT_EQ(staged.Diagnostics.OutputTruncated, c.truncated);
    EXPECT_TRUE(helperwire::validInstallerDiagnostics(staged.Diagnostics));
    // The background sleep may still be running, so it is killed by the pid the script wrote down.
    // Removing the file keeps a later case from signalling that number again, when it might belong
    // to another process.
    if (auto pid = bundlearchive::ReadFile(dir_.Join("descendant")); !pid.empty()) {
      ::kill(std::stoi(pid), SIGKILL);
      ::unlink(dir_.Join("descendant").c_str());
    }
    if (!c.output.empty()) {
      EXPECT_EQ(staged.Diagnostics.Output, c.output);
    }
    if (c.truncated) {
      // The flood writes 3000 lines of 11 bytes and then 5 more, 33005 in all, which is over the
      // limit. The result must fill the limit exactly, with the oldest output dropped.
      EXPECT_EQ(staged.Diagnostics.Output.size(), helperwire::maxInstallerOutputBytes);
      EXPECT_TRUE(staged.Diagnostics.Output.ends_with("last\n"));  // the end is kept
    }
  }
  settings_.ExtractorCommand = {dir_.Join("absent-extractor")};
  StageOutcome staged = Stage(ctx(), settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
  EXPECT_TRUE(base::Is(staged.Error, ErrExtractionFailed())) << staged.Error.Message();
  EXPECT_FALSE(staged.Diagnostics.Started);
  // Without a process there is no exit code, and -1 stands for that; the diagnostics must still
  // count as valid.
  EXPECT_EQ(staged.Diagnostics.ExitCode, -1);
  EXPECT_TRUE(helperwire::validInstallerDiagnostics(staged.Diagnostics));
}

// Recreates the states an interrupted swap can leave behind and checks that JudgeSwap tells them
// apart by the identity Stage returned.
TEST_F(BundleInstallTest, JudgesSwapsAfterAnInterruption) {
  OpenArchive a = archiveOf(bundlearchive::BundleEntries(version("2.5.0")));
  EXPECT_TRUE(base::Is(Swap(layout_, Role::kTarget).error(), ErrNotStaged()));
  StageOutcome staged = Stage(ctx(), settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0")));
  ASSERT_FALSE(staged.Error) << staged.Error.Message();
  // The judgement follows from where the staged directory is found: still in its staging place
  // means not swapped, at the application path means swapped, in neither place means unknown.
  EXPECT_EQ(*JudgeSwap(layout_, Role::kTarget, staged.Staged), SwapState::kNotSwapped);
  // Interrupted after the swap was recorded as started but before the rename: staging again is
  // refused, the judgement is "not swapped", and Swap may run again.
  bundlefixture::WriteFile(SwapMarkerPath(layout_, Role::kTarget), "", 0600);
  EXPECT_TRUE(base::Is(
      Stage(ctx(), settings_, layout_, Role::kTarget, a.archive, expectationFor(version("2.5.0"))).Error,
      ErrSwapStarted()));
  EXPECT_EQ(*JudgeSwap(layout_, Role::kTarget, staged.Staged), SwapState::kNotSwapped);
  auto swapped = Swap(layout_, Role::kTarget);
  ASSERT_TRUE(swapped.ok());
  // Nothing was installed in this test before, so the swap had no old bundle to set aside.
  EXPECT_FALSE(swapped->Replaced);
  EXPECT_EQ(*JudgeSwap(layout_, Role::kTarget, staged.Staged), SwapState::kSwapped);
  // Someone else replaced the application: neither the staged bundle nor its place holds it.
  bundlefixture::Rename(ApplicationPath(layout_), dir_.Join("moved.app"));
  bundlefixture::BundleSpec spec;
  spec.version = "9.9.9";
  spec.format = bundlefixture::PlistFormat::kBinary;
  bundlefixture::BuildBundle(apps_, "Document.app", spec);
  EXPECT_EQ(*JudgeSwap(layout_, Role::kTarget, staged.Staged), SwapState::kUnknown);
  auto installed = InspectInstalled(layout_);
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(installed->Version, "9.9.9");  // binary property lists are read too
  EXPECT_EQ(installed->BundleIdentifier, spec.identifier);
}

}  // namespace
}  // namespace bundleinstall

namespace bundleinstall {
namespace {

// Runs the extractor directly, without Stage, to check its own handling of arguments and of the
// staging directory. The table expects 64 for unacceptable arguments, 70 for an unusable staging
// directory and 0 for success.
TEST_F(BundleInstallTest, ExtractorRefusesBadInvocations) {
  OpenArchive a = archiveOf(bundlearchive::BundleEntries(version("2.5.0")));
  const std::string empty = dir_.Join("empty");
  const std::string used = dir_.Join("used");
  bundlefixture::MakeDirs(empty, 0700);
  bundlefixture::MakeDirs(used, 0700);
  bundlefixture::WriteFile(used + "/leftover", "x");
  // The name archiveOf gave to the first archive of this test. The call above has to stay the
  // first one, or this path would name a different archive than the digest in use.
  const std::string archivePath = dir_.Join("artifact-1.tar");
  // The shell opens the archive as descriptor 3 and the staging path as descriptor 4, the way the
  // extractor expects to inherit them. A run ended by a signal gives -1, which matches no expected
  // code.
  auto run = [&](const std::string& staging, const std::string& bundle, const std::string& sha,
                 const std::string& stagingFd = "4") {
    const std::string command = std::string("'") + BUNDLE_EXTRACTOR_PATH + "' --archive-fd 3 --staging-fd " +
                                stagingFd + " --bundle-name '" + bundle + "' --sha256 " + sha +
                                " --max-bytes 1000000000 3<'" + archivePath + "' 4<'" + staging + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  struct Case {
    const char* name;
    std::string staging, bundle, sha;
    int code;
    // The default lets the other rows leave this out; only the first overrides it, with 3, so that
    // both options name the same descriptor.
    std::string stagingFd = "4";
  };
  // Order matters: the valid row comes last and uses the same empty directory as the three refused
  // ones before it. Since a directory with something in it gives 70, its success also shows that
  // those refusals wrote nothing there. The upper-case digest has the right length of 64 digits,
  // so only the letter case can be at fault.
  const Case cases[] = {
      {"staging descriptor is the archive's", empty, "Document.app", a.archive.Sha256, 64, "3"},
      {"bundle name without .app", empty, "Document", a.archive.Sha256, 64},
      {"upper-case digest", empty, "Document.app", std::string(64, 'A'), 64},
      {"staging directory not empty", used, "Document.app", a.archive.Sha256, 70},
      {"staging descriptor not a directory", archivePath, "Document.app", a.archive.Sha256, 70},
      {"valid", empty, "Document.app", a.archive.Sha256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.staging, c.bundle, c.sha, c.stagingFd), c.code);
  }
  // Checks the bundle that the valid row unpacked, so that row must have run by now.
  EXPECT_FALSE(appbundle::Verify(empty + "/Document.app", expectationFor(version("2.5.0")).Bundle, 0));
}

}  // namespace
}  // namespace bundleinstall
