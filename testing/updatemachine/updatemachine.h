// A machine set up for real updates, as root: an unprivileged user (a fresh id with a password
// entry of its own, "fenra-e2e-<id>") with a home directory, the
// application installed at its fixed path under /Applications (root's), release manifests signed
// with a fresh Ed25519 key, and the install helper daemon on the build's socket trusting that key.
// Everything it creates is removed again when it goes away (processes of the user included).
//
// It refuses to start (Refusal() not empty) when a bundle of the application's name is already
// installed: that bundle is not its own to replace or remove. Tests that use it share the
// application path and the helper socket; serialise them (CTest resource lock "var_run").
//
// A machine keeps a claim under /run naming what it made (its process, users, groups, whether it
// installed the bundle) until it has removed them. A test process killed outright (SIGKILL, a
// session that ends) never runs its destructor; the next machine finds the claim of a process
// that is gone, removes what that claim names, and only then looks at the application path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installhelperfixture/installhelperfixture.h"

namespace updatemachine {

struct Options {
  std::string helperProgram;  // fenra-install-helper
  std::string artifactDir;    // <product>-<version>.tar.gz of every version
  std::string workDir;        // an existing root-owned directory the machine may fill (mode set to 0755)
};

struct Outcome {
  int exitCode = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs program as uid:uid without supplementary groups, with HOME=home, standard output and error
// captured; waits for it (not for processes it leaves running).
Outcome RunAs(uid_t uid, const std::string& home, const std::string& program, const std::vector<std::string>& args);
// Runs program as root (the caller) the same way.
Outcome Run(const std::string& program, const std::vector<std::string>& args);
// Starts argv (the program first) with exactly the environment env, standard output and error
// to outFile (created or emptied); its pid, -1 when it could not start. The caller reaps it.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile);

class Machine {
 public:
  explicit Machine(Options options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Empty when the machine is ready to use; else why it refused or failed to set up.
  const std::string& Refusal() const { return refusal_; }

  uid_t User() const { return user_; }
  const std::string& Home() const { return home_; }
  // <home>/Library/Application Support/<bundle name without .app>: the application's own.
  std::string UserData() const;
  // /Applications/<bundle name>, and its executable.
  static std::string ApplicationPath();
  static std::string ApplicationExecutable();
  static std::string HelperSocketPath();
  std::string DaemonLog() const;
  std::string Work(const std::string& name) const { return work_ + "/" + name; }

  // The installer artifact of a version, and its release manifest signed with the machine's key
  // (signed on first use, as `fenra-release sign-manifest` signs).
  std::string Artifact(const std::string& version) const;
  std::string Manifest(const std::string& version);
  // The machine's release key (root's) and its public half (readable by the user).
  const std::string& ReleaseKey() const { return privateKey_; }
  const std::string& TrustedKey() const { return publicKey_; }
  // Unpacks the version's artifact at the application path (root's), replacing the machine's own
  // earlier install.
  bool Install(const std::string& version);
  // The installed application's own answer to --version; empty when none runs.
  std::string InstalledVersion() const;

  bool StartDaemon();
  // The daemon's arguments (after the program), for a test that starts it in a wrapper of its own.
  std::vector<std::string> DaemonArguments() const;
  int StopDaemon();  // exit code, -1 when not running or not ending normally
  void KillDaemon();
  bool DaemonRunning() const { return daemon_ != nullptr; }
  pid_t DaemonPid() const { return daemon_ ? daemon_->pid() : -1; }
  // The daemon's record of an operation's transaction.
  std::string TransactionRecordPath(const std::string& operationId) const {
    return work_ + "/state/transactions/" + operationId + "/transaction.json";
  }

  // Pids of the user's processes (every one was started for this machine).
  std::vector<pid_t> UserProcesses() const;
  // Pids of the processes whose real user is uid, zombies left out.
  static std::vector<pid_t> ProcessesOf(uid_t uid);
  // The user's processes running the installed executable (found from /proc).
  std::vector<pid_t> ApplicationProcesses() const;
  void KillUserProcesses();
  // "pid exe (ppid P): argv" of a process, for a failure message.
  static std::string DescribeProcess(pid_t pid);
  // Waits (at most bound) until the process is gone (or a zombie); false when it is still running.
  static bool WaitForExit(pid_t pid, std::chrono::milliseconds bound);

  // The application run as the user asking for an update to target with rollback to the last
  // known good version (both manifests signed here).
  Outcome RequestUpdate(const std::string& target, const std::string& rollback,
                        const std::vector<std::string>& extra = {});
  // The application's arguments for that request (after the program), for a test that runs it in
  // a wrapper of its own.
  std::vector<std::string> UpdateArguments(const std::string& target, const std::string& rollback,
                                           const std::vector<std::string>& extra = {});

 private:
  std::string refusal_;
  Options options_;
  std::string work_, home_;
  uid_t user_ = 0;
  std::string userName_;  // its password entry, removed again
  std::string coordinatorGroup_;  // the coordinator's group, removed again
  bool createdApplications_ = false;
  bool installed_ = false;
  std::string privateKey_, publicKey_;
  std::map<std::string, std::string> manifests_;
  std::unique_ptr<installhelperfixture::DaemonProcess> daemon_;
  std::string claim_;  // /run/fenra-test-machine.<pid>.<n>, rewritten by WriteClaim
  void WriteClaim() const;
};

// Removes what the machines of test processes that are gone left (see above); the lines it
// prints to standard error name what it removed. Returns how many claims it settled.
int ReclaimLeftovers();
// Where the claims live; a test may point it elsewhere.
void SetClaimDirectory(const std::string& directory);

}  // namespace updatemachine
