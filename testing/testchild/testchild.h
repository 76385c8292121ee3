// Real child processes for tests: started with fork/exec and synchronised through pipes, never by
// sleeping. A Child kills and reaps its process when it goes out of scope.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace testchild {

struct Options {
  // SIGTERM ignored across exec, so only SIGKILL ends the child.
  bool ignore_sigterm = false;
  // Real, effective and saved user (and group) id of the child; needs a privileged parent.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Descriptor that the child gets as its standard input (the child's copy only).
  int stdin_fd = -1;
  // Descriptor that the child gets as its standard output (the child's copy only).
  int stdout_fd = -1;
};

class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Blocks until the child has ended, leaving it a zombie (not reaped).
  void AwaitZombie() const;
  // Reaps the child and returns its wait status.
  int Reap();
  // Sends SIGKILL and reaps.
  void KillAndReap();

 private:
  pid_t pid_ = -1;
};

// Starts argv[0] (an absolute path) with argv. Returns once the exec has succeeded, or the exec's
// error.
base::Result<Child> Spawn(const std::vector<std::string>& argv, const Options& options = {});

// Starts "/bin/sleep 1000".
base::Result<Child> SpawnSleeper(const Options& options = {});

// A forked child that connects to a local stream socket of the test and stays, connected, until
// told to end: the peer of Connection() is another process, as a client of a daemon would be.
class ConnectedPeer {
 public:
  ConnectedPeer();  // pid() <= 0 or Connection() < 0 when it could not be set up
  ~ConnectedPeer();
  ConnectedPeer(const ConnectedPeer&) = delete;
  ConnectedPeer& operator=(const ConnectedPeer&) = delete;

  pid_t pid() const { return pid_; }
  // The test's end of the connection.
  int Connection() const { return conn_; }
  // Lets the child end and waits until it has: it stays a zombie (its id held) until Reap.
  void End();
  void Reap();

 private:
  int listener_ = -1, conn_ = -1, release_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Makes the calling process the reaper of its orphaned descendants, so grandchildren whose parent
// exits can be reaped by the test. Call once per test process.
void BecomeSubreaper();

// Reaps a (possibly adopted) descendant after sending it SIGKILL; harmless when it is gone.
void KillAndReapPid(pid_t pid);

}  // namespace testchild
