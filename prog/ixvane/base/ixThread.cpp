// Worker threads and the group that owns started threads. Setting the done event is a thread's last
// touch of its object: the owner may delete it from then on.
#include "ixvane/base/ixThread.h"
#include "ixvane/base/ixLog.h"

#include <cstring>

IxBetterThread::IxBetterThread(const std::string &n) : name(n) { doneEvent.set(); }

IxBetterThread::~IxBetterThread()
{
  if (!doneEvent.isSet())
    IxLog::printfUnlocked("Thread \"%s\" seems running at moment of its destruction", name.c_str());
  stopAndJoin();
}

void IxBetterThread::stopAndJoin()
{
  stopEvent.set();
  waitDone(-1);
}

bool IxBetterThread::start()
{
  if (!isDone())
  {
    IxLog::printf("Thread \"%s\" is already running", name.c_str());
    return false;
  }
  stopEvent.reset();
  doneEvent.reset();
  IxLog::printf("Creating thread \"%s\"...", name.c_str());
  pthread_t t;
  if (pthread_create(&t, nullptr, &IxBetterThread::entry, this) != 0)
  {
    IxLog::printf("Couldn't start thread \"%s\"", name.c_str());
    doneEvent.set();
    return false;
  }
  return true;
}

void *IxBetterThread::entry(void *p)
{
  IxBetterThread *self = static_cast<IxBetterThread *>(p);
  self->handle = pthread_self();
  std::string shortName = self->name.substr(0, 15);
  if (pthread_setname_np(pthread_self(), shortName.c_str()) != 0)
    IxLog::printf("Couldn't set posix thread name");
  IxLog::printf("Thread \"%s\" (posix name \"%s\") started", self->name.c_str(), shortName.c_str());
  self->run();
  IxLog::printfUnlocked("Thread \"%s\" done", self->name.c_str());
  pthread_detach(pthread_self());
  self->handle = 0;
  // Last touch of the object: the owner may delete it as soon as this is set.
  self->doneEvent.set();
  return nullptr;
}

IxThreadGroup::IxThreadGroup(int32_t limit) : capped(limit > 0)
{
  if (capped)
    slots.assign(size_t(limit), nullptr);
}

IxThreadGroup::~IxThreadGroup() { stopAll(); }

void IxThreadGroup::add(IxBetterThread *t)
{
  if (!t)
    return;
  reap();
  for (auto &s : slots)
    if (!s)
    {
      s = t;
      t->start();
      return;
    }
  if (capped)
    queue.push_back(t);
  else
  {
    slots.push_back(t);
    t->start();
  }
}

void IxThreadGroup::reap()
{
  for (auto &s : slots)
  {
    if (s && s->isDone())
    {
      delete s;
      s = nullptr;
    }
    if (!s && !queue.empty())
    {
      s = queue.front();
      queue.pop_front();
      s->start();
    }
  }
}

static constexpr int32_t POLL_MS = 50; // between looks at the members being stopped

// Threads given up by stopAll: reachable to the end of the process, never deleted. The list itself
// is never destroyed either, so a thread still running at exit stays reachable (no leak report).
static std::vector<IxBetterThread *> &abandonedThreads()
{
  static auto *list = new std::vector<IxBetterThread *>;
  return *list;
}

bool IxThreadGroup::stopAll(int32_t limit_ms, const std::function<void()> &pass)
{
  for (auto s : slots)
    if (s)
      s->stopEvent.set();
  for (auto q : queue)
    delete q;
  queue.clear();
  int64_t waited_ms = 0;
  for (;;)
  {
    bool any = false;
    for (auto &s : slots)
    {
      if (!s)
        continue;
      if (s->isDone())
      {
        delete s;
        s = nullptr;
      }
      else
      {
        IxLog::printf("Thread \"%s\" is still running", s->name.c_str());
        any = true;
      }
    }
    if (!any)
      return true;
    if (limit_ms >= 0 && waited_ms >= limit_ms)
    {
      for (auto &s : slots)
        if (s)
        {
          abandonedThreads().push_back(s);
          s = nullptr;
        }
      return false;
    }
    IxSys::sleepMs(POLL_MS);
    waited_ms += POLL_MS;
    if (pass)
      pass();
  }
}

bool IxThreadGroup::contains(const void *p) const
{
  if (!p)
    return false;
  for (auto s : slots)
    if (s == p)
      return true;
  for (auto q : queue)
    if (q == p)
      return true;
  return false;
}

std::vector<IxBetterThread *> IxThreadGroup::members() const
{
  std::vector<IxBetterThread *> r;
  for (auto s : slots)
    if (s)
      r.push_back(s);
  return r;
}
