/*
 * Runs the release commands in process against temporary directories and checks exit codes, output
 * and the files left behind. The fixture makes a key pair and an empty feed directory; tests then
 * publish generated artifacts and read the feed back through signature verification. Refusal tests
 * start from one valid set of flags, change one thing per case, and compare snapshots of the feed
 * directory to show that nothing was written. The sign-manifest tests call their command function
 * directly and need no feed.
 */
#include "release.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/crypto.h"
#include "base/path.h"
#include "bundlearchive/bundlearchive.h"
#include "installhelperfixture/installhelperfixture.h"
#include "releasefeed/releasefeed.h"
#include "releasemanifest/releasemanifest.h"
#include "tempdir/tempdir.h"

namespace releasetool {
namespace {

// Sets the mode with chmod after writing, so the umask does not affect the permission bits that
// the tests compare.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the chmod.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}
// A file that cannot be opened reads as an empty string, so callers that need it to exist must
// check that separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// lstat reports on a symbolic link itself, not its target. The mask drops the file type, so
// 0100644 becomes 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct Ran {
  int code;
  std::string out, err;
};
// Goes through Run, so the first word must be the command name. Both streams are captured for the
// test to inspect.
Ran run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

// Everything below dir: relative path -> mode and content (directories: mode only).
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& prefix = "") {
  std::map<std::string, std::string> all;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty map, the same as an empty directory.
  if (d == nullptr) return all;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string path = dir + "/" + n;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Directories get a key ending in a slash, so a directory replaced by a file of the same name
    // shows as a difference. Times are not recorded: rewriting a file with the same bytes and mode
    // goes unnoticed.
    if (S_ISDIR(st.st_mode)) {
      all[prefix + n + "/"] = std::to_string(st.st_mode);
      // The nested call already puts the full prefix on its keys, as in "manifests/x.json", so
      // they are copied as they are.
      for (auto& [k, v] : snapshot(path, prefix + n + "/")) all[k] = v;
    } else {
      all[prefix + n] = std::to_string(st.st_mode) + ":" + readFile(path);
    }
  }
  ::closedir(d);
  return all;
}

// The bundle of the build's product at a version, as a directory under dir.
std::string makeBundleDirectory(const std::string& dir, const std::string& version) {
  // mkdir makes one level at a time, so this relies on the entries listing a directory before what
  // it contains. Entries that are neither directories nor files are skipped.
  for (const bundlearchive::Entry& e : bundlearchive::BundleEntries(installhelperfixture::ProductBundle(version))) {
    std::string path = dir + "/" + e.path;
    if (e.kind == bundlearchive::Entry::Kind::kDirectory) {
      if (path.back() == '/') path.pop_back();
      ::mkdir(path.c_str(), 0755);
    } else if (e.kind == bundlearchive::Entry::Kind::kFile) {
      writeFile(path, e.content, e.mode);
    }
  }
  return dir + "/" + installhelperfixture::ProductBundle(version).bundleName;
}

struct ArchiveEntry {
  std::string name;
  unsigned mode;
  int64_t uid, gid, mtime;
  bool operator==(const ArchiveEntry&) const = default;
};
// Reads only the headers; libarchive skips the file contents when it moves to the next one.
std::vector<ArchiveEntry> entriesOf(const std::string& path) {
  std::vector<ArchiveEntry> all;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  // The loop ends at the first result other than ARCHIVE_OK, which covers the end of the archive
  // as well as an error, so a damaged archive gives a shorter list. The entry belongs to the
  // reader and is reused, which is why its fields are copied out.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    all.push_back({archive_entry_pathname(e), static_cast<unsigned>(archive_entry_mode(e)), archive_entry_uid(e),
                   archive_entry_gid(e), archive_entry_mtime(e)});
  }
  archive_read_free(a);
  return all;
}

// The flags with changes applied: a new value, a flag added, or "<drop>" to leave it out.
using flagList = std::vector<std::pair<std::string, std::string>>;
// Takes the flags by value, so the caller's list is untouched and can serve the next case. For
// example, {"--version", "1.0"} replaces the value of an existing --version, while {"--colour",
// "red"} is appended as a new pair.
std::vector<std::string> withChanges(flagList flags, const flagList& changes) {
  for (const auto& [name, value] : changes) {
    auto it = std::find_if(flags.begin(), flags.end(), [&](auto& f) { return f.first == name; });
    // This test comes first, so "<drop>" removes a flag only when it is present in the list.
    if (it == flags.end()) {
      flags.emplace_back(name, value);
    } else if (value == "<drop>") {
      flags.erase(it);
    } else {
      it->second = value;
    }
  }
  // Flattens the pairs to name, value, name, value, the form in which the commands take their
  // words.
  std::vector<std::string> v;
  for (auto& [name, value] : flags) v.insert(v.end(), {name, value});
  return v;
}

// Keys and work files live in separate temporary directories, so a snapshot of the key directory
// holds just the pair, and a snapshot of the feed directory leaves out the artifacts that the
// tests generate beside it.
class ReleaseToolTest : public ::testing::Test {
 protected:
  ReleaseToolTest() {
    // The key pair comes from the tool's own keygen command, so the tests built on this fixture
    // also depend on that command working.
    EXPECT_EQ(run({"keygen", "--out", keys_.path()}).code, 0);
    key_ = keys_.Join("release-signing.pem");
    publicPem_ = readFile(keys_.Join("release-signing.pub.pem"));
    ::mkdir(feed_.c_str(), 0755);
  }
  // Builds a gzip archive of the product bundle at this version. The path depends on the version
  // alone, so a second call for the same version writes the same file again.
  std::string artifact(const std::string& version) {
    const std::string path = work_.Join("app-" + version + ".tar.gz");
    bundlearchive::WriteArchive(path, bundlearchive::BundleEntries(installhelperfixture::ProductBundle(version)),
                                bundlearchive::Compression::kGzip);
    return path;
  }
  // The artifact is built from the same version that is passed as --version, so the two agree.
  // Flags in extra go after the required ones.
  Ran publish(const std::string& version, const std::string& channel, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish",   "--key",     key_,    "--feed",    feed_,      "--artifact",
                                     artifact(version), "--version", version, "--channel", channel};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // Reads the feed as a client would: the signature is checked against the fixture's public key
  // before any field is used. A failure is recorded and an empty feed returned.
  releasefeed::Feed feed() {
    auto key = releasemanifest::LoadPublicKey(publicPem_);
    EXPECT_TRUE(key.ok());
    auto f = releasefeed::VerifyFeed(readFile(feed_ + "/feed.json"), *key);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().Message());
    return f.ok() ? *f : releasefeed::Feed{};
  }

  tempdir::TempDir keys_, work_;
  std::string key_, publicPem_;
  // Must stay declared after work_: members are initialised in declaration order, and this
  // initialiser calls work_.Join.
  std::string feed_ = work_.Join("site");
};

// The private key must be readable by its owner alone, while the public one may be read by
// everybody. Both files must load in their own role.
TEST_F(ReleaseToolTest, KeygenWritesAPairAndNeverOverwrites) {
  EXPECT_EQ(modeOf(key_), 0600u);
  EXPECT_EQ(modeOf(keys_.Join("release-signing.pub.pem")), 0644u);
  EXPECT_TRUE(releasemanifest::LoadPrivateKey(readFile(key_)).ok());
  EXPECT_TRUE(releasemanifest::LoadPublicKey(publicPem_).ok());
  const auto before = snapshot(keys_.path());
  Ran again = run({"keygen", "--out", keys_.path()});
  EXPECT_EQ(again.code, exitRefused);
  EXPECT_NE(again.err.find("refusing to overwrite"), std::string::npos);
  // The snapshot includes content and modes, so a second run that replaced either key or left a
  // temporary file behind would fail here.
  EXPECT_EQ(snapshot(keys_.path()), before);
}

// Packs the same bundle twice with differences that must not reach the archive, then checks the
// entries' owner, time and mode.
TEST_F(ReleaseToolTest, BundleIsDeterministicAndNormalised) {
  const std::string app = makeBundleDirectory(work_.path(), "1.1.0");
  // 0700 and 0600 are chosen because the archive must not carry them over: the executable file is
  // expected as 0755 and the plain one as 0644.
  writeFile(app + "/Contents/Resources/tool", "#!/bin/sh\n", 0700);
  writeFile(app + "/Contents/Resources/data", "d", 0600);
  ASSERT_EQ(::symlink("data", (app + "/Contents/Resources/link").c_str()), 0);
  ASSERT_EQ(run({"bundle", "--app", app, "--out", work_.Join("a.tar.gz")}).code, 0);
  // Other times and permission bits that do not count: the same bytes.
  ::chmod((app + "/Contents/Resources/data").c_str(), 0640);
  // The two elements are the access and modification times; both move to 12345 seconds after the
  // epoch, away from the time the file was written.
  struct timespec times[2] = {{12345, 0}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (app + "/Contents/Info.plist").c_str(), times, 0), 0);
  ASSERT_EQ(run({"bundle", "--app", app, "--out", work_.Join("b.tar.gz")}).code, 0);
  const std::string a = readFile(work_.Join("a.tar.gz"));
  // Makes sure the header bytes read below exist, and that two empty reads cannot pass as equal
  // archives.
  ASSERT_GT(a.size(), 10u);
  EXPECT_EQ(a, readFile(work_.Join("b.tar.gz")));
  EXPECT_EQ(a.substr(4, 4), std::string(4, '\0'));  // no time in the gzip header

  const auto entries = entriesOf(work_.Join("a.tar.gz"));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, base::BaseName(app) + "/");
  // Collected so that the symbolic link can be looked up afterwards: it has to be stored in the
  // archive, not dropped.
  std::vector<std::string> names;
  for (const ArchiveEntry& e : entries) {
    SCOPED_TRACE(e.name);
    names.push_back(e.name);
    EXPECT_EQ(e.uid, 0);
    EXPECT_EQ(e.gid, 0);
    EXPECT_EQ(e.mtime, 0);
    // Directories and the file with an execute bit share one expected mode; the data file is
    // checked separately below.
    if (e.name.ends_with("/tool") || S_ISDIR(e.mode)) {
      EXPECT_EQ(e.mode & 07777, 0755u);
    }
    if (e.name.ends_with("/data")) {
      EXPECT_EQ(e.mode & 07777, 0644u);
    }
  }
  // Depth first, each directory's names in byte order.
  EXPECT_NE(std::find(names.begin(), names.end(), base::BaseName(app) + "/Contents/Resources/link"), names.end());
  // The finished archive must also pass the reader that applies the daemon's entry rules, and the
  // version must come back out of the bundle.
  auto facts = InspectArtifact(work_.Join("a.tar.gz"), base::Sha256Hex(a));
  ASSERT_TRUE(facts.ok()) << facts.error().Message();
  EXPECT_EQ(facts->BundleVersion, "1.1.0");
}

TEST_F(ReleaseToolTest, BundleRefusesWhatTheDaemonWouldRefuse) {
  const std::string app = makeBundleDirectory(work_.path(), "1.1.0");
  // The link sits in Contents, so its first ".." reaches the bundle's own directory and the second
  // already leaves it.
  ASSERT_EQ(::symlink("../../../../etc/passwd", (app + "/Contents/escape").c_str()), 0);
  Ran escaping = run({"bundle", "--app", app, "--out", work_.Join("x.tar.gz")});
  EXPECT_EQ(escaping.code, exitRefused) << escaping.err;
  ::unlink((app + "/Contents/escape").c_str());
  // The escaping link was removed just before, so this refusal can only come from the FIFO.
  ASSERT_EQ(::mkfifo((app + "/Contents/fifo").c_str(), 0644), 0);
  EXPECT_EQ(run({"bundle", "--app", app, "--out", work_.Join("x.tar.gz")}).code, exitRefused);
  EXPECT_EQ(run({"bundle", "--app", work_.path(), "--out", work_.Join("x.tar.gz")}).code, exitRefused);
  // Leaving out --out is a usage error, a different code from a bundle that is refused.
  EXPECT_EQ(run({"bundle", "--app", app}).code, exitUsage);
  // The refused runs above all name this output, so one check shows that none of them left a file
  // there.
  EXPECT_FALSE(std::ifstream(work_.Join("x.tar.gz")).good());
}

// Follows two releases from publishing to the files on disk, then changes the feed with rollout
// and refresh.
TEST_F(ReleaseToolTest, PublishWritesContentAddressedFilesAndASignedFeed) {
  writeFile(work_.Join("notes.txt"), "Faster & <safer>.\n");
  Ran first = publish("1.0.0", "stable", {"--notes", work_.Join("notes.txt")});
  ASSERT_EQ(first.code, 0) << first.err;
  Ran second = publish("1.1.0", "stable", {"--rollout", "10", "--minimum-version", "1.0.0"});
  ASSERT_EQ(second.code, 0) << second.err;

  releasefeed::Feed f = feed();
  // The serial rises by one with each command that writes the feed: two publishes give 2, the
  // rollout below gives 3 and the refresh gives 4.
  EXPECT_EQ(f.Serial, 2);
  ASSERT_EQ(f.Releases.size(), 2u);
  // The ampersand, angle brackets and newline must survive being stored in JSON and read back.
  EXPECT_EQ(f.Releases[0].Notes, "Faster & <safer>.\n");
  const releasefeed::Release& r = f.Releases[1];
  EXPECT_EQ(r.Version, "1.1.0");
  EXPECT_EQ(r.Channel, "stable");
  EXPECT_EQ(r.RolloutPercent, 10);
  EXPECT_EQ(r.MinimumVersion, "1.0.0");
  const std::string artifactBytes = readFile(work_.Join("app-1.1.0.tar.gz"));
  // URLs in the feed are relative to the feed directory, so appending one to feed_ gives the
  // file's path. The name is the digest of the content.
  EXPECT_EQ(r.Artifact.URL, "artifacts/" + base::Sha256Hex(artifactBytes) + ".tar.gz");
  EXPECT_EQ(readFile(feed_ + "/" + r.Artifact.URL), artifactBytes);
  EXPECT_EQ(r.Artifact.Size, static_cast<int64_t>(artifactBytes.size()));
  const std::string manifest = readFile(feed_ + "/" + r.Manifest.URL);
  EXPECT_EQ(r.Manifest.SHA256, base::Sha256Hex(manifest));
  EXPECT_EQ(r.Manifest.URL, "manifests/" + r.Manifest.SHA256 + ".json");
  auto m = releasemanifest::Verify(manifest, publicPem_);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.1.0");
  // This ties the two files together: the signed manifest names the digest of the very artifact
  // that the feed offers.
  EXPECT_EQ(m->InstallerSha256, r.Artifact.SHA256);
  // A static server running as another user has to be able to read these files, whatever umask the
  // tool ran under.
  for (const std::string& p : {feed_ + "/feed.json", feed_ + "/" + r.Manifest.URL, feed_ + "/" + r.Artifact.URL}) {
    EXPECT_EQ(modeOf(p), 0644u) << p;
  }
  EXPECT_EQ(modeOf(feed_ + "/artifacts"), 0755u);

  Ran raised = run({"rollout", "--key", key_, "--feed", feed_, "--version", "1.1.0", "--rollout", "50"});
  ASSERT_EQ(raised.code, 0) << raised.err;
  EXPECT_EQ(feed().Releases[1].RolloutPercent, 50);
  EXPECT_EQ(feed().Serial, 3);
  ASSERT_EQ(run({"refresh", "--key", key_, "--feed", feed_}).code, 0);
  EXPECT_EQ(feed().Serial, 4);
}

// Runs commands that must fail against a feed with two releases and checks after each that the
// directory is the same, byte for byte.
TEST_F(ReleaseToolTest, RefusalsLeaveTheDirectoryUnchanged) {
  // The cases below rely on this state: 1.1.0 in stable at 20 percent, and 2.0.0 in beta.
  ASSERT_EQ(publish("1.1.0", "stable", {"--rollout", "20"}).code, 0);
  ASSERT_EQ(publish("2.0.0", "beta").code, 0);
  const installhelperfixture::KeyPair other = installhelperfixture::NewKeyPair();
  writeFile(work_.Join("other.pem"), other.PrivatePem, 0600);
  writeFile(work_.Join("public.pem"), publicPem_);
  writeFile(work_.Join("junk.tar.gz"), "not an archive at all");
  // A well-formed gzip tar with an .app directory but without the product's contents, so it gets
  // past the archive format and has to be refused for what it holds.
  bundlearchive::WriteArchive(work_.Join("foreign.tar.gz"),
                              {bundlearchive::Directory("Other.app/"), bundlearchive::File("Other.app/x", "x")},
                              bundlearchive::Compression::kGzip);
  // Passed with the default --version 1.2.0, so the bundle and the flag disagree.
  const std::string wrongVersion = artifact("1.5.0");
  // Taken after both publishes. The artifacts that the cases build go to the work directory,
  // outside this snapshot.
  const auto before = snapshot(feed_);

  // The unchanged flags ask for 1.2.0 in stable, which is above the 1.1.0 published there, so a
  // case is refused for its own change.
  auto publishArgs = [&](const flagList& changes) {
    // The command name is added here because withChanges handles only pairs of flag and value.
    std::vector<std::string> v = {"publish"};
    for (const std::string& a : withChanges({{"--key", key_},
                                             {"--feed", feed_},
                                             {"--artifact", artifact("1.2.0")},
                                             {"--version", "1.2.0"},
                                             {"--channel", "stable"}},
                                            changes)) {
      v.push_back(a);
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  // Values sit close to the limits: 101 is just above the highest percentage, and a rollout of 20
  // equals the current one, so raising must be strict. Version 2.0.0 is above stable's newest and
  // is refused because beta already has it. A missing artifact gives exitFailure, since the file
  // cannot be read, where a file with the wrong content gives exitRefused.
  const Case cases[] = {
      {"unknown channel characters", publishArgs({{"--channel", "Stable!"}}), exitRefused},
      {"version not above the newest of its channel",
       publishArgs({{"--version", "1.1.0"}, {"--artifact", artifact("1.1.0")}}), exitRefused},
      {"older than the channel's newest", publishArgs({{"--version", "1.0.5"}, {"--artifact", artifact("1.0.5")}}),
       exitRefused},
      {"version published in another channel",
       publishArgs({{"--version", "2.0.0"}, {"--artifact", artifact("2.0.0")}}), exitRefused},
      {"a key that does not verify the feed", publishArgs({{"--key", work_.Join("other.pem")}}), exitRefused},
      {"a public key", publishArgs({{"--key", work_.Join("public.pem")}}), exitRefused},
      {"not an archive", publishArgs({{"--artifact", work_.Join("junk.tar.gz")}}), exitRefused},
      {"not a bundle", publishArgs({{"--artifact", work_.Join("foreign.tar.gz")}}), exitRefused},
      {"artifact of another version", publishArgs({{"--artifact", wrongVersion}}), exitRefused},
      {"invalid version", publishArgs({{"--version", "1.2"}}), exitRefused},
      {"rollout above 100", publishArgs({{"--rollout", "101"}}), exitRefused},
      {"minimum above the version", publishArgs({{"--minimum-version", "1.3.0"}}), exitRefused},
      {"notes URL not http", publishArgs({{"--notes-url", "ftp://x/notes"}}), exitRefused},
      {"missing artifact", publishArgs({{"--artifact", work_.Join("absent.tar.gz")}}), exitFailure},
      {"unknown flag", publishArgs({{"--colour", "red"}}), exitUsage},
      {"rollout lowered",
       {"rollout", "--key", key_, "--feed", feed_, "--version", "1.1.0", "--rollout", "10"}, exitRefused},
      {"rollout unchanged",
       {"rollout", "--key", key_, "--feed", feed_, "--version", "1.1.0", "--rollout", "20"}, exitRefused},
      {"rollout of an unpublished version",
       {"rollout", "--key", key_, "--feed", feed_, "--version", "3.0.0", "--rollout", "90"}, exitRefused},
      {"rollout with another key",
       {"rollout", "--key", work_.Join("other.pem"), "--feed", feed_, "--version", "1.1.0", "--rollout", "90"},
       exitRefused},
      {"refresh with another key", {"refresh", "--key", work_.Join("other.pem"), "--feed", feed_}, exitRefused},
      {"unknown command", {"deploy", "--feed", feed_}, exitUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_FALSE(r.err.empty());
    // Compared inside the loop, so the trace names the first case that changed the directory.
    // Later cases would then fail here too.
    EXPECT_EQ(snapshot(feed_), before);
  }
}

// ---- sign-manifest ----

TEST(SignManifestCommand, SignsTheInstallersDigest) {
  tempdir::TempDir dir;
  const installhelperfixture::KeyPair keys = installhelperfixture::NewKeyPair();
  writeFile(dir.Join("key.pem"), keys.PrivatePem);
  // Plain text is enough here: sign-manifest signs the digest of the installer's bytes and does
  // not require a bundle.
  writeFile(dir.Join("Foo.tar.gz"), "archive bytes");
  // No command name in front, because RunSignManifest takes the words after it.
  const std::vector<std::string> base = {"--key",     dir.Join("key.pem"), "--product", "org.example.document",
                                         "--edition", "testing",           "--platform", "macos",
                                         "--arch",    "universal",         "--version", "3.0.0",
                                         "--installer", dir.Join("Foo.tar.gz")};
  releasemanifest::Manifest want{1, "org.example.document", "testing", "macos", "universal", "3.0.0",
                                 base::Sha256Hex("archive bytes")};

  std::ostringstream out, err;
  ASSERT_EQ(RunSignManifest(base, out, err), 0) << err.str();
  ASSERT_FALSE(out.str().empty());
  // The printed manifest ends in a newline, and the check below verifies the whole output with
  // that newline included.
  EXPECT_EQ(out.str().back(), '\n');
  auto printed = releasemanifest::Verify(out.str(), keys.PublicPem);
  ASSERT_TRUE(printed.ok());
  EXPECT_EQ(*printed, want);

  std::vector<std::string> toFile = base;
  toFile.insert(toFile.end(), {"--output", dir.Join("Foo.manifest.json")});
  std::ostringstream out2, err2;
  ASSERT_EQ(RunSignManifest(toFile, out2, err2), 0) << err2.str();
  // With --output the manifest goes to the file alone and standard output stays empty.
  EXPECT_TRUE(out2.str().empty());
  auto written = releasemanifest::Verify(readFile(dir.Join("Foo.manifest.json")), keys.PublicPem);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, want);
}

// Separates the three kinds of failure: a wrong invocation, a refused value or key, and a file
// that cannot be read or written.
TEST(SignManifestCommand, ExitCodes) {
  tempdir::TempDir dir;
  const installhelperfixture::KeyPair keys = installhelperfixture::NewKeyPair();
  writeFile(dir.Join("key.pem"), keys.PrivatePem);
  writeFile(dir.Join("public.pem"), keys.PublicPem);
  writeFile(dir.Join("Foo.tar"), "x");
  auto args = [&](const flagList& changes) {
    return withChanges({{"--key", dir.Join("key.pem")},
                        {"--product", "org.example.document"},
                        {"--edition", "public"},
                        {"--platform", "macos"},
                        {"--arch", "universal"},
                        {"--version", "1.0.0"},
                        {"--installer", dir.Join("Foo.tar")}},
                       changes);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  // Seven pairs make 14 words; the lone --output makes 15, so the last flag has no value.
  std::vector<std::string> dangling = args({});
  dangling.push_back("--output");
  // Built by hand because withChanges would replace the existing --version. The repeated value is
  // the same one, so the repetition itself has to be refused.
  std::vector<std::string> doubled = args({});
  doubled.insert(doubled.end(), {"--version", "1.0.0"});
  // The codes are written as numbers, so changing a constant in the header makes this test fail.
  // --channel belongs to publish and counts as unknown here.
  const Case cases[] = {
      {"missing version", args({{"--version", "<drop>"}}), 64},
      {"unknown flag", args({{"--channel", "beta"}}), 64},
      {"flag without value", dangling, 64},
      {"repeated flag", doubled, 64},
      {"invalid version", args({{"--version", "1.0"}}), 65},
      {"public key", args({{"--key", dir.Join("public.pem")}}), 65},
      {"missing installer", args({{"--installer", dir.Join("absent.tar")}}), 70},
      {"installer is a directory", args({{"--installer", dir.path()}}), 70},
      {"missing key", args({{"--key", dir.Join("absent.pem")}}), 70},
      {"output directory missing", args({{"--output", dir.Join("absent/m.json")}}), 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    EXPECT_EQ(RunSignManifest(c.args, out, err), c.code);
    // A failed run must print nothing on standard output, where a caller may be capturing the
    // manifest, and must give its reason on standard error.
    EXPECT_TRUE(out.str().empty());
    EXPECT_FALSE(err.str().empty());
  }
}

}  // namespace
}  // namespace releasetool
