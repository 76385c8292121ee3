/*
 * Sends a one-byte signal through a descriptor that is claimed once and held in a function-local
 * static until it is used. The claim has to come first: signalling moves the descriptor out of
 * that static into the write, and finds nothing there if no claim succeeded.
 */
#include "ravelon/readiness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace ravelon {

namespace {

constexpr char readinessFileName[] = "coordinator-readiness";

// The descriptor taken over at start; empty when none was open or once it was used.
base::UniqueFd& claimedReadinessDescriptor() {
  static base::UniqueFd fd;
  return fd;
}

}  // namespace

const base::Error& errReadinessTargetInvalid() {
  static const base::Error err = base::NewError("coordinator readiness target is invalid");
  return err;
}

const base::Error& errReadinessPipeInvalid() {
  static const base::Error err = base::NewError("coordinator readiness pipe is invalid");
  return err;
}

const base::Error& errReadinessWriteIncomplete() {
  static const base::Error err = base::NewError("coordinator readiness write was incomplete");
  return err;
}

void claimReadinessDescriptor(int fd) {
  // F_GETFD fails on a number that is not open, which makes it a test for an inherited descriptor
  // that changes nothing.
  int flags = base::RetryEintr([&] { return ::fcntl(fd, F_GETFD); });
  if (flags < 0) {
    claimedReadinessDescriptor().Reset();
    return;
  }
  // Best effort: a descriptor that cannot be marked still carries the signal.
  (void)base::RetryEintr([&] { return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC); });
  claimedReadinessDescriptor().Reset(fd);
}

base::Error signalReadiness(readinessTarget target, uint8_t signal) {
  switch (target) {
    case readinessNone:
      return base::Error();
    case readinessUnixDescriptor:
      // The slot is emptied before the write, so a second signal is refused even when the first
      // write failed.
      return writeReadinessAndClose(std::exchange(claimedReadinessDescriptor(), base::UniqueFd()), signal);
    default:
      return errReadinessTargetInvalid();
  }
}

base::Error writeReadinessAndClose(base::UniqueFd file, uint8_t signal) {
  // On refusal nothing is written, and the by-value owner still closes a valid descriptor on
  // return.
  if (!file.valid() || (signal != readinessReadyByte && signal != readinessRejectedByte)) {
    return errReadinessPipeInvalid();
  }
  base::Error write_err;
  ssize_t n = base::RetryEintr([&] { return ::write(file.get(), &signal, 1); });
  if (n < 0) {
    // errno is captured here, before the close below can overwrite it.
    write_err = base::PathErr("write", readinessFileName, errno);
  } else if (n != 1) {
    write_err = errReadinessWriteIncomplete();
  }
  base::Error close_err;
  // Release gives up ownership first, so the destructor cannot close the number a second time.
  // EINTR is not reported, and the close is not retried: on Linux the descriptor is already freed
  // by then, and its number may be in use again.
  if (::close(file.Release()) != 0 && errno != EINTR) {
    close_err = base::PathErr("close", readinessFileName, errno);
  }
  return base::Join({write_err, close_err});
}

}  // namespace ravelon
