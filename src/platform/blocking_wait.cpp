/*
 * Keeps one hooks pointer per thread, cleared while the outermost wait lives, so that nested waits
 * find null and report nothing.
 */
#include "platform/blocking_wait.h"

namespace platform {
namespace {
thread_local BlockingWaitHooks* thread_hooks = nullptr;
}  // namespace

void SetBlockingWaitHooks(BlockingWaitHooks* hooks) { thread_hooks = hooks; }

BlockingWait::BlockingWait() : hooks_(thread_hooks) {
  if (!hooks_) return;
  thread_hooks = nullptr;
  hooks_->Begin();
}

BlockingWait::~BlockingWait() {
  if (!hooks_) return;
  hooks_->End();
  thread_hooks = hooks_;
}

}  // namespace platform
