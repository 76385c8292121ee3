// The strict power-cut model (powercut-fs, see powercut_fs.cc) mounted for a test, as root: what
// the programs under test did on it but never flushed is lost at Cut().
#pragma once

#include <sys/types.h>

#include <string>

namespace powercutfs {

class StrictMount {
 public:
  // program: the powercut-fs executable.
  explicit StrictMount(std::string program) : program_(std::move(program)) {}
  ~StrictMount();
  StrictMount(const StrictMount&) = delete;
  StrictMount& operator=(const StrictMount&) = delete;

  // Mounts an empty file system at dir/mnt, its state under dir/powercut. Empty when mounted,
  // else why not (no FUSE here, not root).
  std::string Mount(const std::string& dir);
  const std::string& mountPoint() const { return mount_; }

  // Everything on the file system now survives a later cut (as a flush of the whole file system
  // would). Needs nothing open on it. Empty on success, else what failed.
  std::string Sync();
  // The power cut: only what was flushed stays; the file system is mounted again with just that.
  // Needs nothing open on it (the programs under test have ended). Empty on success.
  std::string Cut();

 private:
  std::string start();
  std::string stop();  // unmounts; the model writes its durable tree and ends

  std::string program_, state_, mount_;
  pid_t pid_ = -1;
  int out_ = -1;  // the model's standard output: "ready", then end of file when it ends
};

}  // namespace powercutfs
