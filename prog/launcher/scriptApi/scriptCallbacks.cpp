// Closure holders, the main-thread queue of script callbacks and the running of one callback.
#include "launcher/scriptApi/scriptCallbacks.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"

LorrowObject *newClosureHolder(const LorrowObject &obj) { return new LorrowObject(obj); }

std::string closureHolderName(const LorrowObject *holder)
{
  SQVM *v = LorrowVM::GetVMPtr();
  if (!v || !holder || holder->GetType() != OT_CLOSURE)
    return std::string();
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, holder->GetObjectHandle());
  std::string name;
  const SQChar *s = nullptr;
  if (SQ_SUCCEEDED(sq_getclosurename(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s)
    name = s;
  sq_settop(v, top);
  return name;
}

ScriptCbOwner::ScriptCbOwner(LorrowObject **holder) : ScriptCbBase(holder ? *holder : nullptr, false)
{
  if (holder)
    *holder = nullptr;
}

ScriptCbOwner::~ScriptCbOwner() { delete closure; }

void ScriptCbOwnerFree::call(LorrowObject &closure) { debug("Unused script callback %s released", closureHolderName(&closure).c_str()); }

// ---- the queue ----

static void deleteAll(std::vector<ScriptCbBase *> &v)
{
  for (ScriptCbBase *cb : v)
    delete cb;
  v.clear();
}

ScriptCbQueue::~ScriptCbQueue()
{
  std::vector<ScriptCbBase *> all(queue.begin(), queue.end());
  all.insert(all.end(), dropped.begin(), dropped.end());
  queue.clear();
  dropped.clear();
  deleteAll(all);
}

void ScriptCbQueue::post(ScriptCbBase *cb)
{
  if (!cb)
    return;
  std::vector<ScriptCbBase *> eaten;
  {
    IxMutexLock l(lock);
    if (!active)
    {
      debug("Attempt to post Lorrow CB into inactive queue");
      dropped.push_back(cb);
      return;
    }
    bool placed = false;
    if (cb->replaceDuplicates)
    {
      const LorrowObject *holder = cb->getFunction();
      for (auto it = queue.begin(); it != queue.end();)
      {
        if ((*it)->getFunction() != holder)
        {
          ++it;
          continue;
        }
        debug("Lorrow CB duplicates eaten");
        eaten.push_back(*it);
        if (!placed)
        {
          *it = cb;
          placed = true;
          ++it;
        }
        else
          it = queue.erase(it);
      }
    }
    if (!placed)
      queue.push_back(cb);
    if (!eaten.empty() && !is_on_main_thread())
    {
      // Only the main thread deletes callbacks: an owner would delete its holder here.
      dropped.insert(dropped.end(), eaten.begin(), eaten.end());
      eaten.clear();
    }
  }
  deleteAll(eaten);
}

void ScriptCbQueue::deleteDropped()
{
  std::vector<ScriptCbBase *> d;
  {
    IxMutexLock l(lock);
    d.swap(dropped);
  }
  deleteAll(d);
}

bool ScriptCbQueue::processOne()
{
  deleteDropped();
  ScriptCbBase *cb = nullptr;
  {
    IxMutexLock l(lock);
    if (queue.empty())
      return false;
    cb = queue.front();
    queue.pop_front();
  }
  callScriptCb(*cb, cb->getFunction());
  delete cb;
  IxMutexLock l(lock);
  return !queue.empty();
}

void ScriptCbQueue::removeByOwner(const LorrowObject *holder)
{
  deleteDropped();
  std::vector<ScriptCbBase *> removed;
  {
    IxMutexLock l(lock);
    for (auto it = queue.begin(); it != queue.end();)
      if (holder && (*it)->getFunction() == holder)
      {
        debug("Lorrow CB removed from queue due to its owner reset");
        removed.push_back(*it);
        it = queue.erase(it);
      }
      else
        ++it;
  }
  deleteAll(removed);
}

void ScriptCbQueue::clear()
{
  deleteDropped();
  std::vector<ScriptCbBase *> all;
  {
    IxMutexLock l(lock);
    all.assign(queue.begin(), queue.end());
    queue.clear();
  }
  deleteAll(all);
}

void ScriptCbQueue::deactivate()
{
  deleteDropped();
  IxMutexLock l(lock);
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

void postScriptCb(ScriptCbBase *cb) { scriptCbQueue().post(cb); }

// ---- running ----

void callScriptCb(ScriptCbBase &cb, LorrowObject *holder)
{
  if (!LorrowVM::IsOpen())
  {
    debug("Warning: LorrowVM is down");
    return;
  }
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
    debug("Script callback %s call failed", closureHolderName(holder).c_str());
  }
}

void runScriptCb(ScriptCbBase &cb) { callScriptCb(cb, cb.getFunction()); }

void releaseClosureHolder(LorrowObject **holder)
{
  if (!holder || !*holder)
    return;
  if (is_on_main_thread())
  {
    delete *holder;
    *holder = nullptr;
  }
  else
    postScriptCb(new ScriptCbOwnerFree(holder)); // leaves *holder null
}

void releaseScriptClosure(LorrowObject **holder)
{
  if (!holder || !*holder)
    return;
  scriptCbQueue().removeByOwner(*holder);
  delete *holder;
  *holder = nullptr;
}

void assignScriptClosure(LorrowObject **holder, const LorrowObject &obj)
{
  if (!holder)
    return;
  if (*holder)
    scriptCbQueue().removeByOwner(*holder);
  LorrowObject *old = *holder;
  *holder = newClosureHolder(obj);
  delete old;
}
