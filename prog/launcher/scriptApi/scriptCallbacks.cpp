// Closure holders, the main-thread queue of script callbacks and the running of one callback.
#include "launcher/scriptApi/scriptCallbacks.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "platform/app/platformApp.h"

static LorrowObject *newClosureHolder(const LorrowObject &obj) { return new LorrowObject(obj); }

std::string closureHolderName(const LorrowObject *holder)
{
  SQVM *v = LorrowVM::GetVMPtr();
  if (!v || !holder || holder->GetType() != OT_CLOSURE)
    return std::string();
  // The stack height is saved and restored around the pushes, so the VM stack stays balanced even
  // if fetching the name stops halfway.
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, holder->GetObjectHandle());
  std::string name;
  const SQChar *s = nullptr;
  if (SQ_SUCCEEDED(sq_getclosurename(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s)
    name = s;
  sq_settop(v, top);
  return name;
}

ScriptCbOwner::~ScriptCbOwner() { delete closure; }

// Calls no script. It exists to bring a holder to the main thread, where destroying the callback
// deletes it.
void ScriptCbOwnerFree::call(LorrowObject &closure)
{
  debug("Unused script callback %s released", closureHolderName(&closure).c_str());
}

// ---- the queue ----

using ScriptCbList = std::vector<std::unique_ptr<ScriptCbBase>>;

ScriptCbQueue::~ScriptCbQueue()
{
  // At exit a worker that was never joined may have posted last: taking the lock orders its post
  // before this. The callbacks are deleted after the lock is let go, as everywhere else.
  ScriptCbList all;
  {
    IxMutexLock l(lock);
    for (auto &cb : queue)
      all.push_back(std::move(cb));
    for (auto &cb : dropped)
      all.push_back(std::move(cb));
    queue.clear();
    dropped.clear();
  }
}

void ScriptCbQueue::post(std::unique_ptr<ScriptCbBase> cb)
{
  if (!cb)
    return;
  // Declared outside the locked block, so replaced callbacks are destroyed after the lock is
  // released: their destructors may run code that needs the queue.
  ScriptCbList eaten;
  {
    IxMutexLock l(lock);
    if (!active)
    {
      debug("Attempt to post Lorrow CB into inactive queue");
      // A refused callback is parked and not deleted, because this may be a worker thread. The
      // next deleteDropped frees it.
      dropped.push_back(std::move(cb));
      return;
    }
    bool placed = false;
    if (cb->replaceDuplicates)
    {
      // Read now, because cb is empty once it has been moved into the queue. Duplicates are
      // recognised by holder address, not by the function held.
      const LorrowObject *holder = cb->getFunction();
      for (auto it = queue.begin(); it != queue.end();)
      {
        if ((*it)->getFunction() != holder)
        {
          ++it;
          continue;
        }
        debug("Lorrow CB duplicates eaten");
        eaten.push_back(std::move(*it));
        // The first match is replaced in place and later ones are erased, so the new callback
        // inherits the oldest position: posting A3 to A1, B1, A2 leaves A3, B1.
        if (!placed)
        {
          *it = std::move(cb);
          placed = true;
          ++it;
        }
        else
          it = queue.erase(it);
      }
    }
    if (!placed)
      queue.push_back(std::move(cb));
    if (!eaten.empty() && !is_on_main_thread())
    {
      // Only the main thread deletes callbacks: an owner would delete its holder here.
      for (auto &e : eaten)
        dropped.push_back(std::move(e));
      eaten.clear();
    }
  }
  // Wakes the main loop so that the callback is handled promptly. An inactive queue returns
  // earlier and wakes nobody.
  platapp::Application::wakeLoop();
}

void ScriptCbQueue::deleteDropped()
{
  ScriptCbList d;
  {
    IxMutexLock l(lock);
    // The swap keeps the locked part short. The callbacks die with d, after the lock is released.
    d.swap(dropped);
  }
}

bool ScriptCbQueue::processOne()
{
  deleteDropped();
  std::unique_ptr<ScriptCbBase> cb;
  {
    IxMutexLock l(lock);
    if (queue.empty())
      return false;
    cb = std::move(queue.front());
    queue.pop_front();
  }
  // Runs without the lock and after removal from the queue, so the script may post or remove
  // callbacks without deadlock and cannot remove the one that is running.
  callScriptCb(*cb, cb->getFunction());
  cb.reset();
  // The callback is deleted before the lock is taken again. The result tells whether more are
  // waiting, including those posted during the call.
  IxMutexLock l(lock);
  return !queue.empty();
}

void ScriptCbQueue::removeByOwner(const LorrowObject *holder)
{
  deleteDropped();
  ScriptCbList removed;
  {
    IxMutexLock l(lock);
    // Matches by holder address, and a null holder removes nothing.
    for (auto it = queue.begin(); it != queue.end();)
      if (holder && (*it)->getFunction() == holder)
      {
        debug("Lorrow CB removed from queue due to its owner reset");
        removed.push_back(std::move(*it));
        it = queue.erase(it);
      }
      else
        ++it;
  }
}

void ScriptCbQueue::clear()
{
  deleteDropped();
  ScriptCbList all;
  {
    IxMutexLock l(lock);
    for (auto &cb : queue)
      all.push_back(std::move(cb));
    queue.clear();
  }
}

void ScriptCbQueue::deactivate()
{
  deleteDropped();
  IxMutexLock l(lock);
  // Only new posts are refused from here on. Callbacks already queued stay until they are run or
  // cleared.
  active = false;
}

void ScriptCbQueue::activate()
{
  deleteDropped();
  IxMutexLock l(lock);
  active = true;
}

bool ScriptCbQueue::isActive()
{
  IxMutexLock l(lock);
  return active;
}

size_t ScriptCbQueue::size()
{
  IxMutexLock l(lock);
  return queue.size();
}

ScriptCbQueue &scriptCbQueue()
{
  static ScriptCbQueue q;
  return q;
}

void postScriptCb(std::unique_ptr<ScriptCbBase> cb) { scriptCbQueue().post(std::move(cb)); }

// ---- running ----

void callScriptCb(ScriptCbBase &cb, LorrowObject *holder)
{
  if (!LorrowVM::IsOpen())
  {
    debug("Warning: LorrowVM is down");
    return;
  }
  // An empty holder is a normal case and is skipped silently, while a value of another type is
  // logged as an error.
  if (!holder || holder->IsNull())
    return;
  if (holder->GetType() != OT_CLOSURE)
  {
    logerr("Attempt to call script callback of invalid type 0x%08X", uint32_t(holder->GetType()));
    return;
  }
  try
  {
    cb.call(*holder);
  }
  catch (const LorrowError &)
  {
    // A script error ends here, so one failing callback does not stop the loop that runs the
    // others.
    debug("Script callback %s call failed", closureHolderName(holder).c_str());
  }
}

void runScriptCb(ScriptCbBase &cb) { callScriptCb(cb, cb.getFunction()); }

static void releaseClosureHolder(LorrowObject **holder)
{
  if (!holder || !*holder)
    return;
  if (is_on_main_thread())
  {
    delete *holder;
    *holder = nullptr;
  }
  else
  {
    // Off the main thread the holder passes to the queue, which frees it later even if inactive.
    // The caller's pointer is cleared at once in both branches.
    postScriptCb(std::make_unique<ScriptCbOwnerFree>(*holder));
    *holder = nullptr;
  }
}

static void releaseScriptClosure(LorrowObject **holder)
{
  if (!holder || !*holder)
    return;
  // Queued callbacks can refer to this holder by plain pointer, so they are removed before it is
  // deleted.
  scriptCbQueue().removeByOwner(*holder);
  delete *holder;
  *holder = nullptr;
}

static void assignScriptClosure(LorrowObject **holder, const LorrowObject &obj)
{
  if (!holder)
    return;
  if (*holder)
    scriptCbQueue().removeByOwner(*holder);
  // The new holder is built before the old one is deleted, so obj may refer to the object inside
  // the old holder.
  LorrowObject *old = *holder;
  *holder = newClosureHolder(obj);
  delete old;
}

// ---- ScriptClosure ----

ScriptClosure::ScriptClosure(const LorrowObject &obj) : holder(newClosureHolder(obj)) {}

ScriptClosure &ScriptClosure::operator=(ScriptClosure &&other) noexcept
{
  // Without this test a self-move would release the closure and then take an empty holder.
  if (this != &other)
  {
    reset();
    holder = other.take();
  }
  return *this;
}

// Leaves queued callbacks alone and may be called from a worker. release and assign also remove
// what is queued for the old holder, and delete it on the calling thread.
void ScriptClosure::reset() { releaseClosureHolder(&holder); }
void ScriptClosure::release() { releaseScriptClosure(&holder); }
void ScriptClosure::assign(const LorrowObject &obj) { assignScriptClosure(&holder, obj); }
