// Test support for the install helper daemon: Ed25519 release keys, signed release manifests and
// operations prepared with them, as a release pipeline and the application would leave them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bundlearchive/bundlearchive.h"
#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "releasemanifest/releasemanifest.h"

namespace installhelperfixture {

struct KeyPair {
  std::string PrivatePem;
  std::string PublicPem;
};
// A fresh Ed25519 key pair.
KeyPair NewKeyPair();

// This build's product bundle at a version: bundle name, identifier, executable, product and
// provider bundle from the build settings.
bundlearchive::BundleContent ProductBundle(const std::string& version);

// Puts this build's product bundle at the version in applicationsDir as an installation leaves
// it (owned by the caller, directories 0755); with coordinator, its coordinator
// (Contents/Resources/updater/ravelon) has those bytes.
void PlaceBundle(const std::string& applicationsDir, const std::string& version, const std::string& coordinator = "");

// A throwaway system group for the coordinator (created with groupadd, removed with groupdel when
// it goes), so that a test never touches the real coordinator group. Needs root.
class CoordinatorGroup {
 public:
  CoordinatorGroup();
  ~CoordinatorGroup();
  CoordinatorGroup(const CoordinatorGroup&) = delete;
  CoordinatorGroup& operator=(const CoordinatorGroup&) = delete;
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }
  // The daemon's arguments naming it.
  std::vector<std::string> DaemonArgs() const { return {"--coordinator-group", name_}; }

 private:
  std::string name_;
  gid_t gid_ = 0;
};

// The coordinator of the bundle directory as the install helper installs it: root's, setgid to
// the group (mode 02755). Its path.
std::string MakeCoordinatorSetgid(const std::string& bundlePath, gid_t group);

struct SignedOptions {
  std::string TargetInstaller = "target installer\n";      // bytes of the target artifact
  std::string RollbackInstaller = "rollback installer\n";  // bytes of the rollback artifact
  std::string CoordinatorSha256;  // empty: the fixture's default
  std::string BundleIdentifier;   // empty: the fixture's default
  std::string ExecutableName;     // empty: the fixture's default
  std::string Arch;               // empty: the fixture's default
  std::string TargetVersion;      // empty: the fixture's default (1.2.8)
  std::string RollbackVersion;    // empty: the fixture's default (1.2.7)
  // Changes a manifest before it is signed (role "target" or "rollback").
  std::function<void(const std::string& role, releasemanifest::Manifest&)> EditManifest;
  // Signs with this private key instead.
  std::string SigningKeyPem;
  operationfixture::Options Operation;
};

// An operation under userDataPath whose four cache files are the two installers and their
// manifests signed with key (the manifests name exactly what the request gives).
operationfixture::PreparedOperation PrepareSignedOperation(const std::string& userDataPath, const KeyPair& key,
                                                          const SignedOptions& options = {});

// The text of a file ("" when it cannot be read).
std::string ReadText(const std::string& path);
// The JSON documents of a text of lines (empty lines left out, and a last line without its newline
// that does not parse yet: its writer may be in the middle of it).
std::vector<nlohmann::json> JsonLines(const std::string& text);
// Waits (bounded) until cond holds, looking again every few milliseconds: the daemon's recovery
// runs on threads of its own.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds bound = std::chrono::seconds(60));

// The answers the stand-in coordinator reports, one per JSON line, as "open ready",
// "install succeeded", "prepare error", ...
std::vector<std::string> AnswerStatuses(const std::vector<nlohmann::json>& lines);

// The daemon program, started with args (standard error appended to logPath) and waited for
// until it reports that it is ready.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& program, const std::vector<std::string>& args, const std::string& logPath);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // SIGTERM and the exit code (-1 when it did not exit normally).
  int Stop() { return end(SIGTERM); }
  void Kill() { end(SIGKILL); }

 private:
  int end(int sig);
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace installhelperfixture
