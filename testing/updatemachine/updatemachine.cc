/*
 * Builds a throwaway installation on the real system (user, groups, home, signing key, application
 * bundle, daemon) and takes it down again. The constructor makes the accounts and keys or leaves a
 * reason in refusal_, which Install and StartDaemon check before they act. As things are made they
 * are noted in a claim file, so that a later Machine, through ReclaimLeftovers, can remove what a
 * killed process left behind. Programs start through startWith, with their output held in memory
 * by spawn or written to a file by Start. The user's processes are found by real user id under
 * /proc, and listed, awaited and killed from there.
 */
#include "updatemachine/updatemachine.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "operationfixture/tempdir.h"
#include "releasemanifest/releasemanifest.h"

namespace updatemachine {
namespace {

namespace settings = builddescription::settings;
constexpr const char* kApplicationsDirectory = "/Applications";

// The child writes through duplicates of this descriptor, which share its file offset, so the
// offset stands at the end of the output. Without the rewind the read would return nothing.
std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  // End of file and a read error both end the loop; what was read until then is returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Starts argv with env, standard input from /dev/null and standard output and error on out and
// err; its pid, -1 when it could not start.
pid_t startWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 do not inherit close-on-exec, so the child keeps them while the
  // close-on-exec originals vanish at exec. The same descriptor may be passed for both.
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // These pointers borrow the text of argv and env, which outlive the call. Both arrays must end
  // with a null pointer, and argv must not be empty.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH, so
  // argv[0] must be a path.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end. Memory files take the output instead of pipes, so a child that writes
// a lot never blocks while the parent only waits. When the program cannot start or a signal ends
// it, exitCode keeps its initial value.
Outcome spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Outcome outcome;
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  const int err = ::memfd_create("err", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    outcome.err = "memfd_create failed";
    return outcome;
  }
  const pid_t pid = startWith(argv, env, out, err);
  if (pid > 0) {
    int status = 0;
    // A signal handled in this process may interrupt the wait; giving up then would leave the
    // child unreaped and its output incomplete.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  } else {
    outcome.err = "cannot start " + argv[0];
  }
  outcome.out = readAll(out);
  // Appended, so that the "cannot start" text set above is kept.
  outcome.err += readAll(err);
  ::close(out);
  ::close(err);
  return outcome;
}

// The text after "field:", leading tab included, or empty when the process is gone. Callers use
// the empty text as the sign that a process has ended.
std::string procStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return "";
}

// Pids of the processes whose real user is uid, zombies left out.
std::vector<pid_t> processesOf(uid_t uid) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are numbers throughout: "self" yields 0, and a name with anything
    // after its digits fails the second test.
    if (pid <= 0 || *end != '\0') continue;
    // The Uid line lists the real, effective, saved and file system ids in that order, so the
    // first number is the real one. A process that ended since the directory was read has no line
    // and is skipped.
    std::istringstream uids(procStatusField(static_cast<pid_t>(pid), "Uid"));
    uid_t real = 0;
    if (!(uids >> real) || real != uid) continue;
    // A zombie cannot be killed and goes only when its parent waits for it; counting it would keep
    // killAllOf looping until its deadline.
    if (procStatusField(static_cast<pid_t>(pid), "State").find('Z') != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

// With -f a missing path counts as removed. Directories on another file system mounted below the
// path are left alone.
bool removeTree(const std::string& path) { return Run("/bin/rm", {"-rf", "--one-file-system", path}).exitCode == 0; }

std::string& claimDirectory() {
  static std::string directory = "/run";
  return directory;
}
constexpr const char* kClaimPrefix = "fenra-test-machine.";

// The start time of a process (field 22 of /proc/<pid>/stat), empty when there is none: with the
// pid it names one process, never a later one that reused the number.
std::string processStart(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name in parentheses may itself hold spaces and parentheses, so counting starts
  // after the last ")". The next word is field 3, and the start time is the twentieth word from
  // there.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return field;
  }
  return "";
}

// Removes the working copies the daemon makes beside the bundle (".<bundle name>.<operation>").
void removeWorkingCopies() {
  // The leading dot keeps the bundle itself from matching.
  const std::string prefix = "." + std::string(settings::kApplicationBundleName) + ".";
  for (const std::string& name : operationfixture::ListDir(kApplicationsDirectory)) {
    if (name.rfind(prefix, 0) == 0) removeTree(std::string(kApplicationsDirectory) + "/" + name);
  }
}

// Lists and kills again until nothing is left, because a process may fork between the listing and
// the signal. After 20 seconds it returns even if some remain.
void killAllOf(uid_t uid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::vector<pid_t> left = processesOf(uid); !left.empty(); left = processesOf(uid)) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    if (std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// To be called before a Machine is constructed, since the constructor looks for old claims in this
// directory and fixes its own claim's path there.
void SetClaimDirectory(const std::string& directory) { claimDirectory() = directory; }

// Settles each claim whose process is gone. A claim starts with a pid and its start time, followed
// by words for what was made, some with a name after them.
int ReclaimLeftovers() {
  int settled = 0;
  for (const std::string& name : operationfixture::ListDir(claimDirectory())) {
    if (name.rfind(kClaimPrefix, 0) != 0) continue;
    const std::string path = claimDirectory() + "/" + name;
    std::ifstream in(path);
    pid_t pid = 0;
    std::string start, line;
    // A claim without a readable pid and start time is left in place, as nothing tells whether its
    // owner still runs.
    if (!(in >> pid >> start)) continue;
    // With a claim of "4711 90210", a process 4711 that started at 95000 is a later one, so the
    // claim is settled. An ended process gives an empty start time, which never equals the word
    // read.
    if (processStart(pid) == start) continue;  // its machine is still in use
    bool installed = false, createdApplications = false;
    std::vector<std::string> users, groups;
    while (in >> line) {
      std::string value;
      if (line == "installed") installed = true;
      else if (line == "created-applications") createdApplications = true;
      else if (line == "user" && in >> value) users.push_back(value);
      else if (line == "group" && in >> value) groups.push_back(value);
    }
    std::string removed;
    // Processes go first: userdel refuses a user who still has some, and the name is needed to
    // look up the id.
    for (const std::string& user : users) {
      if (struct passwd* pw = ::getpwnam(user.c_str())) killAllOf(pw->pw_uid);
    }
    if (installed) {
      removeTree(Machine::ApplicationPath());
      removeWorkingCopies();
      removed += " " + Machine::ApplicationPath();
    }
    // rmdir removes only an empty directory, so anything others have put there stays.
    if (createdApplications) ::rmdir(kApplicationsDirectory);
    // Users go before groups, because groupdel refuses the primary group of an existing user. Exit
    // codes are ignored, since a claim may name entries that were never made.
    for (const std::string& user : users) {
      Run("/usr/sbin/userdel", {user});
      removed += " user " + user;
    }
    for (const std::string& group : groups) {
      Run("/usr/sbin/groupdel", {group});
      removed += " group " + group;
    }
    ::unlink(path.c_str());
    std::fprintf(stderr, "removed what the test machine of process %d (gone) left:%s\n", static_cast<int>(pid),
                 removed.c_str());
    // Counts claims, not the things removed for them.
    ++settled;
  }
  return settled;
}

// Writes the claim anew from the members as they stand, so it has to be called again after one of
// them gains a value.
void Machine::WriteClaim() const {
  if (claim_.empty()) return;
  std::ostringstream out;
  out << ::getpid() << " " << processStart(::getpid()) << "\n";
  if (!userName_.empty()) out << "user " << userName_ << "\ngroup " << userName_ << "\n";
  if (!coordinatorGroup_.empty()) out << "group " << coordinatorGroup_ << "\n";
  if (installed_) out << "installed\n";
  if (createdApplications_) out << "created-applications\n";
  // Written whole and renamed into place, so a claim is never read half written.
  const std::string temporary = claim_ + ".new";
  operationfixture::WriteFile(temporary, out.str(), 0600);
  ::rename(temporary.c_str(), claim_.c_str());
}

// Returns without waiting; the caller has to wait for the pid. Standard output and error share one
// open file and so one offset, which keeps their writes from overwriting each other. Gives -1 when
// the file cannot be opened or the program cannot start.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile) {
  const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t pid = startWith(argv, env, out, out);
  ::close(out);
  return pid;
}

// The child gets only this PATH, nothing of the caller's environment. The PATH serves what the
// program starts; the program itself must be given as a path.
Outcome Run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
}

// Uses the user id as the group id too, which fits because the constructor creates both with the
// same number. Supplementary groups are dropped so that none of root's remain.
Outcome RunAs(uid_t uid, const std::string& home, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, {"PATH=/usr/bin:/bin", "HOME=" + home});
}

Machine::Machine(Options options) : options_(std::move(options)), work_(options_.workDir) {
  // Has to come before the look at the application path, or a bundle left by a killed process
  // would make this machine refuse.
  ReclaimLeftovers();
  static int machines = 0;
  // The counter keeps several machines of one process apart: the second one of process 4711 gets
  // "fenra-test-machine.4711.2". The file itself appears only with the first WriteClaim.
  claim_ = claimDirectory() + "/" + kClaimPrefix + std::to_string(::getpid()) + "." + std::to_string(++machines);
  struct stat st {};
  // lstat also finds a symbolic link that leads nowhere. After this return installed_ is not set,
  // so the destructor leaves the bundle alone.
  if (::lstat(ApplicationPath().c_str(), &st) == 0) {
    refusal_ = ApplicationPath() + " exists and was not installed here; not touching it";
    return;
  }
  if (::lstat(kApplicationsDirectory, &st) != 0) {
    if (::mkdir(kApplicationsDirectory, 0755) != 0) {
      refusal_ = "cannot create /Applications";
      return;
    }
    createdApplications_ = true;
    WriteClaim();
  }
  // Zero means that no user is chosen yet. UserProcesses and KillUserProcesses test for it, so
  // they never act on root's processes.
  user_ = 0;
  // A random id far above the ones other tests count up from, so that runs beside them never
  // share a user.
  std::random_device random;
  for (int tries = 0; tries < 100 && user_ == 0; ++tries) {
    // Gives 200000 to 899999: a random 1500000 leaves 100000 and becomes 300000.
    const uid_t uid = 200000 + static_cast<uid_t>(random() % 700000);
    // An id without an entry may still have running processes, and KillUserProcesses would later
    // kill them; such an id is passed over.
    if (::getpwuid(uid) == nullptr && ::getgrgid(static_cast<gid_t>(uid)) == nullptr && processesOf(uid).empty()) user_ = uid;
  }
  if (user_ == 0) {
    refusal_ = "no free user id";
    return;
  }
  ::chmod(work_.c_str(), 0755);
  home_ = Work("home");
  ::mkdir(home_.c_str(), 0700);
  if (::chown(home_.c_str(), user_, user_) != 0) refusal_ = "cannot give the home directory to the user";
  // A password entry (group and user of the same id) so that what the install helper starts for
  // the user without an environment, and what that starts in turn, finds the user's home.
  userName_ = "fenra-e2e-" + std::to_string(user_);
  WriteClaim();  // before the entries exist: a claim may name one that was never made
  if (Run("/usr/sbin/groupadd", {"-g", std::to_string(user_), userName_}).exitCode != 0) {
    refusal_ = "cannot create the group " + userName_;
    // With the name cleared, the destructor does not try to delete a user and group that were not
    // made here.
    userName_.clear();
    return;
  }
  if (Run("/usr/sbin/useradd", {"-u", std::to_string(user_), "-g", std::to_string(user_), "-M", "-d", home_, "-s",
                                "/usr/sbin/nologin", userName_})
          .exitCode != 0) {
    // The group was made just above and the name is about to be cleared, so the destructor would
    // not remove it.
    Run("/usr/sbin/groupdel", {userName_});
    refusal_ = "cannot create the user " + userName_;
    userName_.clear();
    return;
  }
  // The coordinator's group, this machine's own (the install helper's setting names it).
  if (Run("/usr/sbin/groupadd", {"--system", userName_ + "-coordinator"}).exitCode != 0) {
    refusal_ = "cannot create the group " + userName_ + "-coordinator";
    return;
  }
  // Set only once the group exists, so the destructor deletes no group that this machine did not
  // create.
  coordinatorGroup_ = userName_ + "-coordinator";
  WriteClaim();
  // A fresh pair for each machine: Manifest signs with the private half, and DaemonArguments hands
  // the public half to the daemon as its trusted key.
  const installhelperfixture::KeyPair key = installhelperfixture::NewKeyPair();
  privateKey_ = Work("release-signing.pem");
  publicKey_ = Work("release-signing.pub.pem");
  operationfixture::WriteFile(privateKey_, key.PrivatePem, 0600);
  operationfixture::WriteFile(publicKey_, key.PublicPem, 0644);
}

// The user's processes end first, so they can neither hold up userdel nor write to the home while
// it is removed. The daemon stops before the bundle goes, so it does not work on a tree being
// deleted.
Machine::~Machine() {
  KillUserProcesses();
  if (daemon_) StopDaemon();
  if (installed_) removeTree(ApplicationPath());
  // The daemon's working copies beside the bundle of this machine's operations: none belongs to
  // anyone else while the bundle was the machine's.
  if (installed_) removeWorkingCopies();
  if (createdApplications_) ::rmdir(kApplicationsDirectory);
  if (!userName_.empty()) {
    Run("/usr/sbin/userdel", {userName_});
    Run("/usr/sbin/groupdel", {userName_});
  }
  if (!coordinatorGroup_.empty()) Run("/usr/sbin/groupdel", {coordinatorGroup_});
  if (!home_.empty()) removeTree(home_);
  // The claim goes last: if this process dies during the teardown, a later run still learns what
  // to remove.
  if (!claim_.empty()) ::unlink(claim_.c_str());
}

std::string Machine::UserData() const {
  std::string name(settings::kApplicationBundleName);
  // Drops the last four characters, the length of ".app". The name must have at least that many,
  // or the subtraction wraps around.
  name.resize(name.size() - 4);
  return home_ + "/Library/Application Support/" + name;
}

// Static, so that ReclaimLeftovers can ask for the path without a machine.
std::string Machine::ApplicationPath() {
  return std::string(kApplicationsDirectory) + "/" + std::string(settings::kApplicationBundleName);
}
std::string Machine::ApplicationExecutable() {
  return ApplicationPath() + "/Contents/MacOS/" + std::string(settings::kExecutableName);
}
std::string Machine::HelperSocketPath() { return std::string(settings::kHelperSocketPath); }
std::string Machine::DaemonLog() const { return work_ + "/daemon.log"; }

std::string Machine::Artifact(const std::string& version) const {
  return options_.artifactDir + "/" + std::string(settings::kProductIdentifier) + "-" + version + ".tar.gz";
}

// Signs a manifest on the first request for a version and returns the same path afterwards. The
// digest is that of the artifact at that first call. A failure returns an empty path and is not
// remembered, so the next call tries again.
std::string Machine::Manifest(const std::string& version) {
  auto found = manifests_.find(version);
  if (found != manifests_.end()) return found->second;
  const std::string path = Work(std::string(settings::kProductIdentifier) + "-" + version + ".manifest.json");
  // Signed as `fenra-release sign-manifest` signs: the installer's digest, the envelope and a line feed.
  std::ifstream keyFile(privateKey_), artifact(Artifact(version), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(keyFile)), {});
  const std::string bytes((std::istreambuf_iterator<char>(artifact)), {});
  // Reading through stream buffer iterators leaves the stream's state alone, so this tests whether
  // the artifact could be opened, not whether its end was reached.
  if (!artifact) return "";
  auto envelope = releasemanifest::Sign(
      releasemanifest::Manifest{releasemanifest::SchemaVersion, std::string(settings::kProductIdentifier),
                                std::string(settings::kEdition), "macos", "universal", version, base::Sha256Hex(bytes)},
      pem);
  if (!envelope.ok()) return "";
  operationfixture::WriteFile(path, *envelope + "\n", 0644);
  ::chmod(path.c_str(), 0644);
  manifests_[version] = path;
  return path;
}

// Also replaces a version installed earlier. After a failure the bundle may be incomplete, but it
// remains marked as this machine's.
bool Machine::Install(const std::string& version) {
  if (!refusal_.empty()) return false;
  if (installed_ && !removeTree(ApplicationPath())) return false;
  // Set and claimed before unpacking, so that a half unpacked bundle is also removed by the
  // destructor or a later run.
  installed_ = true;
  WriteClaim();
  if (Run("/bin/tar", {"-xzf", Artifact(version), "-C", kApplicationsDirectory, "--same-owner"}).exitCode != 0) {
    return false;
  }
  // The coordinator as the install helper installs it: root's, setgid to the coordinator group.
  struct group* g = ::getgrnam(coordinatorGroup_.c_str());
  const std::string coordinator = ApplicationPath() + "/Contents/Resources/updater/ravelon";
  // The owner changes before the mode, because chown clears the setgid bit of an executable.
  return g != nullptr && ::chown(coordinator.c_str(), 0, g->gr_gid) == 0 && ::chmod(coordinator.c_str(), 02755) == 0;
}

// Asks the installed program itself, run as the user, and strips the line feeds at the end:
// "1.2.0" and a line feed become "1.2.0". Empty when the program fails or cannot start.
std::string Machine::InstalledVersion() const {
  const Outcome out = RunAs(user_, home_, ApplicationExecutable(), {"--version"});
  if (out.exitCode != 0) return "";
  std::string v = out.out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// The paths are the same at every start, so a daemon started after StopDaemon or KillDaemon gets
// the state directory of the one before it.
std::vector<std::string> Machine::DaemonArguments() const {
  return {"--socket", HelperSocketPath(), "--state-dir", Work("state"), "--trusted-key", publicKey_,
          "--applications-dir", kApplicationsDirectory, "--coordinator-group", coordinatorGroup_};
}

// Refuses while a daemon is still held; StopDaemon or KillDaemon must come first. One that does
// not become ready is dropped, so another start can be tried.
bool Machine::StartDaemon() {
  if (!refusal_.empty() || daemon_) return false;
  daemon_ = std::make_unique<installhelperfixture::DaemonProcess>(options_.helperProgram, DaemonArguments(),
                                                                  DaemonLog());
  if (!daemon_->ready()) {
    daemon_.reset();
    return false;
  }
  return true;
}

// Gives the daemon's own stop code, or -1 when none is held.
int Machine::StopDaemon() {
  if (!daemon_) return -1;
  const int code = daemon_->Stop();
  daemon_.reset();
  return code;
}

void Machine::KillDaemon() {
  if (!daemon_) return;
  daemon_->Kill();
  daemon_.reset();
}

std::vector<pid_t> Machine::ProcessesOf(uid_t uid) { return processesOf(uid); }

std::vector<pid_t> Machine::UserProcesses() const { return user_ == 0 ? std::vector<pid_t>{} : processesOf(user_); }

std::vector<pid_t> Machine::ApplicationProcesses() const {
  std::vector<pid_t> out;
  for (pid_t pid : UserProcesses()) {
    char buf[4096];
    // readlink adds no terminating zero, so the returned length marks the end of the text.
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string exe(buf, static_cast<size_t>(n));
    // Compares only the beginning, because the kernel adds " (deleted)" to the link once the file
    // is removed. An instance of a replaced version is still found that way.
    if (exe.rfind(ApplicationExecutable(), 0) == 0) out.push_back(pid);
  }
  return out;
}

std::string Machine::DescribeProcess(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char buf[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  std::string out = std::to_string(pid) + " " + (n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?");
  out += " (ppid " + procStatusField(pid, "PPid") + "):";
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  // The arguments in cmdline are separated by zero bytes, not spaces.
  for (std::string arg; std::getline(in, arg, '\0');) out += " " + arg;
  return out;
}

void Machine::KillUserProcesses() {
  if (user_ != 0) killAllOf(user_);
}

// Polls /proc, so the pid need not be a child of this process. A zombie counts as ended and is not
// reaped here.
bool Machine::WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // If the process vanishes between the two reads, the second finds no "Z" and the loop takes one
  // more turn, which then ends it.
  while (!procStatusField(pid, "State").empty() && procStatusField(pid, "State").find('Z') == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the application exits. To run the request in the background, pass UpdateArguments to
// Start behind a program path.
Outcome Machine::RequestUpdate(const std::string& target, const std::string& rollback,
                               const std::vector<std::string>& extra) {
  return RunAs(user_, home_, ApplicationExecutable(), UpdateArguments(target, rollback, extra));
}

// Signs the two manifests if they do not exist yet. A version whose artifact cannot be read gets
// an empty manifest value rather than an error here.
std::vector<std::string> Machine::UpdateArguments(const std::string& target, const std::string& rollback,
                                                  const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--request-update",
                                   "--target-version=" + target,
                                   "--target-manifest=" + Manifest(target),
                                   "--target-installer=" + Artifact(target),
                                   "--rollback-version=" + rollback,
                                   "--rollback-manifest=" + Manifest(rollback),
                                   "--rollback-installer=" + Artifact(rollback)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace updatemachine
