#include "recovery.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "operation/files.h"
#include "protocol/protocol.h"

namespace installhelper {

namespace {

std::string operationDir(const std::string& userDataPath, const std::string& operationId) {
  return userDataPath + "/updater/operations/" + operationId;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits (bounded) until nobody holds the operation's lock: a coordinator that handed the
// operation over may still be ending. The lock is the user's file: opened without blocking or
// following a link, and used only when it is a regular file (a FIFO or device there is ignored).
void waitForLock(const base::Context& ctx, const std::string& dir, base::Duration bound) {
  base::UniqueFd lock(::open((dir + "/operation.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock) return;
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  base::Context bounded = base::WithTimeout(ctx, bound);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (bounded.Sleep(std::chrono::milliseconds(100))) return;
  }
  ::flock(lock.get(), LOCK_UN);
}

// A pidfd becomes readable when the process ends.
base::UniqueFd pidfdOf(pid_t pid) { return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Waits for the child to end within the bound, killing it when the bound passes; its status.
int reap(const base::Context& ctx, pid_t pid, int pidfd, base::Duration bound) {
  if (pidfd >= 0) {
    base::PollResult r = base::PollFdUntil(ctx, pidfd, POLLIN, std::chrono::steady_clock::now() + bound);
    if (r.err) ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

RecoveryAction DecideRecovery(const std::string& userDataPath, const std::string& operationId,
                              const std::string& requestDigest) {
  const std::string dir = operationDir(userDataPath, operationId);
  operation::FileCalls& calls = operation::SystemFileCalls();
  if (exists(dir + "/result.json")) {
    base::Result<std::string> bytes = operation::readBoundedFile(calls, dir + "/result.json", protocol::ResultMaxBytes);
    if (!bytes.ok()) return RecoveryAction::kRepair;
    base::Result<protocol::OperationResultDocument> result = protocol::ParseOperationResultDocument(*bytes);
    if (!result.ok() || result->OperationID != operationId || result->RequestDigest != requestDigest) {
      return RecoveryAction::kRepair;
    }
    return result->Status == protocol::ResultStatusCommitted ? RecoveryAction::kFinalizeCommitted
                                                             : RecoveryAction::kFinalizeOther;
  }
  base::Result<std::string> bytes = operation::readBoundedFile(calls, dir + "/state.json", protocol::StateMaxBytes);
  if (!bytes.ok()) return RecoveryAction::kRecover;
  base::Result<protocol::OperationStateDocument> state = protocol::ParseOperationStateDocument(*bytes);
  if (!state.ok()) return RecoveryAction::kRecover;
  const std::string& phase = state->Phase;
  if (phase == protocol::PhaseRestartRequired || phase == protocol::PhaseRollbackRestartRequired) {
    return RecoveryAction::kRepair;
  }
  if (phase == protocol::PhaseLaunch || phase == protocol::PhaseLaunchLKG ||
      std::find(protocol::TerminalPhases.begin(), protocol::TerminalPhases.end(), phase) !=
          protocol::TerminalPhases.end()) {
    return RecoveryAction::kSettle;
  }
  return RecoveryAction::kRecover;
}

Recovery::Recovery(Daemon& daemon, RecoveryConfig config)
    : daemon_(daemon), config_(std::move(config)), ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The stop's descriptor, which every wait for a started coordinator polls, is made now rather
  // than by the first such wait: the daemon's descriptors are the same at rest before and after
  // its first recovery.
  (void)ctx_.CancelFd();
}

Recovery::~Recovery() { Stop(); }

void Recovery::log(const std::string& line) const {
  if (daemon_.config().Log) daemon_.config().Log(line);
}

void Recovery::Stop() {
  cancel_();
  std::list<Worker> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  for (Worker& w : threads) w.thread.join();
}

size_t Recovery::Threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

bool Recovery::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return running_.empty(); });
}

void Recovery::Schedule(const std::string& operationId, base::UniqueFd coordinator) {
  std::list<Worker> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), threads_, it);
      it = next;
    }
    if (!stopped_ && !running_.count(operationId)) {
      running_.insert(operationId);
      Worker* worker = &threads_.emplace_back();
      worker->thread = std::thread([this, worker, operationId, fd = std::make_shared<base::UniqueFd>(std::move(coordinator))] {
        run(operationId, std::move(*fd));
        {
          std::lock_guard<std::mutex> l(mu_);
          running_.erase(operationId);
          worker->done = true;
        }
        idle_.notify_all();
      });
    }
  }
  for (Worker& w : ended) w.thread.join();
}

void Recovery::ScheduleKept() {
  base::Error err;
  for (const TransactionRecord& rec : daemon_.store().List(&err)) {
    if (rec.MutationPossible()) Schedule(rec.OperationID);
  }
  if (err) log("kept transactions partly unreadable: " + err.Message());
}

void Recovery::run(const std::string& operationId, base::UniqueFd coordinator) {
  while (!ctx_.Done()) {
    base::Result<std::optional<TransactionRecord>> loaded = daemon_.store().Load(operationId);
    if (!loaded.ok() || !*loaded || !(*loaded)->MutationPossible()) return;
    TransactionRecord rec = std::move(**loaded);
    if (daemon_.Served(operationId)) return;  // a coordinator serves it again
    waitForLock(ctx_, operationDir(rec.UserDataPath, operationId), config_.LockWait);
    RecoveryAction action = DecideRecovery(rec.UserDataPath, operationId, rec.RequestDigest);
    if (action == RecoveryAction::kFinalizeCommitted || action == RecoveryAction::kFinalizeOther) {
      std::string_view policy = action == RecoveryAction::kFinalizeCommitted ? "cleanup" : "preserve";
      base::Error err = daemon_.FinalizeKept(operationId, policy);
      log("operation " + operationId + ": result found, finalized with " + std::string(policy) +
          (err ? " failed: " + err.Message() : ""));
      return;
    }
    // What the daemon cannot settle through the coordinator it ends itself, from what it holds.
    if (action == RecoveryAction::kRepair || action == RecoveryAction::kNone) {
      (void)daemon_.RestoreKept(operationId, "the operation directory shows nothing recovery can settle");
      return;
    }
    if (rec.RecoveryLaunches >= config_.MaxLaunches) {
      (void)daemon_.RestoreKept(operationId, "still open after " + std::to_string(rec.RecoveryLaunches) +
                                                 " recovery coordinators");
      return;
    }
    ++rec.RecoveryLaunches;
    if (base::Error err = daemon_.store().Save(rec)) {
      log("operation " + operationId + ": recovery not recorded: " + err.Message());
      return;
    }
    launch(rec, action, coordinator);
    coordinator.Reset();  // later attempts use the kept copy
  }
}

bool Recovery::launch(const TransactionRecord& rec, RecoveryAction action, base::UniqueFd& coordinator) {
  const std::string& id = rec.OperationID;
  const bool settle = action == RecoveryAction::kSettle;
  // The verified coordinator: the descriptor the coordinator sent, or the kept copy, checked again.
  base::UniqueFd exe(coordinator ? ::fcntl(coordinator.get(), F_DUPFD_CLOEXEC, 10)
                                  : ::open(daemon_.store().CoordinatorPath(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Its bytes are checked again right before it runs: the file may have changed since the open
  // exchange.
  base::Result<FileDigest> digest = exe ? DigestOf(exe.get()) : base::Result<FileDigest>(base::Errno(errno));
  if (!digest.ok() || digest->Sha256 != rec.CoordinatorSHA256) {
    log("operation " + id + ": coordinator is missing or altered");
    return false;
  }
  exe.Reset(::fcntl(exe.get(), F_DUPFD_CLOEXEC, 10));
  base::Result<helperserver::FileIdentity> identity = helperserver::IdentityOf(exe.get());
  if (!exe || !identity.ok() || rec.UID == 0) {
    log("operation " + id + ": no coordinator to start");
    return false;
  }
  const uid_t uid = rec.UID;
  gid_t gid = uid;
  // The user's own groups: its passwd group and the groups that list it (none for a user without
  // a passwd entry).
  std::vector<gid_t> groups;
  {
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
      gid = pw.pw_gid;
      int n = 64;
      groups.resize(static_cast<size_t>(n));
      if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) n = 0;
      }
      groups.resize(static_cast<size_t>(std::max(n, 0)));
    }
  }
  if (groups.empty()) groups.push_back(gid);

  // Descriptor 4: a socket whose peer is this process.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  base::UniqueFd authority(pair[0]);
  base::UniqueFd childEnd(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
  ::close(pair[1]);

  std::unique_ptr<helperserver::Listener> listener;
  std::string socketPath;
  if (!settle) {
    base::Result<std::array<uint8_t, 32>> random = base::Random32();
    if (!random.ok()) return false;
    socketPath = config_.SocketDirectory + "/" + config_.SocketPrefix + ".recovery-" +
                 base::HexEncode(std::string_view(reinterpret_cast<const char*>(random->data()), 8)) + ".sock";
    base::Result<std::unique_ptr<helperserver::Listener>> listened =
        helperserver::Listener::Listen(socketPath, {.Guarded = true, .Mode = 0600, .Backlog = 1});
    if (!listened.ok()) {
      log("operation " + id + ": recovery socket: " + listened.error().Message());
      return false;
    }
    listener = std::move(*listened);
    if (::chown(socketPath.c_str(), uid, gid) != 0) return false;
  }

  std::vector<std::string> args = {"ravelon", rec.UserDataPath, id, rec.RequestDigest};
  if (settle) {
    args.push_back("--settle-finalized-operation");
  } else {
    args.push_back("--recovery-helper-socket");
    args.push_back(socketPath);
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = config_.Environment;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  base::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull || !childEnd) return false;
  const int nullFd = devnull.get(), childFd = childEnd.get(), exeFd = exe.get();

  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The coordinator gets a session of its own (no
    // controlling terminal of the daemon's), /dev/null as descriptors 0 to 2, the daemon's socket
    // as 4 and nothing else, default signals, the user's identity and groups, and can never gain
    // privileges through exec.
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::setsid() < 0 || ::dup2(nullFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(nullFd, 2) < 0 ||
        ::dup2(childFd, 4) < 0) {
      ::_exit(127);
    }
    ::close(3);
    ::syscall(SYS_close_range, 5u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      ::_exit(127);
    }
    ::syscall(SYS_execveat, exeFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::_exit(127);
  }
  childEnd.Reset();
  base::UniqueFd pidfd = pidfdOf(pid);
  log("operation " + id + ": started coordinator " + std::to_string(pid) +
      (settle ? " to settle" : " to recover on " + socketPath));

  if (listener) {
    // Serve the started coordinator's connection, unless it ends first or the recovery stops.
    base::Context connect = base::WithTimeout(ctx_, config_.ConnectTimeout);
    for (;;) {
      pollfd fds[3] = {{listener->fd(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}, {ctx_.CancelFd(), POLLIN, 0}};
      auto left = connect.Remaining();
      int timeout = left ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) : -1;
      if (connect.Done()) break;
      int n = ::poll(fds, 3, std::max(timeout, 0));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[2].revents != 0 || (fds[1].revents != 0 && fds[0].revents == 0)) break;
      base::Result<base::UniqueFd> conn = listener->Accept(connect);
      if (!conn.ok()) break;
      base::Result<std::string> requestBytes = daemon_.store().RequestBytes(id);
      if (!requestBytes.ok()) break;
      RecoveryExpectation expected{*requestBytes, pid, uid, *identity};
      daemon_.Serve(ctx_, std::move(*conn), &expected);
      break;
    }
    listener.reset();  // the private socket is removed
  }
  int status = reap(ctx_, pid, pidfd.get(), config_.RunTimeout);
  log("operation " + id + ": coordinator " + std::to_string(pid) + " ended with " +
      (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                         : "signal " + std::to_string(WTERMSIG(status))));
  return true;
}

}  // namespace installhelper
