#include "ravelon/readiness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace ravelon {
namespace {

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

Pipe makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Everything the reader gets until end of file; fails the test if the write end is still open.
std::string drain(const base::UniqueFd& r) {
  int flags = ::fcntl(r.get(), F_GETFL);
  EXPECT_EQ(::fcntl(r.get(), F_SETFL, flags | O_NONBLOCK), 0);
  std::string out;
  char buf[16];
  for (;;) {
    ssize_t n = ::read(r.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    EXPECT_EQ(n, 0) << "write end still open (errno " << errno << ")";
    return out;
  }
}

TEST(ReadinessTest, WritesOneByteAndCloses) {
  for (uint8_t signal : {readinessReadyByte, readinessRejectedByte}) {
    SCOPED_TRACE(int{signal});
    Pipe p = makePipe();
    ASSERT_FALSE(writeReadinessAndClose(std::move(p.write), signal));
    EXPECT_EQ(drain(p.read), std::string(1, static_cast<char>(signal)));
  }
}

TEST(ReadinessTest, RefusesMissingDescriptorAndUnknownSignals) {
  EXPECT_TRUE(base::Is(writeReadinessAndClose(base::UniqueFd(), readinessReadyByte), errReadinessPipeInvalid()));
  for (uint8_t signal : {0, 3, 255}) {
    SCOPED_TRACE(int{signal});
    Pipe p = makePipe();
    EXPECT_TRUE(base::Is(writeReadinessAndClose(std::move(p.write), signal), errReadinessPipeInvalid()));
    EXPECT_EQ(drain(p.read), "");
  }
}

TEST(ReadinessTest, WriteErrorStillCloses) {
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  base::Error err = writeReadinessAndClose(base::UniqueFd(fd), readinessReadyByte);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsErrno(err, ENOSPC));
  const base::PathError* path = base::As<base::PathError>(err);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->op(), "write");
  EXPECT_EQ(path->path(), "coordinator-readiness");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ReadinessTest, Targets) {
  Pipe p = makePipe();
  claimReadinessDescriptor(p.write.get());
  EXPECT_TRUE(::fcntl(p.write.get(), F_GETFD) & FD_CLOEXEC);
  int claimed = p.write.Release();

  // Neither "none" nor an unsupported target touches the claimed descriptor.
  EXPECT_FALSE(signalReadiness(readinessNone, readinessReadyByte));
  EXPECT_TRUE(base::Is(signalReadiness(readinessWindowsStandardOutput, readinessReadyByte),
                       errReadinessTargetInvalid()));
  EXPECT_TRUE(base::Is(signalReadiness(static_cast<readinessTarget>(7), readinessReadyByte),
                       errReadinessTargetInvalid()));
  EXPECT_GE(::fcntl(claimed, F_GETFD), 0);

  ASSERT_FALSE(signalReadiness(readinessUnixDescriptor, readinessReadyByte));
  EXPECT_EQ(drain(p.read), std::string(1, '\x01'));
  // The byte goes out at most once.
  EXPECT_TRUE(base::Is(signalReadiness(readinessUnixDescriptor, readinessRejectedByte), errReadinessPipeInvalid()));
}

// A descriptor number that was free at start may later belong to a file of the run; the signal
// must neither write to it nor close it.
TEST(ReadinessTest, DescriptorMissingAtStartIsNeverTouched) {
  Pipe first = makePipe();
  Pipe later = makePipe();
  int number = first.write.get();
  first.write.Reset();
  claimReadinessDescriptor(number);

  // A file of the run now gets that number.
  ASSERT_EQ(::dup2(later.write.get(), number), number);
  base::UniqueFd reused(number);
  later.write.Reset();

  EXPECT_TRUE(base::Is(signalReadiness(readinessUnixDescriptor, readinessReadyByte), errReadinessPipeInvalid()));
  EXPECT_GE(::fcntl(number, F_GETFD), 0);
  reused.Reset();
  EXPECT_EQ(drain(later.read), "");
}

TEST(ReadinessTest, ErrorTexts) {
  EXPECT_EQ(errReadinessTargetInvalid().Message(), "coordinator readiness target is invalid");
  EXPECT_EQ(errReadinessPipeInvalid().Message(), "coordinator readiness pipe is invalid");
  EXPECT_EQ(errReadinessWriteIncomplete().Message(), "coordinator readiness write was incomplete");
}

}  // namespace
}  // namespace ravelon
