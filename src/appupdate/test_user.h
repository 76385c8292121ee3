// Test support for the application side, which never runs as root. A test started as root makes
// an unprivileged user its real and effective user (and group), keeping root as the saved id so
// that it can return at the end; the programs it starts then run wholly as that user, exactly as
// the application's own commands would.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "protocol/documents.h"

namespace appupdate::testing {

class ApplicationUserTest : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 65534;

  void SetUp() override {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::setresgid(kUser, kUser, 0), 0);
    ASSERT_EQ(::setresuid(kUser, kUser, 0), 0);
    dropped_ = true;
    // Changing users makes the process undumpable, which would hide its own /proc entries.
    ::prctl(PR_SET_DUMPABLE, 1);
  }

  void TearDown() override {
    if (!dropped_) return;
    EXPECT_EQ(::setresuid(0, 0, 0), 0);
    EXPECT_EQ(::setresgid(0, 0, 0), 0);
    ::prctl(PR_SET_DUMPABLE, 1);
    dropped_ = false;
  }

  // Runs fn with root's effective user when the test began as root; false when it did not.
  template <typename Fn>
  bool AsRoot(Fn fn) {
    if (!dropped_) return false;
    EXPECT_EQ(::seteuid(0), 0);
    fn();
    EXPECT_EQ(::seteuid(kUser), 0);
    ::prctl(PR_SET_DUMPABLE, 1);
    return true;
  }

  protocol::SourcePrincipal Me() const {
    return protocol::SourcePrincipal{std::string(protocol::PrincipalKindPosix), static_cast<uint32_t>(::geteuid()), ""};
  }

  bool dropped_ = false;
};

}  // namespace appupdate::testing
