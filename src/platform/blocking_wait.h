// Waits that may last long (an upstream, another thread's progress, a slow
// client). A thread that serves a request marks them, so that the server
// lets another thread serve meanwhile.
#pragma once

namespace platform {

class BlockingWaitHooks {
 public:
  virtual ~BlockingWaitHooks() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
};

// Sets the hooks the calling thread's waits report to (none: nothing is
// reported).
void SetBlockingWaitHooks(BlockingWaitHooks* hooks);

// Marks the wait that lasts as long as it lives. Waits inside it are not
// reported again.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  BlockingWaitHooks* hooks_;
};

}  // namespace platform
