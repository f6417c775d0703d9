#include "platform/instance_lock.h"

#include "platform/windows/wide.h"

namespace platform {

// A named mutex of the user's session: the first process to create the name
// holds it, and the name goes with the last handle, at the latest when the
// process ends. The handle is kept in the File member.
InstanceLock InstanceLock::Acquire(const std::string& name) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, win::Widen(name).c_str());
  if (!mutex) return {State::kUnavailable, File(), win::LastError("CreateMutex " + name)};
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return {State::kTakenByOther, File(), {}};
  }
  return {State::kHeld, File(reinterpret_cast<NativeFile>(mutex)), {}};
}

// Closing the handle gives the name up; the process ending would as well.
void InstanceLock::Release() { (void)file_.Close(); }

}  // namespace platform
