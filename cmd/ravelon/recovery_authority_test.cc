/*
 * Feeds the descriptor check one kind of descriptor after another and compares the error, from a
 * number that is not open up to a connected socket pair. The test process plays the parent itself,
 * since it is the peer of its own pairs. After each check the descriptor must be closed, whether
 * it was accepted or refused.
 */
#include "ravelon/recovery_authority.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "operationfixture/tempdir.h"

namespace ravelon {
namespace {

TEST(RecoveryAuthorityTest, MessagesAreTheSystemsOwn) {
  EXPECT_EQ(errRecoveryAuthorityUnavailable().Message(), "recovery root authority is unavailable");
  EXPECT_EQ(errRecoveryAuthorityNotSocket().Message(), "recovery root authority is not a socket");
  EXPECT_EQ(errRecoveryAuthorityCredentialUnavailable().Message(), "recovery root authority peer credential is unavailable");
  EXPECT_EQ(errRecoveryAuthorityPeerInvalid().Message(), "recovery root authority peer is invalid");
}

// The peer of one end of a socket pair is the process that made the pair: this one.
TEST(RecoveryAuthorityTest, DescriptorChecks) {
  operationfixture::TempDir dir;
  const int64_t self = ::getpid();
  // Acceptance needs a peer with effective user id 0, so the last case expects success only when
  // the test runs as root.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<int()> make;  // the descriptor to check (the check takes it over)
    int64_t parent;
    base::Error want;  // empty: accepted
  };
  // The other ends stay open during the checks, so a pair is still connected when its peer is
  // read.
  std::vector<int> keep;  // other ends, closed at the end
  auto pairEnd = [&] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    keep.push_back(sv[1]);
    return sv[0];
  };
  // The parent self + 1 differs from the peer's pid, so that case is refused even for root.
  const std::vector<Case> cases = {
      {"not open", [] { return 1000; }, self, errRecoveryAuthorityUnavailable()},
      {"regular file", [&] { operationfixture::WriteFile(dir.Join("f"), ""); return ::open(dir.Join("f").c_str(), O_RDONLY | O_CLOEXEC); },
       self, errRecoveryAuthorityNotSocket()},
      {"pipe", [&] { int p[2]; EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0); keep.push_back(p[1]); return p[0]; }, self,
       errRecoveryAuthorityNotSocket()},
      {"unconnected socket", [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }, self,
       errRecoveryAuthorityCredentialUnavailable()},
      {"datagram internet socket", [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }, self,
       errRecoveryAuthorityCredentialUnavailable()},
      {"peer is not the parent", pairEnd, self + 1, errRecoveryAuthorityPeerInvalid()},
      {"peer is the parent", pairEnd, self, root ? base::Error() : errRecoveryAuthorityPeerInvalid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptor is made here rather than in the table, so each case opens its own just before
    // the check, and the two pair cases get separate pairs.
    int fd = c.make();
    base::Error err = authorizeRecoveryDescriptor(fd, c.parent);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // 1000 stands for a number that was never opened, so there is no closing to verify.
    if (fd != 1000) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor left open";
    }
  }
  for (int fd : keep) ::close(fd);
}

}  // namespace
}  // namespace ravelon
