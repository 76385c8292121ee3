/*
 * Turns a verified update feed into an offer, and an offer into two manifest and artifact pairs in
 * the cache, one to install and one to go back to. CheckForUpdate reads and rewrites a small state
 * record that carries the rollout bucket, the highest serial and the server's validators from one
 * call to the next. Its Offer is the input of Download, which does not touch that record but works
 * on the cache alone. Nothing from the feed is stored before it verifies, and a manifest is
 * checked before the artifact it vouches for is fetched.
 */
#include "appupdate/releases.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "appupdate/appupdate.h"
#include "base/crypto.h"
#include "base/path.h"
#include "operation/files.h"
#include "strictjson/strictjson.h"

namespace appupdate {

const base::Error& ErrNoRollbackRelease() {
  static const base::Error err = base::NewError("installed version's release is not available");
  return err;
}
const base::Error& ErrReleaseMismatch() {
  static const base::Error err = base::NewError("release manifest does not match the feed");
  return err;
}

namespace {

constexpr int64_t stateMaxBytes = 16384;

// <userData>/updater/feed/state.json
struct feedState {
  int64_t SchemaVersion = 1;
  // -1 lies outside 0..99, so a record whose bucket was never set fails the range check in
  // loadState.
  int64_t RolloutBucket = -1;
  int64_t HighestSerial = 0;
  std::string URL;
  std::string ETag;
  std::string LastModified;
};

// The pointer is never read and only selects the type. These key names are the on-disk format for
// both writing and reading, so renaming one breaks the match with state files already written.
constexpr auto JSONFields(const feedState*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &feedState::SchemaVersion),
                            Field("rolloutBucket", &feedState::RolloutBucket),
                            Field("highestSerial", &feedState::HighestSerial), Field("url", &feedState::URL),
                            Field("etag", &feedState::ETag), Field("lastModified", &feedState::LastModified));
}

bool present(const std::string& path) {
  // lstat looks at the entry itself, so a dangling symbolic link counts as present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the directory (mode 0700) when missing; an existing entry must be a real directory.
base::Error ensureDirectories(const std::string& root, std::initializer_list<std::string_view> chain) {
  std::string path = base::CleanPath(root);
  for (std::string_view element : chain) {
    path = base::JoinPath(path, element);
    // Parents come before children: {"updater", "feed"} makes root/updater, then
    // root/updater/feed. The root itself is not created, so mkdir fails when it is missing. EEXIST
    // is accepted here because the lstat below decides whether the existing entry will do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::PathErr("mkdir", path, errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::PathErr("lstat", path, errno);
    if (!S_ISDIR(st.st_mode)) return base::Wrap(path, ErrInvalidInput());
  }
  return base::Error();
}

std::string feedDirectory(const std::string& userDataPath) { return base::JoinPath(userDataPath, "updater/feed"); }

base::Result<int> drawBucket() {
  for (;;) {
    uint8_t b = 0;
    RETURN_IF_ERROR(base::RandomFill(&b, 1));
    // A byte has 256 values, which 100 does not divide. Keeping only 0..199 gives each bucket
    // exactly two bytes, so 37 and 137 both yield 37, while 200..255 are drawn again. A plain b %
    // 100 would favour 0..55.
    if (b < 200) return b % 100;  // uniform over 0..99
  }
}

base::Error writeState(const std::string& userDataPath, const feedState& state) {
  return operation::writeAtomicFile(operation::SystemFileCalls(), feedDirectory(userDataPath), "state.json",
                                    ".state.", strictjson::Encode(state));
}

// The state, with a bucket drawn and recorded when there is none yet.
base::Result<feedState> loadState(const std::string& userDataPath) {
  if (!base::IsAbsolutePath(userDataPath)) return ErrInvalidInput();
  RETURN_IF_ERROR(ensureDirectories(userDataPath, {"updater", "feed"}));
  const std::string path = base::JoinPath(feedDirectory(userDataPath), "state.json");
  feedState state;
  // A state file that is there but cannot be read or fails the checks is an error and is not
  // replaced. Starting afresh would set HighestSerial back to 0 and move the installation to
  // another bucket.
  if (present(path)) {
    ASSIGN_OR_RETURN(std::string bytes, operation::readBoundedFile(operation::SystemFileCalls(), path, stateMaxBytes));
    if (strictjson::Decode(bytes, &state, 2) || state.SchemaVersion != 1 || state.RolloutBucket < 0 ||
        state.RolloutBucket > 99 || state.HighestSerial < 0) {
      return base::Wrap(path, ErrCacheEntryInvalid());
    }
    return state;
  }
  ASSIGN_OR_RETURN(int bucket, drawBucket());
  state.RolloutBucket = bucket;
  // The bucket is handed out only once it is recorded; if the write fails the caller gets the
  // error, not a number that the next call would draw differently.
  RETURN_IF_ERROR(writeState(userDataPath, state));
  return state;
}

// One file of a release and where it goes.
struct wantedFile {
  // This is a view, so the text must outlive the entry; Download passes protocol constants.
  std::string_view kind;
  std::string key;
  releasefeed::FileRef ref;
  // Points into the DownloadedUpdate being built, which must stay in place while the list is in
  // use.
  protocol::CacheReference* out;
};

// The cached entry when it is exactly the announced file.
bool cachedAlready(const std::string& userDataPath, const wantedFile& w) {
  auto held = DescribeCacheEntry(userDataPath, w.kind, w.key);
  // An entry that cannot be described counts as not cached, so the file is fetched and no error is
  // raised.
  return held.ok() && held->Size == w.ref.Size && held->SHA256 == w.ref.SHA256;
}

// The cached manifest verifies with the key and names this version and artifact digest.
base::Error checkManifest(const std::string& userDataPath, const FeedSource& source, const releasemanifest::Key& key,
                          const std::string& version, const protocol::CacheReference& manifest,
                          const protocol::CacheReference& artifact) {
  ASSIGN_OR_RETURN(std::string dir, CacheDirectory(userDataPath, manifest.Kind));
  const std::string path = base::JoinPath(dir, manifest.CacheKey);
  ASSIGN_OR_RETURN(std::string bytes,
                   operation::readBoundedFile(operation::SystemFileCalls(), path, protocol::releaseManifestMaxBytes));
  // The signature is verified over the bytes first; the fields compared below are taken only from
  // a manifest that passed.
  auto m = releasemanifest::Verify(bytes, key);
  if (!m.ok()) return base::Wrap("release manifest " + path, m.error());
  // The digest is compared with the artifact's reference, not with a file, which is why this check
  // can run before the artifact has been downloaded.
  if (m->Product != source.Product || m->Edition != source.Edition || m->Version != version ||
      m->InstallerSha256 != artifact.SHA256) {
    return base::Wrap("release manifest " + path + " (version " + m->Version + ")", ErrReleaseMismatch());
  }
  return base::Error();
}

}  // namespace

// Product "app" and version "2.0.0" give "app-2.0.0.manifest"; the artifact's key has the same
// stem and ends in ".tar.gz". Changing either form makes entries already cached impossible to
// find.
std::string ManifestCacheKey(std::string_view product, std::string_view version) {
  return std::string(product) + "-" + std::string(version) + ".manifest";
}
std::string ArtifactCacheKey(std::string_view product, std::string_view version) {
  return std::string(product) + "-" + std::string(version) + ".tar.gz";
}

base::Result<int> RolloutBucket(const std::string& userDataPath) {
  // The first call may create the directories and the state file. loadState returns only buckets
  // in 0..99, so the cast loses nothing.
  ASSIGN_OR_RETURN(feedState state, loadState(userDataPath));
  return static_cast<int>(state.RolloutBucket);
}

base::Result<std::optional<Offer>> CheckForUpdate(const base::Context& ctx, const std::string& userDataPath,
                                                  const FeedSource& source) {
  // A key that does not load ends the call before the disk or the network is touched.
  ASSIGN_OR_RETURN(releasemanifest::Key key, releasemanifest::LoadPublicKey(source.TrustedKeyPem));
  ASSIGN_OR_RETURN(feedState state, loadState(userDataPath));
  const std::string storedPath = base::JoinPath(feedDirectory(userDataPath), "feed.json");
  download::Validators known;
  // Validators are sent only when they belong to this URL and the stored feed is still there.
  // Otherwise they stay empty and a full answer is asked for, since a 304 would leave no body to
  // use.
  if (state.URL == source.URL && present(storedPath)) known = {state.ETag, state.LastModified};

  ASSIGN_OR_RETURN(download::Document doc,
                   download::FetchDocument(ctx, source.URL, releasefeed::FeedMaxBytes, known, source.Transfer));
  std::string bytes = doc.Body;
  if (doc.NotModified) {
    auto stored = operation::readBoundedFile(operation::SystemFileCalls(), storedPath, releasefeed::FeedMaxBytes);
    if (!stored.ok()) return base::Wrap("feed " + source.URL + ": 304 without a stored feed", stored.error());
    bytes = std::move(*stored);
  }
  const releasefeed::Policy policy{source.Product, source.Edition, state.HighestSerial, source.Clock->NowMillis(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(source.MaxFeedAge).count()};
  // A stored feed reused after a 304 goes through the same verification as a new one, because its
  // age is measured against the present time and it may have grown too old since. A refused feed
  // returns here, leaving both feed.json and the state as they were.
  auto feed = releasefeed::VerifyForClient(bytes, key, policy);
  if (!feed.ok()) return base::Wrap("feed " + source.URL, feed.error());

  if (!doc.NotModified) {
    // The feed first, then the state that describes it: the validators never name a feed that
    // is not stored.
    RETURN_IF_ERROR(operation::writeAtomicFile(operation::SystemFileCalls(), feedDirectory(userDataPath), "feed.json",
                                               ".feed.", bytes));
  }
  // The maximum keeps the recorded serial from ever falling: 41 recorded and 42 in the feed gives
  // 42.
  state.HighestSerial = std::max(state.HighestSerial, feed->Serial);
  state.URL = source.URL;
  state.ETag = doc.Current.ETag;
  state.LastModified = doc.Current.LastModified;
  // The state is written whether or not there is an offer, so the serial advances even when this
  // installation is not offered anything.
  RETURN_IF_ERROR(writeState(userDataPath, state));

  auto target = releasefeed::ChooseOffer(*feed, source.Channel, source.InstalledVersion,
                                         static_cast<int>(state.RolloutBucket));
  // Having no offer is a success with an empty optional, not an error.
  if (!target) return std::optional<Offer>();
  return std::optional<Offer>(
      Offer{source.URL, feed->Serial, *target, releasefeed::FindRelease(*feed, source.InstalledVersion)});
}

base::Result<DownloadedUpdate> Download(const base::Context& ctx, const std::string& userDataPath,
                                        const FeedSource& source, const Offer& offer) {
  ASSIGN_OR_RETURN(releasemanifest::Key key, releasemanifest::LoadPublicKey(source.TrustedKeyPem));
  if (!base::IsAbsolutePath(userDataPath)) return ErrInvalidInput();
  DownloadedUpdate update;
  update.TargetVersion = offer.Target.Version;
  update.RollbackVersion = source.InstalledVersion;
  const std::string& product = source.Product;

  // Order matters: each manifest is directly followed by its own artifact, and the loop below
  // finds the artifact of entry i at i + 1. Entries 0 and 1 are the target pair; 2 and 3, when
  // added, are the rollback pair.
  std::vector<wantedFile> wanted = {
      {protocol::CacheEntryKindReleaseManifest, ManifestCacheKey(product, offer.Target.Version),
       offer.Target.Manifest, &update.TargetManifest},
      {protocol::CacheEntryKindArtifact, ArtifactCacheKey(product, offer.Target.Version), offer.Target.Artifact,
       &update.TargetInstaller},
  };
  const std::string rollbackManifestKey = ManifestCacheKey(product, source.InstalledVersion);
  const std::string rollbackArtifactKey = ArtifactCacheKey(product, source.InstalledVersion);
  if (offer.Installed) {
    wanted.push_back({protocol::CacheEntryKindReleaseManifest, rollbackManifestKey, offer.Installed->Manifest,
                      &update.RollbackManifest});
    wanted.push_back({protocol::CacheEntryKindArtifact, rollbackArtifactKey, offer.Installed->Artifact,
                      &update.RollbackInstaller});
  } else {
    // The feed no longer lists the installed version: the cache must already hold its pair.
    auto manifest = DescribeCacheEntry(userDataPath, protocol::CacheEntryKindReleaseManifest, rollbackManifestKey);
    auto artifact = DescribeCacheEntry(userDataPath, protocol::CacheEntryKindArtifact, rollbackArtifactKey);
    if (!manifest.ok() || !artifact.ok()) {
      // Only the side that failed adds its cause; the other contributes an empty error.
      return base::Wrap("version " + source.InstalledVersion,
                        base::Join({ErrNoRollbackRelease(), manifest.ok() ? base::Error() : manifest.error(),
                                    artifact.ok() ? base::Error() : artifact.error()}));
    }
    update.RollbackManifest = *manifest;
    update.RollbackInstaller = *artifact;
  }

  // What must be fetched, and the progress over all of it.
  int64_t total = 0;
  std::vector<bool> fetch(wanted.size());
  // Deciding everything before the first transfer fixes the total, so it does not change while
  // progress is reported.
  for (size_t i = 0; i < wanted.size(); ++i) {
    fetch[i] = !cachedAlready(userDataPath, wanted[i]);
    if (fetch[i]) total += wanted[i].ref.Size;
  }
  RETURN_IF_ERROR(ensureDirectories(userDataPath, {"updater", "cache"}));
  // Bytes of the files already fetched in this call. With a manifest of 2 and an artifact of 100
  // to fetch, the total is 102, and the artifact at 50 is reported as 52.
  int64_t before = 0;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const wantedFile& w = wanted[i];
    *w.out = protocol::CacheReference{std::string(w.kind), w.key, w.ref.Size, w.ref.SHA256};
    if (fetch[i]) {
      ASSIGN_OR_RETURN(std::string dir, CacheDirectory(userDataPath, w.kind));
      RETURN_IF_ERROR(ensureDirectories(userDataPath, {"updater", "cache", base::BaseName(dir)}));
      // A copy, so that the caller's options keep their own callback. The wrapper captures by
      // reference, and what it refers to outlives the FetchFile call below.
      download::Options options = source.Transfer;
      if (source.Transfer.OnProgress) {
        options.OnProgress = [&](const download::Progress& p) {
          source.Transfer.OnProgress(download::Progress{before + p.Done, total, p.BytesPerSecond});
        };
      }
      auto fetched = download::FetchFile(ctx, releasefeed::ResolveURL(offer.FeedURL, w.ref.URL), dir, w.key,
                                         download::Expected{w.ref.Size, w.ref.SHA256}, options);
      // Files fetched before a failure stay in the cache, where cachedAlready finds them on the
      // next call.
      if (!fetched.ok()) return fetched.error();
      before += w.ref.Size;
    }
    // A manifest is checked before its artifact is fetched.
    if (w.kind == protocol::CacheEntryKindReleaseManifest && i + 1 < wanted.size()) {
      // The output pointer tells the target's manifest from the rollback's, and with it which
      // version the manifest must name.
      const bool target = w.out == &update.TargetManifest;
      // Built from the announced values because the artifact's own output is filled only in the
      // next iteration.
      protocol::CacheReference artifact{std::string(protocol::CacheEntryKindArtifact), wanted[i + 1].key,
                                        wanted[i + 1].ref.Size, wanted[i + 1].ref.SHA256};
      // This stands outside the fetch branch, so a manifest that was already cached is verified as
      // well.
      RETURN_IF_ERROR(checkManifest(userDataPath, source, key, target ? update.TargetVersion : update.RollbackVersion,
                                    *w.out, artifact));
    }
  }
  // A rollback pair taken from the cache never entered the list, so the loop has not checked its
  // manifest; without this call it would be returned unverified.
  if (!offer.Installed) {
    RETURN_IF_ERROR(checkManifest(userDataPath, source, key, update.RollbackVersion, update.RollbackManifest,
                                  update.RollbackInstaller));
  }
  return update;
}

}  // namespace appupdate
