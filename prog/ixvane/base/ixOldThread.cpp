// The older thread class that may delete itself or be cancelled, and its registry. Nothing here
// touches a self-deleting thread's object once its body may have ended.
#include "ixvane/base/ixOldThread.h"
#include "ixvane/base/ixLog.h"

#include <chrono>
#include <ctime>
#include <vector>

IxThread::IxThread(const std::string &n, bool autoDel) : autoDelete(autoDel), name(n) {}

IxThread::~IxThread()
{
  if (hasHandle_ && !doneEvent.isSet())
  {
    IxLog::printfUnlocked("Warning: Active thread \"%s\" has been killed", name.c_str());
    autoDelete = false;
    killImpl();
  }
  else if (hasHandle_ && !autoDelete)
  {
    pthread_join(handle, nullptr);
    hasHandle_ = false;
  }
}

bool IxThread::start()
{
  if (hasHandle_ && !doneEvent.isSet())
  {
    IxLog::printf("Couldn't start \"%s\" thread because thread is still active", name.c_str());
    return false;
  }
  if (hasHandle_)
  {
    // The previous run is over; free its thread before starting another.
    pthread_join(handle, nullptr);
    hasHandle_ = false;
  }
  doneEvent.reset();
  IxLog::printf("Creating thread \"%s\"...", name.c_str());
  // A self-deleting thread may end before pthread_create returns; it cannot get past
  // this lock until the handle is stored, and nothing here touches the object after it.
  std::lock_guard<std::mutex> l(startLock);
  pthread_t t;
  if (pthread_create(&t, nullptr, &IxThread::entry, this) != 0)
    return false;
  handle = t;
  hasHandle_ = true;
  return true;
}

void *IxThread::entry(void *p)
{
  IxThread *self = static_cast<IxThread *>(p);
  {
    std::lock_guard<std::mutex> l(self->startLock);
  }
  std::string shortName = self->name.substr(0, 15);
  if (pthread_setname_np(pthread_self(), shortName.c_str()) != 0)
    IxLog::printf("Warning: failed to set posix thread name");
  IxLog::printfUnlocked("Thread \"%s\" (posix name \"%s\") started (auto delete is %d)", self->name.c_str(), shortName.c_str(),
    self->autoDelete ? 1 : 0);
  self->run();
  self->onFinish();
  IxLog::printfUnlocked("Thread \"%s\" done", self->name.c_str());
  if (self->autoDelete)
  {
    // Nobody will join a thread whose object is gone.
    pthread_detach(pthread_self());
    self->hasHandle_ = false;
    self->doneEvent.set();
    IxLog::printfUnlocked("Thread \"%s\" has been automatically deleted", self->name.c_str());
    delete self;
    return nullptr;
  }
  self->doneEvent.set();
  return nullptr;
}

void IxThread::requestStop()
{
  IxLog::printfUnlocked("Stop thread \"%s\"", name.c_str());
  stopEvent.set();
}

void IxThread::killImpl()
{
  IxLog::printfUnlocked("Kill thread \"%s\"", name.c_str());
  if (hasHandle_)
  {
    pthread_cancel(handle);
    // Wait for the cancellation to land so the body no longer touches the object;
    // a body that never reaches a cancellation point is left detached.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 2;
    if (pthread_timedjoin_np(handle, nullptr, &ts) != 0)
      pthread_detach(handle);
    hasHandle_ = false;
  }
  onFinish();
}

void IxThread::kill()
{
  killImpl();
  if (autoDelete)
  {
    IxLog::printfUnlocked("Thread \"%s\" has been automatically deleted after kill", name.c_str());
    delete this;
  }
}

void IxThread::stop(int32_t ms)
{
  if (!hasHandle_ || doneEvent.isSet())
    return;
  bool wasAuto = autoDelete.exchange(false);
  IxLog::printfUnlocked("Stop thread \"%s\"", name.c_str());
  stopEvent.set();
  if (!hasHandle_)
    return;
  doneEvent.wait(ms);
  if (!hasHandle_ || doneEvent.isSet())
    return;
  killImpl();
  if (wasAuto)
  {
    IxLog::printfUnlocked("Thread \"%s\" has been automatically deleted in shutdown", name.c_str());
    delete this;
  }
}

bool IxThread::isRunning() { return hasHandle_ && !doneEvent.isSet(); }

bool IxThread::waitDone(int32_t ms)
{
  if (!hasHandle_)
    return false;
  return doneEvent.wait(ms);
}

void IxThread::runInline()
{
  run();
  onFinish();
}

IxThreadPool::~IxThreadPool()
{
  stopAll();
  auto start = std::chrono::steady_clock::now();
  while (count() > 0)
  {
    IxSys::sleepMs(100);
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2000))
      killAll();
  }
}

bool IxThreadPool::add(IxThread *t)
{
  if (!t)
    return false;
  IxMutexLock l(lock);
  if (threads.count(t))
  {
    IxLog::printf("Attempt to add already known pool thread \"%s\"", t->name.c_str());
    return false;
  }
  threads.insert(t);
  registered++;
  return true;
}

bool IxThreadPool::remove(IxThread *t)
{
  if (!t)
    return false;
  IxMutexLock l(lock);
  if (!threads.count(t))
  {
    IxLog::printf("Attempt to delete unknown pool thread \"%s\"", t->name.c_str());
    return false;
  }
  threads.erase(t);
  registered--;
  return true;
}

bool IxThreadPool::contains(IxThread *t)
{
  IxMutexLock l(lock);
  return threads.count(t) != 0;
}

int IxThreadPool::count()
{
  IxMutexLock l(lock);
  return registered;
}

void IxThreadPool::startAll()
{
  IxMutexLock l(lock);
  for (auto t : threads)
    t->start();
}

void IxThreadPool::stopAll()
{
  std::vector<IxThread *> copy;
  {
    IxMutexLock l(lock);
    copy.assign(threads.begin(), threads.end());
  }
  for (auto t : copy)
  {
    if (!contains(t))
      continue;
    t->stop(1000);
  }
}

void IxThreadPool::killAll()
{
  std::vector<IxThread *> copy;
  {
    IxMutexLock l(lock);
    copy.assign(threads.begin(), threads.end());
  }
  for (auto t : copy)
    if (contains(t))
      t->kill();
  IxMutexLock l(lock);
  threads.clear();
  registered = 0;
}
