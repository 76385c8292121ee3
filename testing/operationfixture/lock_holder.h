// Test support: a real second process that holds an operation's lock until released.
#pragma once

#include <string>

#include "testchild/testchild.h"

namespace operationfixture {

class LockHolder {
 public:
  // Starts the holder on lockPath and returns once it holds the lock (fails the test otherwise).
  explicit LockHolder(const std::string& lockPath);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }
  // Ends the holder and waits for it; the lock is free afterwards.
  void Release();

 private:
  testchild::Child child_;
  int stdin_write_ = -1;
  bool holding_ = false;
};

}  // namespace operationfixture
