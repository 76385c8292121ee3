/*
 * Exercises the update feed from signing to offer choice, with keys and feeds built in memory.
 * Feeds go through SignFeed and VerifyFeed for the round trip, while fileWithText signs arbitrary
 * text so that a rule can be broken under a valid signature. The later tests add the client's
 * policy check, the choice of a release for one installation, and URL handling. The helpers share
 * one key pair per process, and the sample feed is the same on each call, so results can be
 * compared with a freshly built copy.
 */
#include "releasefeed/releasefeed.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "installhelperfixture/installhelperfixture.h"

namespace releasefeed {
namespace {

// Generated once and kept in a static, so that privateKey() and publicKey() are halves of the same
// pair however often they are called.
const installhelperfixture::KeyPair& keys() {
  static const installhelperfixture::KeyPair k = installhelperfixture::NewKeyPair();
  return k;
}
// Key is move-only, so the temporary result is cast to an rvalue to let value() hand the key out
// instead of copying it. The PEM is parsed anew on each call.
releasemanifest::Key privateKey() { return std::move(releasemanifest::LoadPrivateKey(keys().PrivatePem)).value(); }
releasemanifest::Key publicKey() { return std::move(releasemanifest::LoadPublicKey(keys().PublicPem)).value(); }

// The digest is taken over the name, not over any file, and appears in both the URL and the hash
// member. For "manifests" the URL is "manifests/", the 64 hex digits, then ".bin".
FileRef ref(const std::string& name, int64_t size) {
  const std::string sha = base::Sha256Hex(name);
  return FileRef{name + "/" + sha + ".bin", size, sha};
}

// By default a release is open to all buckets and has no minimum version. Both file references are
// the same for each release, so a text replacement on them hits the first release.
Release release(const std::string& version, const std::string& channel, int64_t rollout = 100,
                const std::string& minimum = "") {
  return Release{version, channel, rollout, minimum, "Fixes.", "", ref("manifests", 400), ref("artifacts", 5000)};
}

// Other tests rely on these values: serial 7 is the replay boundary, the text edits look for the
// single rollout of 50 and the single minimum of 1.0.0, and 1.2.0 is the only beta release.
Feed sampleFeed() {
  Feed f;
  f.SchemaVersion = 1;
  f.Product = "zantor-document";
  f.Edition = "public";
  f.Serial = 7;
  f.CreatedMs = 1765870000000;
  f.Releases = {release("1.0.0", "stable"), release("1.1.0", "stable", 50, "1.0.0"), release("1.2.0", "beta")};
  return f;
}

// A feed file whose signature covers exactly the given feed text.
std::string fileWithText(const std::string& text) {
  // SignBytes does not look at the content, so text that SignFeed would refuse still gets a
  // genuine signature.
  auto sig = releasemanifest::SignBytes(text, privateKey());
  EXPECT_TRUE(sig.ok());
  // The text is spliced in unchanged, because encoding it again would alter the bytes the
  // signature covers.
  return "{\"schemaVersion\":1,\"feed\":" + text + ",\"signature\":\"" + base::EncodeBase64URL(*sig) + "\"}";
}

TEST(ReleaseFeed, SignedFeedVerifiesToTheSameFeed) {
  auto file = SignFeed(sampleFeed(), privateKey());
  ASSERT_TRUE(file.ok());
  auto back = VerifyFeed(*file, publicKey());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, sampleFeed());
  // Ed25519 signatures are deterministic, so signing the same bytes again with the same key must
  // reproduce the whole file byte for byte, including the layout around the feed.
  EXPECT_EQ(fileWithText(strictjson::Encode(sampleFeed())), *file);
}

TEST(ReleaseFeed, AWrongSignatureIsRefused) {
  auto file = SignFeed(sampleFeed(), privateKey());
  ASSERT_TRUE(file.ok());
  // A second well-formed pair makes the signature mismatch the only reason for refusal, not a key
  // that fails to load.
  const installhelperfixture::KeyPair other = installhelperfixture::NewKeyPair();
  auto otherKey = releasemanifest::LoadPublicKey(other.PublicPem);
  ASSERT_TRUE(otherKey.ok());
  auto wrongKey = VerifyFeed(*file, *otherKey);
  ASSERT_FALSE(wrongKey.ok());
  EXPECT_TRUE(base::Is(wrongKey.error(), ErrInvalidSignature()));

  std::string altered = *file;
  // Both strings are 19 characters long and 90 is still a permitted percentage, so the altered
  // feed stays well formed and only the signature can give it away.
  const size_t at = altered.find("\"rolloutPercent\":50");
  ASSERT_NE(at, std::string::npos);
  altered.replace(at, 19, "\"rolloutPercent\":90");
  auto changed = VerifyFeed(altered, publicKey());
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(base::Is(changed.error(), ErrInvalidSignature()));
}

// Each text in the table is signed as it stands, so the expected error is ErrInvalidFeed and not
// ErrInvalidSignature: a good signature does not excuse a broken rule.
TEST(ReleaseFeed, SignedTextThatBreaksTheRulesIsRefused) {
  const std::string good = strictjson::Encode(sampleFeed());
  // Changes the first match only. A pattern that is not found fails the test, since the untouched
  // text would otherwise be a valid feed and the case would test nothing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Several cases keep the meaning and change only the form: one extra space, or 400.0 for 400.
  // Setting 1.2.0 to 1.1.0 repeats a version across the beta and stable channels, which shows that
  // versions must be unique in the whole feed and not per channel.
  const Case cases[] = {
      {"not canonical", "{ " + good.substr(1)},
      {"channel characters", replaced("\"channel\":\"beta\"", "\"channel\":\"Beta!\"")},
      {"rollout above 100", replaced("\"rolloutPercent\":50", "\"rolloutPercent\":101")},
      {"minimum above the version", replaced("\"minimumVersion\":\"1.0.0\"", "\"minimumVersion\":\"1.2.0\"")},
      {"version twice", replaced("\"version\":\"1.2.0\"", "\"version\":\"1.1.0\"")},
      {"url leaves the directory", replaced("\"url\":\"manifests/", "\"url\":\"../")},
      {"absolute url", replaced("\"url\":\"manifests/", "\"url\":\"/")},
      {"serial 0", replaced("\"serial\":7", "\"serial\":0")},
      {"other edition", replaced("\"edition\":\"public\"", "\"edition\":\"private\"")},
      {"unknown member", replaced("\"serial\":7", "\"serial\":7,\"extra\":1")},
      {"missing member", replaced("\"notesUrl\":\"\",", "")},
      {"fractional size", replaced("\"size\":400", "\"size\":400.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = VerifyFeed(fileWithText(c.text), publicKey());
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), ErrInvalidFeed())) << out.error().Message();
  }
  for (std::string_view junk : {"", "{}", "[1]", "{\"schemaVersion\":1,\"feed\":{},\"signature\":\"x\"}"}) {
    auto out = VerifyFeed(junk, publicKey());
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), ErrInvalidFeed()));
  }
  // The signer applies the rules too: one capital letter in a channel name is enough to stop it
  // from producing a file.
  Feed invalid = sampleFeed();
  invalid.Releases[0].Channel = "Stable";
  EXPECT_TRUE(base::Is(SignFeed(invalid, privateKey()).error(), ErrInvalidFeed()));
}

TEST(ReleaseFeed, TheClientRefusesAReplayedAFrozenOrAForeignFeed) {
  auto file = SignFeed(sampleFeed(), privateKey());
  ASSERT_TRUE(file.ok());
  const int64_t day = 24 * 3600 * 1000;
  // The reference client has already accepted serial 7, and its clock stands one day after the
  // feed's creation with two days allowed.
  const Policy base{"zantor-document", "public", 7, sampleFeed().CreatedMs + day, 2 * day};
  struct Case {
    const char* name;
    Policy policy;
    base::Error want;  // empty: accepted
  };
  // Works on a copy of the base policy, so each case differs from the accepted one in just the
  // named respect.
  auto with = [&](auto change) {
    Policy p = base;
    change(p);
    return p;
  };
  // Serial 7 against a highest of 7 passes, so fetching the same feed again is no replay, while a
  // highest of 8 refuses it. In the frozen case the age is 1 + 2 = 3 days against a limit of 2; at
  // exactly 2 days the feed is still accepted.
  const Case cases[] = {
      {"same serial as accepted before", base, base::Error()},
      {"first feed", with([](Policy& p) { p.HighestSerial = 0; }), base::Error()},
      {"older serial than accepted", with([](Policy& p) { p.HighestSerial = 8; }), ErrFeedReplayed()},
      {"frozen", with([&](Policy& p) { p.NowMs += 2 * day; }), ErrFeedExpired()},
      {"at the bound", with([&](Policy& p) { p.NowMs = sampleFeed().CreatedMs + p.MaxAgeMs; }), base::Error()},
      {"other product", with([](Policy& p) { p.Product = "other"; }), ErrFeedMismatch()},
      {"other edition", with([](Policy& p) { p.Edition = "testing"; }), ErrFeedMismatch()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = VerifyForClient(*file, publicKey(), c.policy);
    if (!c.want) {
      EXPECT_TRUE(out.ok()) << out.error().Message();
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_TRUE(base::Is(out.error(), c.want)) << out.error().Message();
    }
  }
}

TEST(ReleaseFeed, ChoosesTheNewestReleaseThisInstallationMayTake) {
  Feed feed = sampleFeed();
  // The list is not in version order, and 1.4.0 is the newest stable release but has rollout 0, so
  // taking the last or the highest entry would give wrong answers.
  feed.Releases = {
      release("1.1.0", "stable"),
      release("1.2.0", "stable", 30),
      release("1.3.0", "stable", 100, "1.1.0"),
      release("2.0.0", "beta"),
      release("1.4.0", "stable", 0),
  };
  struct Case {
    const char* name;
    std::string channel;
    std::string installed;
    int bucket;
    std::string want;  // "" none
  };
  // A bucket is inside a rollout when it is lower than the percentage. From 1.0.0 the minimum of
  // 1.3.0 is not met, so bucket 10 gets 1.2.0 (10 < 30), while bucket 30 is just outside and falls
  // back to 1.1.0.
  const Case cases[] = {
      {"below the minimum of the newest", "stable", "1.0.0", 10, "1.2.0"},
      {"outside the rollout too", "stable", "1.0.0", 30, "1.1.0"},
      {"minimum met", "stable", "1.1.0", 99, "1.3.0"},
      {"rollout 0 offers nothing", "stable", "1.3.0", 0, ""},
      {"other channel", "beta", "1.0.0", 99, "2.0.0"},
      {"nothing newer", "beta", "2.0.0", 0, ""},
      {"unknown channel", "nightly", "1.0.0", 0, ""},
      {"minimum met exactly, below the newest's rollout", "stable", "1.1.0", 0, "1.3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = ChooseOffer(feed, c.channel, c.installed, c.bucket);
    EXPECT_EQ(offer ? offer->Version : "", c.want);
  }
  // Raising the rollout only adds installations.
  for (int bucket = 0; bucket < 100; ++bucket) {
    Feed raised = feed;
    raised.Releases[1].RolloutPercent = 60;
    auto before = ChooseOffer(feed, "stable", "1.0.0", bucket);
    auto after = ChooseOffer(raised, "stable", "1.0.0", bucket);
    // Only buckets 0 to 29 had 1.2.0 before, and they must keep it at 60. Buckets 30 to 59 may
    // move up from 1.1.0, so they are not compared.
    if (before && before->Version == "1.2.0") {
      EXPECT_EQ(after->Version, "1.2.0") << bucket;
    }
  }
  // Lookup by version ignores channel, rollout and minimum.
  EXPECT_EQ(FindRelease(feed, "2.0.0")->Channel, "beta");
  EXPECT_FALSE(FindRelease(feed, "9.9.9"));
}

TEST(ReleaseFeed, RelativeURLsAndTheirResolution) {
  for (std::string_view ok : {"feed.json", "artifacts/abc.tar.gz", "a/b/c-d_e.f"}) EXPECT_TRUE(ValidRelativeURL(ok)) << ok;
  for (std::string_view bad : {"", "/a", "a//b", "a/", "./a", "a/../b", "a?b", "http://x/a", "a b"}) {
    EXPECT_FALSE(ValidRelativeURL(bad)) << bad;
  }
  // The reference replaces the last path segment of the feed's URL. In the next check the query
  // goes with it, while the port stays.
  EXPECT_EQ(ResolveURL("https://cdn.example/app/feed.json", "artifacts/x.tar.gz"),
            "https://cdn.example/app/artifacts/x.tar.gz");
  EXPECT_EQ(ResolveURL("http://127.0.0.1:80/feed.json?v=2", "m/x.json"), "http://127.0.0.1:80/m/x.json");
}

}  // namespace
}  // namespace releasefeed
