/*
 * Runs the real release tool to build a signed feed in a temporary site directory, serves that
 * directory over a local HTTP server, and drives CheckForUpdate and Download against it as an
 * application would. Each test publishes first, then checks, then downloads, because the offer
 * returned by the check is the input of the download. The user directory carries the client's
 * cache from one call to the next, so repeated calls within a test build on each other. Server
 * faults, an edited feed file and a replaced clock produce the failures, and each is recognised by
 * its error identity.
 */
#include "appupdate/releases.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "appupdate/appupdate.h"
#include "appupdate/test_release.h"
#include "base/crypto.h"
#include "bundlearchive/bundlearchive.h"
#include "httpserver/httpserver.h"
#include "installhelperfixture/installhelperfixture.h"
#include "tempdir/tempdir.h"

namespace appupdate {
namespace {

using testhttp::Fault;
using K = testhttp::Fault::Kind;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an error from here.
std::string readFile(const std::string& path) { return testing::ReadWhole(path); }
void writeFile(const std::string& path, const std::string& content) { testing::WriteWhole(path, content); }
// Returns 0 on success, 127 when the tool could not be executed and -1 when it did not exit
// normally; comparing with 0 therefore catches all three kinds of failure.
int release(std::vector<std::string> args) { return testing::RunReleaseTool(FENRA_RELEASE, std::move(args)); }

// Freezes only the wall clock, which feed expiry is judged by. Steady time stays real, so anything
// measured on it still moves forward.
class fixedClock final : public base::Clock {
 public:
  explicit fixedClock(int64_t ms) : ms_(ms) {}
  int64_t NowMillis() const override { return ms_; }
  // One millisecond is 1,000,000 ns; a present-day value of about 1.7e12 ms becomes 1.7e18 ns,
  // which still fits in 64 bits.
  int64_t NowNanos() const override { return ms_ * 1000000; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }

 private:
  int64_t ms_;
};

class ReleasesTest : public ::testing::Test {
 protected:
  ReleasesTest() : server_(site_.path()) {
    // EXPECT is used because the ASSERT macros return from the enclosing function, which a
    // constructor does not allow. The key pair must exist before the public half is read two lines
    // below.
    EXPECT_EQ(release({"keygen", "--out", keys_.path()}), 0);
    source_.URL = server_.URL("feed.json");
    source_.TrustedKeyPem = readFile(keys_.Join("release-signing.pub.pem"));
    // Product and edition come from the same fixture that artifact() archives, so the client's
    // identity matches the published releases.
    const auto bundle = installhelperfixture::ProductBundle("1.0.0");
    source_.Product = bundle.product;
    source_.Edition = bundle.edition;
    source_.Channel = "stable";
    source_.InstalledVersion = "1.0.0";
    // A short backoff keeps retries from slowing the tests, and three attempts leave room for the
    // second request that a cut transfer needs.
    source_.Transfer.InitialBackoff = std::chrono::milliseconds(5);
    source_.Transfer.MaxAttempts = 3;
  }
  // The archive stays in work_ after publishing, so tests can compare the cached bytes with
  // exactly what was handed to the tool.
  std::string artifact(const std::string& version) {
    const std::string path = work_.Join("app-" + version + ".tar.gz");
    bundlearchive::WriteArchive(path, bundlearchive::BundleEntries(installhelperfixture::ProductBundle(version)),
                                bundlearchive::Compression::kGzip);
    return path;
  }
  // Builds the archive and publishes it into the served directory in one step. Options in extra go
  // after the standard ones, as with the rollout percentage.
  int publish(const std::string& version, const std::string& channel = "stable",
              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish",         "--key",     keys_.Join("release-signing.pem"),
                                     "--feed",          site_.path(), "--artifact",
                                     artifact(version), "--version", version,
                                     "--channel",       channel};
    args.insert(args.end(), extra.begin(), extra.end());
    return release(args);
  }
  // Returns an empty string both when the cache directory cannot be resolved and when the entry is
  // missing, so a comparison with real content fails in either case.
  std::string cached(std::string_view kind, const std::string& key) {
    auto dir = CacheDirectory(user_.path(), kind);
    return dir.ok() ? readFile(*dir + "/" + key) : "";
  }

  // Members are constructed in this order and server_ is built from site_.path(), so site_ has to
  // stay declared before it.
  tempdir::TempDir keys_, site_, work_, user_;
  testhttp::Server server_;
  FeedSource source_;
};

// Both versions are published because Download needs the installed 1.0.0 as the way back as well
// as the new 1.1.0. The second publish gives the feed serial 2.
TEST_F(ReleasesTest, APublishedReleaseIsFoundDownloadedAndVerifiedResumingAfterACut) {
  ASSERT_EQ(publish("1.0.0"), 0);
  ASSERT_EQ(publish("1.1.0"), 0);
  auto offer = CheckForUpdate(base::Context::Background(), user_.path(), source_);
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->Target.Version, "1.1.0");
  ASSERT_TRUE((*offer)->Installed.has_value());
  EXPECT_EQ((*offer)->FeedSerial, 2);

  const std::string artifactPath = "/" + (*offer)->Target.Artifact.URL;
  const int64_t size = (*offer)->Target.Artifact.Size;
  // The first response stops halfway. For a 1000-byte artifact, bytes 0 to 499 arrive and the
  // second request must ask for "bytes=500-"; a restart from zero would fail the range check
  // below.
  server_.Plan(artifactPath, {Fault{K::Cut, size / 2}});
  download::Progress last;
  source_.Transfer.OnProgress = [&](const download::Progress& p) { last = p; };
  auto update = Download(base::Context::Background(), user_.path(), source_, **offer);
  ASSERT_TRUE(update.ok()) << update.error().Message();
  EXPECT_EQ(server_.Requests(artifactPath), 2);
  EXPECT_EQ(server_.LastHeaders(artifactPath)["range"], "bytes=" + std::to_string(size / 2) + "-");

  EXPECT_EQ(update->TargetVersion, "1.1.0");
  EXPECT_EQ(update->RollbackVersion, "1.0.0");
  EXPECT_EQ(cached(protocol::CacheEntryKindArtifact, update->TargetInstaller.CacheKey),
            readFile(work_.Join("app-1.1.0.tar.gz")));
  EXPECT_EQ(cached(protocol::CacheEntryKindArtifact, update->RollbackInstaller.CacheKey),
            readFile(work_.Join("app-1.0.0.tar.gz")));
  // Describing each entry afresh from disk must give the reference the download returned.
  // InstallAndRelaunch makes the same comparison before it prepares an operation.
  for (const protocol::CacheReference* ref : {&update->TargetManifest, &update->TargetInstaller,
                                              &update->RollbackManifest, &update->RollbackInstaller}) {
    auto described = DescribeCacheEntry(user_.path(), ref->Kind, ref->CacheKey);
    ASSERT_TRUE(described.ok()) << ref->CacheKey;
    EXPECT_EQ(*described, *ref);
  }
  // The manifest is verified on its own with the feed's key, and its installer hash is then tied
  // to the archive actually cached.
  auto manifest = releasemanifest::Verify(
      cached(protocol::CacheEntryKindReleaseManifest, update->TargetManifest.CacheKey), source_.TrustedKeyPem);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->InstallerSha256, update->TargetInstaller.SHA256);
  // The total spans all four files, and the resumed half must not be counted twice, or Done would
  // not end equal to Total.
  EXPECT_EQ(last.Total, last.Done);
  EXPECT_EQ(last.Total, update->TargetManifest.Size + update->TargetInstaller.Size + update->RollbackManifest.Size +
                            update->RollbackInstaller.Size);

  // Everything is cached now: a second download fetches nothing.
  const int64_t sent = server_.BodyBytesSent();
  ASSERT_TRUE(Download(base::Context::Background(), user_.path(), source_, **offer).ok());
  EXPECT_EQ(server_.BodyBytesSent(), sent);
}

// The client follows stable at 1.0.0, so a newer version that exists only in beta is no offer: the
// call succeeds with an empty optional.
TEST_F(ReleasesTest, TheFeedIsAskedForWithItsValidatorsAndChecksTheChannelAndRollout) {
  ASSERT_EQ(publish("1.0.0"), 0);
  ASSERT_EQ(publish("1.1.0", "beta"), 0);
  auto none = CheckForUpdate(base::Context::Background(), user_.path(), source_);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  auto again = CheckForUpdate(base::Context::Background(), user_.path(), source_);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(server_.LastHeaders("/feed.json")["if-none-match"].empty());

  // Buckets run from 0 to 99, so 0 and 100 percent decide the same way whichever bucket this user
  // directory got; a value in between would make the result depend on it.
  ASSERT_EQ(publish("1.2.0", "stable", {"--rollout", "0"}), 0);
  auto held = CheckForUpdate(base::Context::Background(), user_.path(), source_);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->has_value());
  ASSERT_EQ(release({"rollout", "--key", keys_.Join("release-signing.pem"), "--feed", site_.path(), "--version",
                     "1.2.0", "--rollout", "100"}),
            0);
  auto offered = CheckForUpdate(base::Context::Background(), user_.path(), source_);
  ASSERT_TRUE(offered.ok());
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->Target.Version, "1.2.0");

  auto bucket = RolloutBucket(user_.path());
  ASSERT_TRUE(bucket.ok());
  EXPECT_GE(*bucket, 0);
  EXPECT_LE(*bucket, 99);
  // The bucket has to be stable for a user directory, otherwise a user would drift in and out of a
  // partial rollout between checks.
  EXPECT_EQ(*RolloutBucket(user_.path()), *bucket);
}

TEST_F(ReleasesTest, AWrongSignatureAnOlderSerialAndAFrozenFeedAreRefused) {
  ASSERT_EQ(publish("1.0.0"), 0);
  ASSERT_EQ(publish("1.1.0"), 0);
  // Keeps the signed serial-2 feed, whose signature remains valid when it is put back later; only
  // its age can get it refused.
  const std::string older = readFile(site_.Join("feed.json"));
  ASSERT_EQ(release({"refresh", "--key", keys_.Join("release-signing.pem"), "--feed", site_.path()}), 0);
  ASSERT_TRUE(CheckForUpdate(base::Context::Background(), user_.path(), source_).ok());

  // The serial-2 feed served again after serial 3 was accepted.
  writeFile(site_.Join("feed.json"), older);
  auto replayed = CheckForUpdate(base::Context::Background(), user_.path(), source_);
  ASSERT_FALSE(replayed.ok());
  EXPECT_TRUE(base::Is(replayed.error(), releasefeed::ErrFeedReplayed())) << replayed.error().Message();
  EXPECT_NE(replayed.error().Message().find(source_.URL), std::string::npos);

  // The site still serves the replayed feed here, yet the expected error is the signature one, so
  // a wrong key is reported ahead of an old serial.
  FeedSource otherKey = source_;
  otherKey.TrustedKeyPem = installhelperfixture::NewKeyPair().PublicPem;
  auto wrong = CheckForUpdate(base::Context::Background(), user_.path(), otherKey);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), releasefeed::ErrInvalidSignature())) << wrong.error().Message();

  // Replaces the replayed file with a newly signed feed and has it accepted, so the refusal below
  // can come only from the later clock.
  ASSERT_EQ(release({"refresh", "--key", keys_.Join("release-signing.pem"), "--feed", site_.path()}), 0);
  ASSERT_TRUE(CheckForUpdate(base::Context::Background(), user_.path(), source_).ok());
  // Thirty days on, the same feed (the server answers 304) is frozen.
  fixedClock later(base::DefaultClock().NowMillis() + 30LL * 24 * 3600 * 1000);
  FeedSource frozen = source_;
  frozen.Clock = &later;
  auto expired = CheckForUpdate(base::Context::Background(), user_.path(), frozen);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(base::Is(expired.error(), releasefeed::ErrFeedExpired())) << expired.error().Message();
}

// The entry is looked up by its computed key, since a failed download returns no reference to look
// it up with.
TEST_F(ReleasesTest, WrongBytesAreRefusedWithTheCacheUnchanged) {
  ASSERT_EQ(publish("1.0.0"), 0);
  ASSERT_EQ(publish("1.1.0"), 0);
  auto offer = CheckForUpdate(base::Context::Background(), user_.path(), source_);
  ASSERT_TRUE(offer.ok() && offer->has_value());
  server_.Plan("/" + (*offer)->Target.Artifact.URL, {Fault{K::WrongBytes, 100}});
  auto update = Download(base::Context::Background(), user_.path(), source_, **offer);
  ASSERT_FALSE(update.ok());
  EXPECT_TRUE(base::Is(update.error(), download::ErrDigestMismatch())) << update.error().Message();
  auto entry = DescribeCacheEntry(user_.path(), protocol::CacheEntryKindArtifact,
                                  ArtifactCacheKey(source_.Product, "1.1.0"));
  EXPECT_FALSE(entry.ok());
}

// A missing release for the installed version does not suppress the offer; it leaves Installed
// empty, and the refusal comes from Download, which will not hand over an update without a way
// back.
TEST_F(ReleasesTest, WithoutTheInstalledVersionsReleaseThereIsNoRollbackPair) {
  ASSERT_EQ(publish("1.1.0"), 0);
  auto offer = CheckForUpdate(base::Context::Background(), user_.path(), source_);
  ASSERT_TRUE(offer.ok() && offer->has_value());
  EXPECT_FALSE((*offer)->Installed.has_value());
  auto update = Download(base::Context::Background(), user_.path(), source_, **offer);
  ASSERT_FALSE(update.ok());
  EXPECT_TRUE(base::Is(update.error(), ErrNoRollbackRelease())) << update.error().Message();
}

}  // namespace
}  // namespace appupdate
