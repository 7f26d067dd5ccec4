#pragma once
// Private to the downloader's floors: the launcher and tools use the face.
// A project's locks are taken in one order: its action manager's lock, then its package lock, then a polling
// project's queue lock. A thread that holds one takes only a later one, or the same again (a terminated
// notification also queues the state change), so no two threads can wait on each other through them; each is
// taken through IxdProjectLockHold, which checks that. The host's calls into the running action hold the
// manager's lock, so that the action is not deleted meanwhile, and the action takes the package lock or queues
// a notification under it.
#include "engine2/base/fatalError.h"
#include "ixvane/base/ixSync.h"

class IxdProjectMutex : public IxMutex
{
public:
  enum Rank
  {
    MANAGER = 1,
    PACKAGE = 2,
    QUEUE = 3,
  };
  explicit IxdProjectMutex(Rank rank) : rank(rank) {}
  const Rank rank;
};

class IxdProjectLockHold
{
public:
  // A failed check names the caller's line.
  explicit IxdProjectLockHold(IxdProjectMutex &m, const char *file = __builtin_FILE(), int line = __builtin_LINE()) :
    m(m), outer(held)
  {
    SK_ASSERTF(!outer || outer == &m || outer->rank < m.rank, "%s:%d takes a project lock of rank %d under one of rank %d", file,
      line, int(m.rank), int(outer ? outer->rank : 0));
    m.lock();
    held = &m;
  }
  ~IxdProjectLockHold()
  {
    held = outer;
    m.unlock();
  }
  IxdProjectLockHold(const IxdProjectLockHold &) = delete;
  IxdProjectLockHold &operator=(const IxdProjectLockHold &) = delete;
  // Whether this thread holds one of the project locks now.
  static bool anyHeld() { return held != nullptr; }

private:
  static inline thread_local IxdProjectMutex *held = nullptr; // the innermost project lock this thread holds
  IxdProjectMutex &m;
  IxdProjectMutex *const outer;
};
