/*
 * Provides what install helper tests run on: a signed operation with its cache files, a daemon as
 * a child process, an application bundle on disk and a system group for its coordinator, plus
 * readers for the logs. Each installer is cached before its manifest is signed, because the
 * manifest carries the installer's digest. Setup errors are reported as test failures that do not
 * stop the test, so the code after them still runs with empty or partial results.
 */
#include "installhelperfixture/installhelperfixture.h"

#include <grp.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "operationfixture/tempdir.h"

extern char** environ;

namespace installhelperfixture {

namespace {

// Writes a cache file and points the reference at it.
void putCacheFile(const std::string& userDataPath, protocol::CacheReference& ref, const std::string& content) {
  const bool manifest = ref.Kind == protocol::CacheEntryKindReleaseManifest;
  operationfixture::WriteFile(userDataPath + "/updater/cache/" + (manifest ? "manifests/" : "artifacts/") + ref.CacheKey,
                              content);
  // Size and digest come from the very bytes written, so the reference matches the file whatever
  // the content is.
  ref.Size = static_cast<int64_t>(content.size());
  ref.SHA256 = base::Sha256Hex(content);
}

}  // namespace

KeyPair NewKeyPair() {
  auto pair = releasemanifest::GenerateKeyPair();
  EXPECT_TRUE(pair.ok());
  if (!pair.ok()) return {};
  return {pair->PrivatePem, pair->PublicPem};
}

operationfixture::PreparedOperation PrepareSignedOperation(const std::string& userDataPath, const KeyPair& key,
                                                          const SignedOptions& options) {
  operationfixture::Options op = options.Operation;
  auto edit = op.editRequest;
  // The caller's edit is copied because this assignment replaces it in op. The other captures are
  // references, valid only while this function runs.
  op.editRequest = [&, edit](protocol::OperationRequestPayload& r) {
    // An empty option keeps the value that the request already has.
    if (!options.CoordinatorSha256.empty()) r.CoordinatorSHA256 = options.CoordinatorSha256;
    if (!options.BundleIdentifier.empty()) r.Installation.BundleIdentifier = options.BundleIdentifier;
    if (!options.ExecutableName.empty()) r.Installation.ExecutableName = options.ExecutableName;
    if (!options.Arch.empty()) r.TargetSystem.Arch = options.Arch;
    if (!options.TargetVersion.empty()) r.Target.Version = options.TargetVersion;
    if (!options.RollbackVersion.empty()) r.Rollback.Version = options.RollbackVersion;
    struct Side {
      const char* role;
      protocol::Artifact* artifact;
      const std::string* installer;
    } sides[] = {{"target", &r.Target, &options.TargetInstaller}, {"rollback", &r.Rollback, &options.RollbackInstaller}};
    // The overrides above must be done by now, since each manifest copies product, platform,
    // architecture and version from r.
    for (const Side& s : sides) {
      putCacheFile(userDataPath, s.artifact->Installer, *s.installer);
      releasemanifest::Manifest m{releasemanifest::SchemaVersion, r.Product.Product,      r.Product.Edition,
                                  r.TargetSystem.Platform,         r.TargetSystem.Arch,     s.artifact->Version,
                                  s.artifact->Installer.SHA256};
      // Runs before signing, so an altered manifest still carries a valid signature. To get one
      // that does not verify with key, a test sets SigningKeyPem to another key.
      if (options.EditManifest) options.EditManifest(s.role, m);
      auto envelope = releasemanifest::Sign(m, options.SigningKeyPem.empty() ? key.PrivatePem : options.SigningKeyPem);
      EXPECT_TRUE(envelope.ok()) << envelope.error().Message();
      putCacheFile(userDataPath, s.artifact->ReleaseManifest, envelope.ok() ? *envelope : std::string("{}"));
    }
    // Last, so the caller sees the final cache references. What it changes here does not reach the
    // manifests, which are already signed.
    if (edit) edit(r);
  };
  return operationfixture::PrepareOperation(userDataPath, op);
}

DaemonProcess::DaemonProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& logPath) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the copy made by dup2 is not, so the program inherits
  // just its standard output.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No search through PATH: program has to be a path to the file.
  EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The line, or the end of the program (its standard output closes), or a minute.
  pollfd p{out[0], POLLIN, 0};
  char buf[16] = {};
  // The parent's write end is closed by now; if it were open, a program that died early would cost
  // the full minute instead of giving end of file.
  ssize_t n = ::poll(&p, 1, 60000) == 1 ? ::read(out[0], buf, sizeof(buf) - 1) : -1;
  ::close(out[0]);
  // The first read must hold exactly these 6 bytes; any other output before or with them leaves
  // ready_ false.
  ready_ = n > 0 && std::string(buf, static_cast<size_t>(n)) == "ready\n";
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) Stop();
}

int DaemonProcess::end(int sig) {
  // Also keeps the -1 set below away from kill, where it would mean every process the caller may
  // signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A program ended by a signal gives -1, the same as no running program.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  // A file that cannot be opened gives an empty string, so a log not yet written reads as having
  // no lines.
  s << in.rdbuf();
  return s.str();
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (in.eof()) {
      // The last line without its newline: a writer may be in the middle of it.
      nlohmann::json last = nlohmann::json::parse(line, nullptr, false);
      if (!last.is_discarded()) out.push_back(std::move(last));
      break;
    }
    // This line had its newline and so is complete; if it is not JSON, parse throws.
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    // The clock is read only after a failed try, so the condition is tested at least once, even
    // with a bound of zero.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> AnswerStatuses(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const nlohmann::json& l : lines) {
    if (l.contains("open")) out.push_back("open " + l["open"].get<std::string>());
    if (l.contains("status")) out.push_back(l["action"].get<std::string>() + " " + l["status"].get<std::string>());
    // An error line without an action counts as "open error". A line with both status and error
    // adds two entries, status first.
    if (l.contains("error")) out.push_back(l.value("action", "open") + " error");
  }
  return out;
}

bundlearchive::BundleContent ProductBundle(const std::string& version) {
  namespace settings = builddescription::settings;
  bundlearchive::BundleContent c;
  c.bundleName = std::string(settings::kApplicationBundleName);
  c.identifier = std::string(settings::kApplicationIdentifier);
  c.version = version;
  c.executable = std::string(settings::kExecutableName);
  c.product = std::string(settings::kProductIdentifier);
  c.providerBundleName = std::string(settings::kProviderBundleName);
  return c;
}

void PlaceBundle(const std::string& applicationsDir, const std::string& version, const std::string& coordinator) {
  const std::string coordinatorEntry = ProductBundle(version).bundleName + "/Contents/Resources/updater/ravelon";
  for (bundlearchive::Entry e : bundlearchive::BundleEntries(ProductBundle(version))) {
    const std::string path = applicationsDir + "/" + e.path;
    if (e.kind == bundlearchive::Entry::Kind::kDirectory) {
      // mkdir makes one level, so a directory has to come after its parent in the entries. One
      // that exists already is accepted, unlike an existing symlink.
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << path;
      continue;
    }
    if (e.kind == bundlearchive::Entry::Kind::kSymlink) {
      if (::symlink(e.link.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path;
      continue;
    }
    // Swaps in the caller's program at the coordinator's place; e is a copy, so the change stays
    // in this pass.
    if (!coordinator.empty() && e.path == coordinatorEntry) e.content = coordinator;
    // Modes are reduced to two: 0500 becomes 0755 and 0640 becomes 0644.
    operationfixture::WriteFile(path, e.content, (e.mode & 0111) != 0 ? 0755 : 0644);
  }
}

}  // namespace installhelperfixture

namespace installhelperfixture {

CoordinatorGroup::CoordinatorGroup() {
  // The process id keeps test programs that run at the same time from sharing a group.
  name_ = "fenra-test-" + std::to_string(::getpid());
  const std::string command = "/usr/sbin/groupadd --system " + name_;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  struct group* g = ::getgrnam(name_.c_str());
  EXPECT_NE(g, nullptr) << "group " << name_;
  if (g != nullptr) gid_ = g->gr_gid;
}

CoordinatorGroup::~CoordinatorGroup() {
  (void)std::system(("/usr/sbin/groupdel " + name_ + " 2>/dev/null").c_str());
}

std::string MakeCoordinatorSetgid(const std::string& bundlePath, gid_t group) {
  const std::string path = bundlePath + "/Contents/Resources/updater/ravelon";
  EXPECT_EQ(::chown(path.c_str(), 0, group), 0) << path;
  // Must follow chown, which can clear the setgid bit of an executable. The leading 2 in 02755 is
  // that bit, and it makes the program run with the file's group.
  EXPECT_EQ(::chmod(path.c_str(), 02755), 0) << path;
  return path;
}

}  // namespace installhelperfixture
