#pragma once
// Private to the downloader's floors: the launcher and tools use the face.
// A project's locks (its package lock, its action manager's lock and a polling project's queue lock) are
// taken through IxdProjectLockHold: no thread holds two of them at once, the one rule that keeps the host's
// thread, the action thread and the engine's threads from waiting on each other through them. The same lock
// taken again is a re-entry (a terminated notification also queues the state change).
#include "engine2/base/fatalError.h"
#include "ixvane/base/ixSync.h"

class IxdProjectLockHold
{
public:
  explicit IxdProjectLockHold(IxMutex &m) : m(m), outer(held)
  {
    SK_ASSERTF(!outer || outer == &m, "a thread that holds one of a project's locks takes another");
    m.lock();
    held = &m;
  }
  ~IxdProjectLockHold()
  {
    held = outer;
    m.unlock();
  }
  IxdProjectLockHold(const IxdProjectLockHold &) = delete;
  // Whether this thread holds one of the project locks now.
  static bool anyHeld() { return held != nullptr; }
  IxdProjectLockHold &operator=(const IxdProjectLockHold &) = delete;

private:
  static inline thread_local IxMutex *held = nullptr; // the innermost project lock this thread holds
  IxMutex &m;
  IxMutex *const outer;
};
