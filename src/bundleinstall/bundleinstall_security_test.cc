// The install engine against paths swapped under it: removal and extraction go through directory
// descriptors, so a work directory or a subdirectory replaced by a symbolic link at the worst
// moment (a test hook makes the moment exact) never leads root's removal or writes outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "bundlearchive/bundlearchive.h"
#include "bundlefixture/bundlefixture.h"
#include "bundleinstall/bundleinstall.h"
#include "tempdir/tempdir.h"

namespace bundleinstall {
namespace {

using bundlearchive::BundleContent;

// Gives each test an applications directory and a separate victim directory under one temporary
// directory. A test moves a real directory aside in the middle of an operation and puts a link to
// the victim at its old path, so following that path even once would show up as a change in the
// victim.
class SwappedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so without root the paths and settings below stay unset and the
    // test body does not run.
    if (geteuid() != 0) GTEST_SKIP() << "installing root-owned bundles needs root";
    apps_ = dir_.Join("Applications");
    // Mode 0755 matters: the engine refuses an applications directory that its group or others can
    // write.
    bundlefixture::MakeDirs(apps_, 0755);
    victim_ = dir_.Join("victim");
    bundlefixture::MakeDirs(victim_, 0700);
    bundlefixture::WriteFile(victim_ + "/root-only", "keep", 0600);
    settings_.ExtractorCommand = {BUNDLE_EXTRACTOR_PATH};
    layout_ = Layout{apps_, "Document.app", "swapped"};
  }
  void TearDown() override {
    // Both hooks are process-wide and hold references to a test's locals. Clearing them here
    // covers a test that an ASSERT ended early.
    SetRemovalHookForTesting(nullptr);
    SetExtractionHookForTesting(nullptr);
  }

  std::string archive(const std::vector<bundlearchive::Entry>& entries) {
    const std::string path = dir_.Join("artifact-" + std::to_string(++archives_) + ".tar");
    bundlearchive::WriteArchive(path, entries, bundlearchive::Compression::kNone);
    return path;
  }

  // The victim directory holds exactly what it held before.
  void expectVictimUntouched() {
    EXPECT_EQ(bundlearchive::ReadFile(victim_ + "/root-only"), "keep");
    struct stat st {};
    // lstat does not follow links, so even a dangling link planted under this name would count as
    // a change.
    EXPECT_NE(::lstat((victim_ + "/Info.plist").c_str(), &st), 0);
    EXPECT_NE(::lstat((victim_ + "/planted").c_str(), &st), 0);
  }

  tempdir::TempDir dir_;
  std::string apps_, victim_;
  Settings settings_;
  Layout layout_;
  int archives_ = 0;
};

// Each case stages a real bundle, then swaps paths during the cleanup's own walk, at the moment
// the hook reports the chosen directory.
TEST_F(SwappedPathsTest, CleanupNeverRemovesThroughASwappedPath) {
  BundleContent content;
  const std::string path = archive(bundlearchive::BundleEntries(content));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The archive only borrows fd, which therefore has to outlive the loop. Reads use pread from
  // offset 0, so one descriptor serves all the cases.
  const Archive a{fd.get(), base::Sha256Hex(bundlearchive::ReadFile(path))};
  const Expectation e{appbundle::Identity{content.bundleName, content.identifier, content.version, content.executable},
                      updatecapability::InstalledExpectation{"macos", content.product, content.edition, content.version,
                                                             content.providerBundleName}};
  struct Case {
    const char* name;
    std::string at;  // the directory being removed when the swap happens
    std::function<void()> swap;
  };
  const std::string work = WorkDirectory(layout_);
  const std::string moved = apps_ + "/moved";
  const std::vector<Case> cases = {
      {"the work directory becomes a link",
       work,
       [&] {
         // The removal already holds the work directory open, so its descriptor follows the
         // directory to its new name while the old path now leads to the victim.
         bundlefixture::Rename(work, moved);
         bundlefixture::Symlink(victim_, work);
       }},
      {"a subdirectory becomes a link",
       work + "/target",
       [&] {
         // The target directory is open but not yet read, so the removal finds a link where the
         // bundle directory was.
         bundlefixture::Rename(work + "/target/Document.app", work + "/stashed");
         bundlefixture::Symlink(victim_, work + "/target/Document.app");
       }},
      {"the work directory, then its subdirectory",
       work + "/target",
       [&] {
         bundlefixture::Rename(work, moved);
         bundlefixture::Symlink(victim_, work);
         // The first rename carried the whole tree along, so the real subdirectory is now reached
         // under moved; going through work would lead into the victim.
         bundlefixture::Rename(moved + "/target/Document.app", moved + "/stashed");
         bundlefixture::Symlink(victim_, moved + "/target/Document.app");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageOutcome staged = Stage(base::Context::Background(), settings_, layout_, Role::kTarget, a, e);
    ASSERT_FALSE(staged.Error) << staged.Error.Message() << staged.Diagnostics.Output;
    bool swapped = false;
    SetRemovalHookForTesting([&](const std::string& dir) {
      // The swap must happen once only, because its renames no longer fit the tree after the first
      // run.
      if (dir == c.at && !swapped) {
        swapped = true;
        c.swap();
      }
    });
    (void)Finalize(layout_, "cleanup");
    SetRemovalHookForTesting(nullptr);
    // Without this check a hook that never fired would let the case pass with nothing tested.
    ASSERT_TRUE(swapped);
    expectVictimUntouched();
    // The links themselves were only ever removed or left, never followed.
    struct stat st {};
    // Only a link is removed here; a real work directory is left to the Finalize below.
    if (::lstat(work.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) bundlefixture::Remove(work);
    if (::lstat(moved.c_str(), &st) == 0) tempdir::RemoveTree(moved);
    // An absent work directory also counts as success, so this leaves a clean start for the next
    // case, which uses the same transaction name.
    ASSERT_FALSE(Finalize(layout_, "cleanup"));
  }
}

TEST_F(SwappedPathsTest, ExtractionNeverWritesThroughASwappedPath) {
  BundleContent content;
  std::vector<bundlearchive::Entry> entries = bundlearchive::BundleEntries(content);
  // The directory entry precedes its file, so Planted already exists when the hook fires for the
  // file inside it.
  entries.push_back(bundlearchive::Directory("Document.app/Contents/Planted/"));
  entries.push_back(bundlearchive::File("Document.app/Contents/Planted/planted", "written by root"));
  const std::string path = archive(entries);
  const std::string sha = base::Sha256Hex(bundlearchive::ReadFile(path));
  struct Case {
    const char* name;
    std::function<void(const std::string& staging)> swap;
    bool unpacks;  // the extraction ends well, in the directory it holds
  };
  const std::vector<Case> cases = {
      {"the staging directory becomes a link",
       [&](const std::string& staging) {
         // Extraction works from the descriptor opened earlier, so the remaining file lands in the
         // renamed directory and the run still succeeds.
         bundlefixture::Rename(staging, staging + ".moved");
         bundlefixture::Symlink(victim_, staging);
       },
       true},
      {"a directory being filled becomes a link",
       [&](const std::string& staging) {
         // The file's parent is resolved again below the staging descriptor with symbolic links
         // refused, so the link makes the extraction fail.
         bundlefixture::Rename(staging + "/Document.app/Contents/Planted", staging + "/aside");
         bundlefixture::Symlink(victim_, staging + "/Document.app/Contents/Planted");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extractor needs an empty directory, so each case gets its own: staging-1, then
    // staging-2.
    const std::string staging = dir_.Join("staging-" + std::to_string(++n));
    bundlefixture::MakeDirs(staging, 0700);
    base::UniqueFd archiveFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd stagingFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool swapped = false;
    SetExtractionHookForTesting([&](const std::string& entry) {
      if (entry == "Document.app/Contents/Planted/planted" && !swapped) {
        swapped = true;
        c.swap(staging);
      }
    });
    const std::string archiveArg = std::to_string(archiveFd.get()), stagingArg = std::to_string(stagingFd.get());
    std::vector<std::string> args = {"extract",     "--archive-fd", archiveArg, "--staging-fd",  stagingArg,
                                     "--bundle-name", "Document.app", "--sha256", sha, "--max-bytes", "100000000"};
    std::vector<char*> argv;
    // These pointers refer to the strings' own buffers, so args must stay unchanged until
    // RunExtractor returns.
    for (std::string& a : args) argv.push_back(a.data());
    // Running in this process lets the extractor see the hook and use the descriptor numbers as
    // they are.
    const int code = RunExtractor(static_cast<int>(argv.size()), argv.data());
    SetExtractionHookForTesting(nullptr);
    ASSERT_TRUE(swapped);
    // Only zero against nonzero is compared, so a refusal (65) and a failure (70) both satisfy the
    // second case.
    EXPECT_EQ(code == 0, c.unpacks) << code;
    expectVictimUntouched();
  }
}

}  // namespace
}  // namespace bundleinstall
