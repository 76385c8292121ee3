// Shared pieces of the health tests.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "health/endpoint.h"

namespace health::testutil {

// The endpoint serves only a non-root user. A test run as root therefore switches its effective
// user to an unprivileged one (and back at the end); the real and saved ids stay root.
class UnprivilegedTest : public ::testing::Test {
 protected:
  static constexpr uid_t kUnprivilegedUid = 65534;

  void SetUp() override {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::setegid(kUnprivilegedUid), 0);
    ASSERT_EQ(::seteuid(kUnprivilegedUid), 0);
    dropped_ = true;
    // Changing the effective user makes the process undumpable, which would hide its own /proc
    // entries from it.
    ::prctl(PR_SET_DUMPABLE, 1);
  }

  void TearDown() override {
    if (!dropped_) return;
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    ::prctl(PR_SET_DUMPABLE, 1);
  }

  // Runs fn with root's effective user when the test began as root; false when it did not.
  template <typename Fn>
  bool AsRoot(Fn fn) {
    if (!dropped_) return false;
    EXPECT_EQ(::seteuid(0), 0);
    fn();
    EXPECT_EQ(::seteuid(kUnprivilegedUid), 0);
    ::prctl(PR_SET_DUMPABLE, 1);
    return true;
  }

  protocol::SourcePrincipal Me() const {
    return protocol::SourcePrincipal{std::string(protocol::PrincipalKindPosix), static_cast<uint32_t>(::geteuid()), ""};
  }

  bool dropped_ = false;
};

// A fresh request digest, so that concurrent test runs never share an address.
inline std::string RandomDigest() {
  auto bytes = base::Random32();
  EXPECT_TRUE(bytes.ok());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace health::testutil
