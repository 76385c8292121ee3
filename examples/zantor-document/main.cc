// The demo document application, built on appupdate::Updater. Each build is one version
// (ZANTOR_DEMO_VERSION); ZANTOR_DEMO_ACKNOWLEDGES says whether this version acknowledges its
// health after an update. A build with an empty ZANTOR_DEMO_VERSION is every version: it takes
// its version from its bundle's Info.plist (CFBundleShortVersionString) and stays silent after an
// update when the Info.plist says <key>ZantorDemoHealth</key><string>silent</string>, so that
// versions can be made on the fly from one program (examples/make-bundle --health).
//
//   zantor-document [--user-data=PATH]
//       prints what the last update did ("last update: ...") and "running", and runs until SIGTERM
//       or SIGINT.
//   zantor-document [--user-data=PATH] --update --feed=URL --trusted-key=PEMFILE [--channel=NAME]
//       [--health-timeout-ms=N]
//       asks the signed feed for an update, downloads it with a progress bar, and installs it: the
//       coordinator relaunches the new version. Prints "update ready", "no update",
//       "update rejected STATUS" or "update stopped". Exit 0 when ready or none, 65 when rejected,
//       70 otherwise.
//   zantor-document --fenra-updater-health-endpoint=... --fenra-updater-operation-id=...
//       --fenra-updater-request-digest=... [--user-data=PATH]
//       relaunched after an update: acknowledges its health (or, in a version that does not
//       acknowledge, stays silent), prints the answer and the last update, then runs on. A
//       REJECTED answer ends it with exit 65. While <userData>/hold-health exists it holds the
//       acknowledgement back (at most 600 s, no progress reports; logged once as
//       "health held"); when that file says "wrong-nonce" it first sends an acknowledgement with
//       another nonce and logs "health wrong-nonce ANSWER" (the answer, or "error"). Tests use
//       this to act in the wait.
//   zantor-document [--user-data=PATH] --request-update --target-version=V
//       --target-manifest=FILE --target-installer=FILE --rollback-version=V
//       --rollback-manifest=FILE --rollback-installer=FILE [--health-timeout-ms=N]
//       the same update from local files instead of a feed, for tests of the coordinator and
//       the install helper; prints "operation ID DIGEST USERDATA" before the readiness line.
//   zantor-document --version
//
// The user-data directory is <home>/Library/Application Support/<bundle name without .app>, home
// from HOME or else the user's password entry, unless --user-data is given. Every event is also appended
// to <userData>/zantor-document.log as "pid=PID version=VERSION EVENT".
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

#include "appupdate/appupdate.h"
#include "appupdate/updater.h"
#include "base/path.h"
#include "base/text.h"

namespace {

std::string appVersion = ZANTOR_DEMO_VERSION;
bool appAcknowledges = ZANTOR_DEMO_ACKNOWLEDGES;
constexpr std::string_view kBundleName = ZANTOR_DEMO_BUNDLE_NAME;
constexpr std::string_view kProduct = ZANTOR_DEMO_PRODUCT;
constexpr std::string_view kEdition = ZANTOR_DEMO_EDITION;
constexpr std::string_view kIdentifier = ZANTOR_DEMO_IDENTIFIER;
constexpr std::string_view kExecutableName = ZANTOR_DEMO_EXECUTABLE_NAME;

// The coordinator takes up to 390 seconds to reach the install helper before it signals.
constexpr auto kReadinessBound = std::chrono::seconds(400);
// A held acknowledgement is answered once the operation is decided.
constexpr auto kAnswerBound = std::chrono::seconds(600);

std::string userData;

void note(const std::string& event) {
  std::cout << event << std::endl;
  if (userData.empty()) return;
  std::ofstream log(userData + "/zantor-document.log", std::ios::app);
  log << "pid=" << ::getpid() << " version=" << appVersion << " " << event << "\n";
}

int fail(const std::string& what, const base::Error& err, int code = 70) {
  std::cerr << "zantor-document: " << what << ": " << err.Message() << "\n";
  note("failed " + what + ": " + err.Message());
  return code;
}

// Runs on as the application until asked to quit. The event is reported once the quit signals
// are held for the wait, so that whoever reads it may ask at once.
int runUntilQuit(const std::string& event) {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  sigprocmask(SIG_BLOCK, &quit, nullptr);
  note(event);
  int sig = 0;
  sigwait(&quit, &sig);
  note("quit");
  return 0;
}

// Creates the directory and its missing parents (mode 0700).
bool makeDirectories(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The home directory as the desktop finds it: HOME when it is absolute (it travels with the
// coordinator to the relaunched application), else the user's password entry.
std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return "";
  return pw->pw_dir;
}

std::string defaultUserData() {
  const std::string home = homeDirectory();
  if (home.empty()) return "";
  std::string name(kBundleName);
  name.resize(name.size() - 4);  // ".app"
  return base::JoinPath(home, "Library/Application Support", name);
}

int requestUpdate(const std::map<std::string, std::string>& options) {
  for (const char* required : {"target-version", "target-manifest", "target-installer", "rollback-version",
                               "rollback-manifest", "rollback-installer"}) {
    if (!options.count(required)) {
      std::cerr << "zantor-document: --" << required << " is required\n";
      return 64;
    }
  }
  auto bundle = appupdate::CurrentBundlePath();
  if (!bundle.ok()) return fail("find the application bundle", bundle.error());
  const std::string coordinator = appupdate::CoordinatorPath(*bundle);
  auto coordinatorSha256 = appupdate::FileSha256(coordinator);
  if (!coordinatorSha256.ok()) return fail("hash the coordinator", coordinatorSha256.error());

  appupdate::UpdateRequest update;
  update.Product = std::string(kProduct);
  update.Edition = std::string(kEdition);
  update.BundleIdentifier = std::string(kIdentifier);
  update.ExecutableName = std::string(kExecutableName);
  update.TargetVersion = options.at("target-version");
  update.RollbackVersion = options.at("rollback-version");
  update.CoordinatorSHA256 = *coordinatorSha256;
  if (options.count("health-timeout-ms")) {
    auto ms = base::ParseInt64(options.at("health-timeout-ms"));
    if (!ms) {
      std::cerr << "zantor-document: --health-timeout-ms must be a number\n";
      return 64;
    }
    update.HealthCheckTimeoutMs = *ms;
  }
  struct entry {
    const char* option;
    std::string_view kind;
    std::string key;
    protocol::CacheReference* ref;
  } entries[] = {
      {"target-manifest", protocol::CacheEntryKindReleaseManifest,
       std::string(kProduct) + "-" + update.TargetVersion + ".manifest", &update.TargetManifest},
      {"target-installer", protocol::CacheEntryKindArtifact, std::string(kProduct) + "-" + update.TargetVersion + ".tar.gz",
       &update.TargetInstaller},
      {"rollback-manifest", protocol::CacheEntryKindReleaseManifest,
       std::string(kProduct) + "-" + update.RollbackVersion + ".manifest", &update.RollbackManifest},
      {"rollback-installer", protocol::CacheEntryKindArtifact,
       std::string(kProduct) + "-" + update.RollbackVersion + ".tar.gz", &update.RollbackInstaller},
  };
  for (const entry& e : entries) {
    auto ref = appupdate::AddCacheEntry(userData, e.kind, e.key, options.at(e.option));
    if (!ref.ok()) return fail(std::string("cache ") + e.option, ref.error());
    *e.ref = *ref;
  }

  // What earlier updates left: only these four cache entries and the last few operations stay.
  (void)appupdate::TidyUserData(userData, {update.TargetManifest, update.TargetInstaller, update.RollbackManifest,
                                           update.RollbackInstaller});

  const base::Context ctx = base::WithTimeout(base::Context::Background(), kReadinessBound);
  auto source = appupdate::InspectSource(ctx, coordinator, appupdate::ProcessHint{::getpid()});
  if (!source.ok()) return fail("inspect the application", source.error());
  update.Source = source->Application;
  auto request = appupdate::BuildRequest(update);
  if (!request.ok()) return fail("build the request", request.error(), 64);
  auto operation = appupdate::PrepareOperation(userData, *request);
  if (!operation.ok()) return fail("prepare the operation", operation.error());
  note("operation " + operation->OperationID + " " + operation->RequestDigest + " " + operation->UserDataPath);

  appupdate::CoordinatorOptions coordinatorOptions;
  coordinatorOptions.StderrFd = STDERR_FILENO;
  auto started = appupdate::Coordinator::Start(coordinator, *operation, coordinatorOptions);
  if (!started.ok()) return fail("start the coordinator", started.error());
  auto readiness = started->AwaitReadiness(ctx);
  if (!readiness.ok()) return fail("wait for the coordinator", readiness.error());
  switch (*readiness) {
    case appupdate::Readiness::Ready:
      note("update ready");
      return 0;  // quit: the coordinator waits for this process to end
    case appupdate::Readiness::Rejected: {
      auto result = appupdate::ReadResult(userData, operation->OperationID, operation->RequestDigest);
      note(std::string("update rejected ") +
           (result.ok() && result->has_value() ? (*result)->Status : std::string("unknown")));
      return 65;
    }
    case appupdate::Readiness::Stopped:
      note("update stopped " + base::Itoa(started->ExitCode().value_or(-1)));
      return 70;
  }
  return 70;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The update path ----

appupdate::UpdaterSettings updaterSettings(const std::map<std::string, std::string>& options) {
  appupdate::UpdaterSettings settings;
  settings.UserDataPath = userData;
  settings.Product = std::string(kProduct);
  settings.Edition = std::string(kEdition);
  settings.BundleIdentifier = std::string(kIdentifier);
  settings.ExecutableName = std::string(kExecutableName);
  settings.InstalledVersion = std::string(appVersion);
  if (options.count("feed")) settings.FeedURL = options.at("feed");
  if (options.count("trusted-key")) settings.TrustedKeyPem = readWhole(options.at("trusted-key"));
  if (options.count("channel")) settings.Channel = options.at("channel");
  if (options.count("health-timeout-ms")) {
    settings.HealthCheckTimeout = std::chrono::milliseconds(base::ParseInt64(options.at("health-timeout-ms")).value_or(60000));
  }
  settings.Coordinator.StderrFd = STDERR_FILENO;
  return settings;
}

void progressBar(const download::Progress& p) {
  const int64_t percent = p.Total > 0 ? p.Done * 100 / p.Total : 0;
  std::cout << "\r  downloading [" << std::string(static_cast<size_t>(percent / 5), '#')
            << std::string(static_cast<size_t>(20 - percent / 5), '.') << "] " << percent << "% (" << p.Done / 1024
            << " of " << p.Total / 1024 << " KiB)" << std::flush;
}

int update(appupdate::Updater& updater) {
  const base::Context ctx = base::WithTimeout(base::Context::Background(), std::chrono::minutes(30));
  auto offer = updater.Check(ctx);
  if (!offer.ok()) return fail("check for an update", offer.error());
  if (!offer->has_value()) {
    note("no update");
    return 0;
  }
  note("update " + (*offer)->Target.Version + " offered");
  auto downloaded = updater.Download(ctx, **offer, progressBar);
  std::cout << "\n";
  if (!downloaded.ok()) return fail("download the update", downloaded.error());
  note("downloaded and verified");
  auto installed = updater.InstallAndRelaunch(ctx, *downloaded);
  if (!installed.ok()) return fail("install the update", installed.error());
  note("operation " + installed->OperationID);
  switch (installed->Signal) {
    case appupdate::Readiness::Ready:
      note("update ready");
      return 0;  // quit now: the coordinator installs the update and relaunches it
    case appupdate::Readiness::Rejected:
      note("update rejected " + (installed->Ended ? installed->Ended->Status : std::string("unknown")));
      return 65;
    case appupdate::Readiness::Stopped:
      break;
  }
  note("update stopped");
  return 70;
}

// What the last update did, once; waits while its coordinator is still deciding.
void reportLastOutcome(appupdate::Updater& updater) {
  const base::Context ctx =
      base::WithTimeout(base::Context::Background(), appupdate::finalizeWait + appupdate::readinessWait);
  auto last = updater.AwaitOutcome(ctx);
  if (!last.ok()) {
    fail("read the last update", last.error());
    return;
  }
  if (last->What == appupdate::Outcome::Kind::None) return;
  std::string event = "last update: " + std::string(appupdate::OutcomeKindName(last->What));
  if (!last->Version.empty()) event += " " + last->Version;
  if (last->Restarted) event += " (coordinator started again)";
  note(event);
  if (last->QuitNow) {
    note("quit for the update");
    std::exit(0);
  }
}

// The string value of key in an Info.plist written as examples/make-bundle writes it ("" when absent).
std::string plistString(const std::string& plist, const std::string& key) {
  const std::string keyTag = "<key>" + key + "</key>";
  size_t at = plist.find(keyTag);
  if (at == std::string::npos) return "";
  at = plist.find("<string>", at + keyTag.size());
  const size_t end = at == std::string::npos ? at : plist.find("</string>", at);
  if (end == std::string::npos) return "";
  return plist.substr(at + 8, end - at - 8);
}

// A build for every version reads its version and health behaviour from its own bundle.
bool versionFromBundle() {
  if (!appVersion.empty()) return true;
  auto bundle = appupdate::CurrentBundlePath();
  if (!bundle.ok()) return false;
  const std::string plist = readWhole(base::JoinPath(*bundle, "Contents/Info.plist"));
  appVersion = plistString(plist, "CFBundleShortVersionString");
  appAcknowledges = plistString(plist, "ZantorDemoHealth") != "silent";
  return !appVersion.empty();
}

// ---- Hooks for the tests ----

// Before the real acknowledgement: one with another nonce, when <userData>/hold-health says so.
void wrongNonceFirst(const std::vector<std::string>& args) {
  const std::string hold = userData + "/hold-health";
  std::ifstream in(hold);
  std::string mode;
  in >> mode;
  if (mode != "wrong-nonce") return;
  auto launch = appupdate::ParseHealthArguments(args);
  if (!launch.ok() || !launch->has_value()) return;
  auto request = appupdate::ReadLaunchRequest(userData, **launch);
  if (!request.ok()) return;
  protocol::OperationRequestPayload other = *request;
  if (!other.HealthNonce.empty()) other.HealthNonce[0] = other.HealthNonce[0] == '0' ? '1' : '0';
  const base::Context ctx = base::WithTimeout(base::Context::Background(), kAnswerBound);
  auto answer = appupdate::AcknowledgeHealth(ctx, **launch, other, appVersion);
  note("health wrong-nonce " + (answer.ok() ? std::string(appupdate::HealthAnswerName(*answer)) : std::string("error")));
}

// Healthy once <userData>/hold-health is gone: the first call holds the acknowledgement back
// while it exists (at most kAnswerBound), without progress reports, as a slow start would.
bool healthy() {
  const std::string hold = userData + "/hold-health";
  if (!exists(hold)) return true;
  note("health held");
  const auto until = std::chrono::steady_clock::now() + kAnswerBound;
  while (exists(hold) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::map<std::string, std::string> options;
  bool wantsUpdate = false, wantsLocalUpdate = false;
  if (!versionFromBundle()) {
    std::cerr << "zantor-document: no version in the bundle's Info.plist\n";
    return 70;
  }
  for (const std::string& arg : args) {
    if (arg == "--version") {
      std::cout << appVersion << "\n";
      return 0;
    }
    if (arg == "--update" || arg == "--request-update") {
      (arg == "--update" ? wantsUpdate : wantsLocalUpdate) = true;
      continue;
    }
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
      std::cerr << "zantor-document: unknown argument " << arg << "\n";
      return 64;
    }
    options[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  userData = options.count("user-data") ? options.at("user-data") : defaultUserData();
  if (userData.empty() || userData[0] != '/') {
    std::cerr << "zantor-document: no absolute user-data directory\n";
    return 64;
  }
  if (!makeDirectories(userData)) {
    std::cerr << "zantor-document: cannot create " << userData << "\n";
    return 70;
  }
  note("started");

  appupdate::Updater updater(updaterSettings(options));
  auto relaunch = appupdate::ParseHealthArguments(args);
  if (!relaunch.ok()) return fail("read the launch arguments", relaunch.error(), 64);
  if (relaunch->has_value()) {
    note("relaunched for operation " + (*relaunch)->OperationID);
    if (!appAcknowledges) return runUntilQuit("health silent");
    wrongNonceFirst(args);
  }
  auto launch = updater.HandleLaunch(argc, argv, healthy);
  if (!launch.ok()) return fail("acknowledge health", launch.error());
  std::string event = "running";
  if (launch->Relaunched) {
    event = "health " + std::string(appupdate::HealthAnswerName(launch->Answer));
    if (launch->Answer != appupdate::HealthAnswer::Accepted) {
      note(event);
      return 65;
    }
  }
  reportLastOutcome(updater);
  if (wantsUpdate) return update(updater);
  if (wantsLocalUpdate) return requestUpdate(options);
  return runUntilQuit(event);
}
