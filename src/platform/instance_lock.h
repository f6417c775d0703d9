// A named lock that lets one process of the current user run at a time.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace platform {

class InstanceLock {
 public:
  enum class State {
    kHeld,          // this process holds the lock
    kTakenByOther,  // another holder has it
    kUnavailable,   // the lock could not be set up; see err()
  };

  // Tries once, without waiting. The lock is per user and ends with the
  // process at the latest; programs started later do not inherit it.
  static InstanceLock Acquire(const std::string& name);

  State state() const { return state_; }
  const Error& err() const { return err_; }
  // Gives the lock up early; the destructor does the same.
  void Release();

 private:
  InstanceLock(State state, File file, Error err)
      : state_(state), file_(std::move(file)), err_(std::move(err)) {}

  State state_;
  File file_;  // the lock's handle: the locked file here, the named mutex on Windows
  Error err_;
};

}  // namespace platform
