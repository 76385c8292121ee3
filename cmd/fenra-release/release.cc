/*
 * Makes signing keys, publishes application releases into a feed directory, and sends the first
 * command-line word to its function. Commands that change a feed share one path:
 * feedDirectory::Open takes the lock, loads the key and verifies the current feed, Next derives a
 * copy with a higher serial, and Write signs it and replaces the file. The object must live until
 * Write has returned, because the lock goes with it. Publishing places the artifact and manifest
 * before the feed that refers to them, and removes what it added if a later step fails. Exit codes
 * separate refused input from failed operations.
 */
#include "release.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "protocol/protocol.h"
#include "release_files.h"
#include "releasefeed/releasefeed.h"
#include "releasemanifest/releasemanifest.h"

namespace releasetool {
namespace {

constexpr size_t keyFileMaxBytes = 16384;

// lstat also finds a dangling link, so such a name counts as taken and is not written over.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The length test refuses padded numbers: 0100 has four characters and fails although its value
// would be in range.
std::optional<int64_t> percent(const std::string& text) {
  auto v = base::ParseInt64(text);
  if (!v || *v < 0 || *v > 100 || text.size() > 3) return std::nullopt;
  return v;
}

// The feed directory, locked against another publication for as long as this object lives, with
// the signing key and the feed it holds (if any), which must verify with that key.
struct feedDirectory {
  std::string dir;
  // flock belongs to the open file, so closing this descriptor, at the latest in the destructor,
  // releases the lock.
  base::UniqueFd lock;
  releasemanifest::Key key;
  // Empty when the directory holds no feed yet, which RunPublish accepts and the rollout and
  // refresh commands refuse.
  std::optional<releasefeed::Feed> feed;

  // 0 when opened; else the exit code after the error line.
  int Open(command& cmd, const std::string& path, const std::string& keyPath) {
    dir = base::CleanPath(path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return cmd.Fail(dir + " is not a directory", exitRefused);
    // The directory itself is locked, since the feed file is replaced by Write and a lock on it
    // would stay with the old file.
    lock = base::UniqueFd(base::RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!lock) return cmd.Fail(base::PathErr("open", dir, errno), exitFailure);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      return cmd.Fail("another publication into " + dir + " is in progress", exitFailure);
    }
    auto pem = readSmallFile(keyPath, keyFileMaxBytes);
    if (!pem.ok()) return cmd.Fail(pem.error(), exitFailure);
    auto loaded = releasemanifest::LoadPrivateKey(*pem);
    if (!loaded.ok()) return cmd.Fail(keyPath + ": " + loaded.error().Message(), exitRefused);
    key = std::move(*loaded);
    const std::string feedPath = base::JoinPath(dir, feedName);
    // Looked up under the lock, so another publication that takes the lock cannot change the feed
    // between this check and Write.
    if (!exists(feedPath)) return 0;
    auto bytes = readSmallFile(feedPath, releasefeed::FeedMaxBytes);
    if (!bytes.ok()) return cmd.Fail(bytes.error(), exitFailure);
    // Checking with the key that will sign the next feed stops a publication with the wrong key
    // from replacing a feed signed by another.
    auto verified = releasefeed::VerifyFeed(*bytes, key);
    if (!verified.ok()) {
      if (base::Is(verified.error(), releasefeed::ErrInvalidSignature())) {
        return cmd.Fail("the key " + keyPath + " does not verify " + feedPath, exitRefused);
      }
      return cmd.Fail(feedPath + ": " + verified.error().Message(), exitRefused);
    }
    feed = std::move(*verified);
    return 0;
  }

  // The next feed: serial one higher, made now.
  releasefeed::Feed Next(const std::string& product, const std::string& edition) const {
    // An existing feed is copied with its releases, and the arguments are then ignored. Without
    // one the serial starts at 0, so the first feed gets 1; after serial 7 comes 8.
    releasefeed::Feed next = feed ? *feed : releasefeed::Feed{releasefeed::SchemaVersion, product, edition, 0, 0, {}};
    next.Serial += 1;
    next.CreatedMs = base::DefaultClock().NowMillis();
    return next;
  }

  // Signs and replaces the feed file.
  int Write(command& cmd, const releasefeed::Feed& next) {
    // Signed before the file is created, so a feed that SignFeed refuses leaves the directory as
    // it was.
    auto bytes = releasefeed::SignFeed(next, key);
    if (!bytes.ok()) return cmd.Fail(bytes.error(), exitRefused);
    servedFile file(dir, std::string(feedName));
    base::Error err = file.Create();
    if (!err) err = file.Write(*bytes + "\n");
    if (!err) err = file.Commit();
    if (err) return cmd.Fail(err, exitFailure);
    return 0;
  }
};

// Creates dir (0755) when missing; true when this call made it.
base::Result<bool> makeServedDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);
    return true;
  }
  if (errno != EEXIST) return base::PathErr("mkdir", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::PathErr("mkdir", dir, ENOTDIR);
  return false;
}

// Copies the artifact under its content-addressed name unless that file already holds it.
base::Error placeArtifact(const std::string& source, const std::string& dir, const std::string& name,
                          const fileDigest& want) {
  const std::string path = base::JoinPath(dir, name);
  // The name comes from the digest, so a file with the wanted size and digest is used as it
  // stands. A file with other contents gives EEXIST rather than being overwritten.
  if (exists(path)) {
    auto held = digestOf(path);
    if (held.ok() && held->Size == want.Size && held->SHA256 == want.SHA256) return base::Error();
    return base::PathErr("write", path, EEXIST);
  }
  servedFile file(dir, name);
  RETURN_IF_ERROR(file.Create());
  // The bytes copied are those described: the artifact must not change in between.
  ASSIGN_OR_RETURN(fileDigest copied, digestOf(source, &file));
  // digestOf is given the new file along with the source; a source that changed since RunPublish
  // measured it gives ESTALE here, before Commit.
  if (copied.Size != want.Size || copied.SHA256 != want.SHA256) return base::PathErr("read", source, ESTALE);
  return file.Commit(false);
}

}  // namespace

// Writes a new key pair, private key first, and refuses if either name is taken, so that an
// existing key is not lost.
int RunKeygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  command cmd("keygen", "usage: fenra-release keygen --out DIR", err);
  auto flags = cmd.Parse(args, {"--out"}, {});
  if (!flags) return exitUsage;
  const std::string dir = base::CleanPath((*flags)["--out"]);
  const std::string privatePath = base::JoinPath(dir, privateKeyName);
  const std::string publicPath = base::JoinPath(dir, publicKeyName);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return cmd.Fail(base::PathErr("mkdir", dir, errno), exitFailure);
  for (const std::string& p : {privatePath, publicPath}) {
    if (exists(p)) return cmd.Fail("refusing to overwrite " + p, exitRefused);
  }
  auto pair = releasemanifest::GenerateKeyPair();
  if (!pair.ok()) return cmd.Fail(pair.error(), exitFailure);
  const std::string& privatePem = pair->PrivatePem;
  const std::string& publicPem = pair->PublicPem;

  servedFile privateFile(dir, std::string(privateKeyName), 0600);
  base::Error e = privateFile.Create();
  if (!e) e = privateFile.Write(privatePem);
  if (!e) e = privateFile.Commit(false);
  // A file that appeared after the check above can show up as EEXIST and then counts as a refusal,
  // like one found by the check.
  if (e) return cmd.Fail(e, base::IsErrno(e, EEXIST) ? exitRefused : exitFailure);
  servedFile publicFile(dir, std::string(publicKeyName), 0644);
  e = publicFile.Create();
  if (!e) e = publicFile.Write(publicPem);
  if (!e) e = publicFile.Commit(false);
  // Without the public half the private key is removed again; left behind, it would also make the
  // next run refuse to overwrite it.
  if (e) {
    ::unlink(privatePath.c_str());
    return cmd.Fail(e, base::IsErrno(e, EEXIST) ? exitRefused : exitFailure);
  }
  out << "private key " << privatePath << "\npublic key " << publicPath << "\n";
  return exitOK;
}

// Validates the arguments, then the feed and the artifact, then the release against both, and
// changes the directory only after that. The files it adds are undone unless the feed is written
// too.
int RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  command cmd("publish",
              "usage: fenra-release publish --key KEY --feed DIR --artifact FILE --version V --channel NAME "
              "[--rollout PERCENT] [--minimum-version V] [--notes FILE] [--notes-url URL] [--platform P] [--arch A]",
              err);
  auto flags = cmd.Parse(args, {"--key", "--feed", "--artifact", "--version", "--channel"},
                         {"--rollout", "--minimum-version", "--notes", "--notes-url", "--platform", "--arch"});
  if (!flags) return exitUsage;
  auto& f = *flags;
  const std::string version = f["--version"];
  const std::string channel = f["--channel"];
  if (!protocol::IsValidDesktopVersion(version)) return cmd.Fail("invalid version \"" + version + "\"", exitRefused);
  if (!releasefeed::ValidChannel(channel)) {
    return cmd.Fail("invalid channel \"" + channel + "\": 1 to 32 of a-z, 0-9 and '-', a letter or digit first",
                    exitRefused);
  }
  // A release without --rollout starts at 100 percent, which RunRollout cannot raise further.
  std::optional<int64_t> rollout = f.count("--rollout") ? percent(f["--rollout"]) : std::optional<int64_t>(100);
  if (!rollout) return cmd.Fail("invalid rollout \"" + f["--rollout"] + "\": a whole percentage 0 to 100", exitRefused);
  const std::string minimum = f.count("--minimum-version") ? f["--minimum-version"] : "";
  // Equal is allowed: for version 2.1.0 a minimum of 2.1.0 passes and 2.2.0 is refused.
  if (!minimum.empty() && (!protocol::IsValidDesktopVersion(minimum) || protocol::newerVersion(minimum, version))) {
    return cmd.Fail("invalid minimum version \"" + minimum + "\": a version not above " + version, exitRefused);
  }
  std::string notes;
  if (f.count("--notes")) {
    auto text = readSmallFile(f["--notes"], releasefeed::NotesMaxBytes);
    if (!text.ok()) return cmd.Fail(text.error(), base::IsErrno(text.error(), EFBIG) ? exitRefused : exitFailure);
    notes = std::move(*text);
    if (!base::IsValidUTF8(notes)) return cmd.Fail("notes " + f["--notes"] + " are not UTF-8 text", exitRefused);
  }
  const std::string notesURL = f.count("--notes-url") ? f["--notes-url"] : "";
  const std::string platform = f.count("--platform") ? f["--platform"] : "macos";
  const std::string arch = f.count("--arch") ? f["--arch"] : "universal";

  // Declared before the undo guard below, so the guard is destroyed first and cleans up while the
  // lock is still held.
  feedDirectory feedDir;
  if (int code = feedDir.Open(cmd, f["--feed"], f["--key"])) return code;

  const std::string artifactPath = f["--artifact"];
  // This one digest is used to check the archive, to fill the manifest, to name the file and to
  // verify the copy.
  auto artifact = digestOf(artifactPath);
  if (!artifact.ok()) return cmd.Fail(artifact.error(), exitFailure);
  auto facts = InspectArtifact(artifactPath, artifact->SHA256);
  if (!facts.ok()) {
    return cmd.Fail(artifactPath + " is not an application bundle archive: " + facts.error().Message(),
                    IsNotBundle(facts.error()) ? exitRefused : exitFailure);
  }
  // Info.plist and the marker state the version separately; both have to match --version exactly.
  if (facts->BundleVersion != version || facts->MarkerVersion != version) {
    return cmd.Fail(artifactPath + " holds version " + facts->BundleVersion + " (marker " + facts->MarkerVersion +
                        "), not " + version,
                    exitRefused);
  }
  if (feedDir.feed && (feedDir.feed->Product != facts->Product || feedDir.feed->Edition != facts->Edition)) {
    return cmd.Fail("the feed is for " + feedDir.feed->Product + " (" + feedDir.feed->Edition + "), the artifact for " +
                        facts->Product + " (" + facts->Edition + ")",
                    exitRefused);
  }
  // A version may appear once in the whole feed, while the order is per channel. With 2.0.0 in
  // stable and 3.0.0 in beta, 2.1.0 can go to stable but not to beta.
  if (feedDir.feed) {
    for (const releasefeed::Release& r : feedDir.feed->Releases) {
      if (r.Version == version) return cmd.Fail("version " + version + " is already published", exitRefused);
      if (r.Channel == channel && !protocol::newerVersion(version, r.Version)) {
        return cmd.Fail("version " + version + " is not greater than " + r.Version + ", published in channel " + channel,
                        exitRefused);
      }
    }
  }

  releasemanifest::Manifest manifest{releasemanifest::SchemaVersion, facts->Product, facts->Edition, platform, arch,
                                     version, artifact->SHA256};
  auto envelope = releasemanifest::Sign(manifest, feedDir.key);
  if (!envelope.ok()) return cmd.Fail("release manifest: " + envelope.error().Message(), exitRefused);
  // The newline is added before hashing, so size and digest in the feed describe the bytes as
  // written.
  const std::string manifestText = *envelope + "\n";
  const std::string manifestSHA = base::Sha256Hex(manifestText);
  const std::string manifestName = manifestSHA + ".json";
  const std::string artifactName = artifact->SHA256 + ".tar.gz";

  releasefeed::Feed next = feedDir.Next(facts->Product, facts->Edition);
  next.Releases.push_back(releasefeed::Release{
      version, channel, *rollout, minimum, notes, notesURL,
      releasefeed::FileRef{std::string(manifestsDirectory) + "/" + manifestName,
                           static_cast<int64_t>(manifestText.size()), manifestSHA},
      releasefeed::FileRef{std::string(artifactsDirectory) + "/" + artifactName, artifact->Size, artifact->SHA256}});
  if (!releasefeed::ValidFeed(next)) {
    return cmd.Fail("the release breaks the feed's rules (notes URL, size or number of releases)", exitRefused);
  }
  // A trial whose result is dropped: Write signs again, but an error found now comes before any
  // file is placed.
  if (auto signedFeed = releasefeed::SignFeed(next, feedDir.key); !signedFeed.ok()) {
    return cmd.Fail(signedFeed.error(), exitRefused);
  }

  // Every check passed: the files, then the feed that names them.
  const std::string artifactsDir = base::JoinPath(feedDir.dir, artifactsDirectory);
  const std::string manifestsDir = base::JoinPath(feedDir.dir, manifestsDirectory);
  std::vector<std::string> made;
  // Runs on each return until Dismiss. Reverse order takes files before the directories that hold
  // them, since remove deletes a directory only when it is empty.
  base::ScopeGuard undo([&] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::remove(it->c_str());
  });
  for (const std::string& d : {artifactsDir, manifestsDir}) {
    auto created = makeServedDirectory(d);
    if (!created.ok()) return cmd.Fail(created.error(), exitFailure);
    if (*created) made.push_back(d);
  }
  // Asked before placeArtifact, after which the file exists either way. An artifact that was
  // already there may belong to an earlier release, so undo must not remove it.
  const bool artifactExisted = exists(base::JoinPath(artifactsDir, artifactName));
  if (base::Error e = placeArtifact(artifactPath, artifactsDir, artifactName, *artifact)) return cmd.Fail(e, exitFailure);
  if (!artifactExisted) made.push_back(base::JoinPath(artifactsDir, artifactName));
  const std::string manifestPath = base::JoinPath(manifestsDir, manifestName);
  if (!exists(manifestPath)) {
    servedFile file(manifestsDir, manifestName);
    base::Error e = file.Create();
    if (!e) e = file.Write(manifestText);
    if (!e) e = file.Commit(false);
    if (e) return cmd.Fail(e, exitFailure);
    made.push_back(manifestPath);
  }
  if (int code = feedDir.Write(cmd, next)) return code;
  // From here the published feed refers to the files, so they have to stay.
  undo.Dismiss();
  out << "published " << version << " in channel " << channel << " (rollout " << *rollout << "%), feed serial "
      << next.Serial << "\n";
  return exitOK;
}

int RunRollout(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  command cmd("rollout", "usage: fenra-release rollout --key KEY --feed DIR --version V --rollout PERCENT", err);
  auto flags = cmd.Parse(args, {"--key", "--feed", "--version", "--rollout"}, {});
  if (!flags) return exitUsage;
  auto& f = *flags;
  auto rollout = percent(f["--rollout"]);
  if (!rollout) return cmd.Fail("invalid rollout \"" + f["--rollout"] + "\": a whole percentage 0 to 100", exitRefused);
  feedDirectory feedDir;
  if (int code = feedDir.Open(cmd, f["--feed"], f["--key"])) return code;
  if (!feedDir.feed) return cmd.Fail("no feed in " + feedDir.dir, exitRefused);
  releasefeed::Feed next = feedDir.Next(feedDir.feed->Product, feedDir.feed->Edition);
  // RunPublish admits a version once, so the first match is enough. The iterator points into next,
  // so the change below reaches the copy that gets signed and not feedDir.feed.
  auto it = std::find_if(next.Releases.begin(), next.Releases.end(),
                         [&](const releasefeed::Release& r) { return r.Version == f["--version"]; });
  if (it == next.Releases.end()) return cmd.Fail("version " + f["--version"] + " is not published", exitRefused);
  // Equal is refused as well: at 25, a request for 25 fails and 26 passes.
  if (*rollout <= it->RolloutPercent) {
    return cmd.Fail("the rollout of " + it->Version + " can only be raised: it is at " +
                        base::Itoa(it->RolloutPercent) + "%",
                    exitRefused);
  }
  it->RolloutPercent = *rollout;
  if (int code = feedDir.Write(cmd, next)) return code;
  out << "rollout of " << f["--version"] << " raised to " << *rollout << "%, feed serial " << next.Serial << "\n";
  return exitOK;
}

int RunRefresh(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  command cmd("refresh", "usage: fenra-release refresh --key KEY --feed DIR", err);
  auto flags = cmd.Parse(args, {"--key", "--feed"}, {});
  if (!flags) return exitUsage;
  feedDirectory feedDir;
  if (int code = feedDir.Open(cmd, (*flags)["--feed"], (*flags)["--key"])) return code;
  if (!feedDir.feed) return cmd.Fail("no feed in " + feedDir.dir, exitRefused);
  // Next alone changes the feed here: the releases stay, while the serial and creation time are
  // new.
  releasefeed::Feed next = feedDir.Next(feedDir.feed->Product, feedDir.feed->Edition);
  if (int code = feedDir.Write(cmd, next)) return code;
  out << "feed signed again, serial " << next.Serial << "\n";
  return exitOK;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  static const std::map<std::string, int (*)(const std::vector<std::string>&, std::ostream&, std::ostream&)> commands = {
      {"keygen", RunKeygen},   {"bundle", RunBundle},   {"publish", RunPublish},
      {"rollout", RunRollout}, {"refresh", RunRefresh}, {"sign-manifest", RunSignManifest}};
  // An empty command line is treated like an unknown word, so args[0] is read only when it exists.
  auto it = args.empty() ? commands.end() : commands.find(args[0]);
  if (it == commands.end()) {
    err << "usage: fenra-release keygen|bundle|publish|rollout|refresh|sign-manifest ...\n";
    return exitUsage;
  }
  return it->second({args.begin() + 1, args.end()}, out, err);
}

}  // namespace releasetool
