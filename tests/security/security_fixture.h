// The security suite's stage: as root, a daemon instance of its own (socket, state and
// applications directories in a temporary directory), a fresh release key, the product installed
// at a version, and unprivileged users who attack it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "installhelperfixture/installhelperfixture.h"
#include "nlohmann/json.hpp"
#include "operationfixture/tempdir.h"

namespace security {

// Every entry under root: its mode, owner, inode, size and content digest (links not followed).
using Tree = std::map<std::string, std::tuple<mode_t, uid_t, ino_t, off_t, std::string>>;
Tree Snapshot(const std::string& root);

std::string ReadFile(const std::string& path);

// A user id without a password entry, from `from` on; 0 when none is free.
uid_t UnusedUser(uid_t from = 64000);

// A program run as an unprivileged user (setpriv, no supplementary groups) in the background,
// its standard input and output on pipes.
class UserProcess {
 public:
  UserProcess(uid_t uid, const std::vector<std::string>& argv);
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  // One line of its output (without the line feed); nullopt at its end or after a minute.
  std::optional<std::string> ReadLine();
  // Writes a line to its input.
  void WriteLine(const std::string& line);
  // Waits for its end (closing its input first): the exit code, -1 when it did not exit.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  base::UniqueFd in_, out_;
  std::string buffered_;
};

class DaemonInstance : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The product at version in the applications directory, root's, as a plain unpack leaves it.
  void Install(const std::string& version);
  std::string InstalledPath() const;
  // The installed bundle's coordinator (the stand-in coordinator's bytes, setgid to the group).
  std::string InstalledCoordinator() const;
  // The installed bundle's version, empty when it is not a whole bundle of this product.
  std::string InstalledVersion() const;
  std::unique_ptr<installhelperfixture::DaemonProcess> Start(std::vector<std::string> extra = {});
  // An operation of user asking for target with rollback, both genuinely signed with the trusted
  // key, in the user's own directory.
  operationfixture::PreparedOperation Operation(uid_t user, const std::string& target, const std::string& rollback);
  // The installed coordinator (the stand-in coordinator, sending itself as the coordinator) run as
  // user; with prefix, under that program (a tracer, env with variables...): its answer lines.
  std::vector<nlohmann::json> Client(const operationfixture::PreparedOperation& op,
                                     const std::vector<std::string>& actions, uid_t user,
                                     const std::vector<std::string>& prefix = {},
                                     const std::string& program = "");
  std::string Archive(const std::string& version);

  operationfixture::TempDir dir_;
  installhelperfixture::KeyPair key_;
  std::unique_ptr<installhelperfixture::CoordinatorGroup> group_;
  std::string apps_, socket_;
  uid_t user_ = 0, other_ = 0;
  std::string coordinatorSha_;
  int operations_ = 0;
  std::map<std::string, std::string> archives_;
};

}  // namespace security
