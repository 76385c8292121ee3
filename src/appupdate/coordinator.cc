// Starting the coordinator and reading its readiness byte.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "appupdate/appupdate.h"
#include "appupdate/child.h"

namespace appupdate {

namespace {

constexpr char kReadyByte = 1;
constexpr char kRejectedByte = 2;

}  // namespace

std::string_view ReadinessName(Readiness readiness) {
  switch (readiness) {
    case Readiness::Ready:
      return "ready";
    case Readiness::Rejected:
      return "rejected";
    case Readiness::Stopped:
      return "stopped";
  }
  return "";
}

base::Result<Coordinator> Coordinator::Start(const std::string& coordinatorPath, const PreparedOperation& operation,
                                             const CoordinatorOptions& options) {
  ASSIGN_OR_RETURN(auto pipe, highPipe());
  spawnOptions spawn;
  spawn.argv = {coordinatorPath, operation.UserDataPath, operation.OperationID, operation.RequestDigest,
                "--readiness-fd", "3"};
  spawn.stdoutFd = options.StdoutFd;
  spawn.stderrFd = options.StderrFd;
  spawn.descriptor3 = pipe.second.get();
  // A session of its own: the coordinator outlives the application, which quits after Ready.
  spawn.newSession = true;
  ASSIGN_OR_RETURN(pid_t pid, spawnProcess(spawn));
  // Only the child keeps the write end, so its exit ends the pipe.
  pipe.second.Reset();
  return Coordinator(pid, pipe.first.Release(), options.ExitAfterRejectedWait);
}

Coordinator::Coordinator(Coordinator&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      readiness_(std::exchange(other.readiness_, -1)),
      exitAfterRejected_(other.exitAfterRejected_),
      answer_(other.answer_),
      exitCode_(other.exitCode_) {}

Coordinator& Coordinator::operator=(Coordinator&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    readiness_ = std::exchange(other.readiness_, -1);
    exitAfterRejected_ = other.exitAfterRejected_;
    answer_ = other.answer_;
    exitCode_ = other.exitCode_;
  }
  return *this;
}

Coordinator::~Coordinator() { reset(); }

void Coordinator::reset() {
  if (readiness_ >= 0) ::close(readiness_);
  readiness_ = -1;
  if (pid_ > 0 && !exitCode_) (void)reapIfEnded(pid_);
  pid_ = -1;
}

base::Result<Readiness> Coordinator::AwaitReadiness(const base::Context& ctx) {
  if (answer_) return *answer_;
  if (readiness_ < 0) return ErrInvalidInput();
  char byte = 0;
  ssize_t n = -1;
  for (;;) {
    const base::PollResult polled = base::PollFd(ctx, readiness_, POLLIN);
    if (polled.err) return polled.err;
    n = ::read(readiness_, &byte, 1);
    if (n >= 0) break;
    if (errno != EINTR && errno != EAGAIN) return base::SyscallErr("read", errno);
  }
  ::close(readiness_);
  readiness_ = -1;
  if (n == 0) {
    answer_ = Readiness::Stopped;
    ASSIGN_OR_RETURN(int code, Wait(ctx));
    (void)code;
    return *answer_;
  }
  if (byte == kReadyByte) {
    answer_ = Readiness::Ready;
  } else if (byte == kRejectedByte) {
    answer_ = Readiness::Rejected;
    // The application goes on running: collect the coordinator, which is about to exit, so that
    // it does not stay behind as a zombie. The answer stands whether or not it ends in time.
    (void)Wait(base::WithTimeout(ctx, exitAfterRejected_));
  } else {
    return ErrReadinessInvalid();
  }
  return *answer_;
}

base::Result<int> Coordinator::Wait(const base::Context& ctx) {
  if (exitCode_) return *exitCode_;
  if (pid_ <= 0) return ErrInvalidInput();
  ASSIGN_OR_RETURN(int code, waitChild(ctx, pid_));
  exitCode_ = code;
  return code;
}

}  // namespace appupdate
