// Propagation of one root change: the trigger list is post-order (each watcher
// after its dependents) and walked from its end, so a value recomputes after
// everything it depends on; subscriber calls run breadth-first in batches that
// only the outermost running loop executes.
#include "gameLibs/lorrow/frp/frp.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <algorithm>
#include <map>

namespace
{
// Registry key of the graph: only its address matters.
const char GRAPH_TAG[4] = {'F', 'R', 'P', 'G'};
const char FRP_SOURCE[] = "prog/gameLibs/lorrow/frp/frp";

std::string value_text(const Lorbind::Object &o)
{
  // An Object without a VM reads as "null", while a value whose conversion fails gives an empty
  // string.
  SQVM *v = o.GetVM();
  if (!v)
    return "null";
  SQInteger top = sq_gettop(v);
  std::string r;
  sq_pushobject(v, o.GetHandle());
  const char *s = nullptr;
  if (SQ_SUCCEEDED(sq_tostring(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s)
    r = s;
  sq_settop(v, top);
  return r;
}
} // namespace

namespace sqfrp
{

ObservablesGraph::ObservablesGraph(SQVM *v) : vm(v)
{
  allObservables.max_load_factor(1.0f);
  SQInteger top = sq_gettop(vm);
  // The graph is found again through the VM's registry table, where its pointer is stored under
  // the tag's address.
  sq_pushregistrytable(vm);
  sq_pushuserpointer(vm, (SQUserPointer)GRAPH_TAG);
  // Success means a graph is already registered in this VM, and a second one would replace its
  // pointer.
  if (SQ_SUCCEEDED(sq_rawgetnoerror(vm, -2)))
  {
    sq_settop(vm, top);
    fatal_error_t(FRP_SOURCE, __LINE__, true, "Only one FRP graph per VM is allowed");
  }
  sq_pushuserpointer(vm, (SQUserPointer)GRAPH_TAG);
  sq_pushuserpointer(vm, this);
  sq_rawset(vm, -3);
  sq_settop(vm, top);
}

ObservablesGraph::~ObservablesGraph()
{
  // Drops the held functions and values while the graph's other members still exist.
  subscriberCallsQueue.clear();
  curSubscriberCalls.clear();
}

ObservablesGraph *ObservablesGraph::getFromVm(SQVM *v)
{
  if (!v)
    return nullptr;
  SQInteger top = sq_gettop(v);
  sq_pushregistrytable(v);
  sq_pushuserpointer(v, (SQUserPointer)GRAPH_TAG);
  // Stays null when the registry has no entry, so callers can tell a VM without a graph.
  SQUserPointer p = nullptr;
  if (SQ_SUCCEEDED(sq_rawgetnoerror(v, -2)))
    sq_getuserpointer(v, -1, &p);
  sq_settop(v, top);
  return (ObservablesGraph *)p;
}

void ObservablesGraph::addObservable(BaseObservable *o)
{
  allObservables.insert(o);
  // The flag tells shutdown that the set changed under its loop or during a garbage collection.
  allObservablesChanged = true;
}

void ObservablesGraph::removeObservable(BaseObservable *o)
{
  allObservables.erase(o);
  allObservablesChanged = true;
  // An observable that goes away while waiting for notification must leave the queue too, or
  // callSubscribers would read a destroyed object.
  auto it = std::lower_bound(notifyQueue.begin(), notifyQueue.end(), o);
  if (it != notifyQueue.end() && *it == o)
    notifyQueue.erase(it);
}

void ObservablesGraph::addToNotifyQueue(BaseObservable *o)
{
  // Inserting at the lower bound keeps the order that the binary searches rely on and shows at
  // once whether the entry is already there.
  auto it = std::lower_bound(notifyQueue.begin(), notifyQueue.end(), o);
  if (it == notifyQueue.end() || *it != o)
    notifyQueue.insert(it, o);
}

void ObservablesGraph::onEnterTrigger() { triggerNestDepth++; }

void ObservablesGraph::onExitTrigger()
{
  if (triggerNestDepth > 0)
    triggerNestDepth--;
  // The count is reset only when the outermost trigger ends, so MAX_SUBSCRIBER_CALLS covers the
  // nested triggers made by subscribers as well.
  if (triggerNestDepth == 0)
    subscriberCallsCount = 0;
}

// Propagates in fixed phases: collect the dependents, begin, notify the root's watchers, end, then
// call subscribers. A failure in one phase doesn't stop the later ones; the result becomes false
// and the first error text is kept.
bool ObservablesGraph::triggerRoot(BaseObservable *root, DynString &error)
{
  // This return comes before onEnterTrigger, so the nesting depth needs no undoing.
  if (root->inTrigger)
  {
    error = "Trigger root: already in trigger - probably side effect in Computed";
    return false;
  }
  onEnterTrigger();
  bool ok = true;
  auto set_if_empty = [&](const char *msg) {
    if (error.empty())
      error = msg;
    ok = false;
  };

  // callSubscribers empties this queue before any subscriber runs, so a change made by a
  // subscriber normally finds it empty. Entries here mean that another propagation is still
  // updating its watchers.
  if (!notifyQueue.empty())
  {
    DynString d;
    debug("Triggered while propagating changes - possibly a circular reference");
    root->describe(d);
    debug("Triggered observable: %s", d.str());
    debug("Notify queue (%d items):", int(notifyQueue.size()));
    for (BaseObservable *o : notifyQueue)
    {
      o->describe(d);
      debug("  * %s", d.str());
    }
    set_if_empty("Triggered while propagating changes - possibly a circular reference");
  }

  root->inTrigger = true;
  std::vector<IStateWatcher *> list;
  // copies: watchers may unlink themselves while they recompute
  std::vector<IStateWatcher *> rootWatchers = root->watchers;
  // The whole list is collected before any watcher is told of the change.
  for (IStateWatcher *w : rootWatchers)
    w->collectTriggerList(list);
  // Walking from the end puts sources before dependents. If A follows the root and B follows A,
  // the list is [B, A], so A begins before B.
  for (size_t i = list.size(); i-- > 0;)
    if (!list[i]->onTriggerBegin())
      set_if_empty("Graph update failed (trigger begin)");
  for (IStateWatcher *w : rootWatchers)
    if (!w->onSourceChanged())
      set_if_empty("Graph update failed (notifying root change)");
  for (size_t i = list.size(); i-- > 0;)
    if (!list[i]->onTriggerEnd())
      set_if_empty("Graph update failed (trigger end)");

  // A separate text is used because callSubscribers overwrites its error argument, which would
  // hide an earlier failure of the graph update.
  DynString callError;
  if (!callSubscribers(root, callError))
  {
    if (error.empty())
      error = callError;
    ok = false;
  }
  root->inTrigger = false;
  onExitTrigger();
  return ok;
}

void ObservablesGraph::queueSubscribers(BaseObservable *o, std::vector<SubscriberCall> &queue)
{
  if (o->scriptSubscribers.empty())
    return;
  // The value is read once, at queuing time, so each subscriber gets that value even if an earlier
  // one changes the observable. The queue also holds its own function references, so unsubscribing
  // doesn't cancel a call already queued.
  Lorbind::Object value = o->getValue();
  for (const Lorbind::FunctionRef &f : o->scriptSubscribers)
    queue.push_back(SubscriberCall{f, value});
}

// Queues the root's subscribers first, then those of the changed observables in address order, and
// runs them unless a loop further out is already doing so.
bool ObservablesGraph::callSubscribers(BaseObservable *root, DynString &error)
{
  queueSubscribers(root, subscriberCallsQueue);
  std::vector<BaseObservable *> changed;
  // Taking the queue over leaves notifyQueue empty for triggers made by the subscribers below.
  changed.swap(notifyQueue);
  for (BaseObservable *o : changed)
    queueSubscribers(o, subscriberCallsQueue);

  // The size includes calls that earlier nested triggers left waiting. 200 pending calls pass; at
  // 201 the whole queue is dropped, those earlier calls included.
  int n = int(subscriberCallsQueue.size());
  if (n > MAX_SUBSCRIBERS_QUEUE)
  {
    error.sprintf("Max subscribers queue length exceeded (current size = %d), see log for details", n);
    dumpSubscribersQueue(subscriberCallsQueue);
    subscriberCallsQueue.clear();
    return false;
  }
  // A non-empty current batch means a loop further out is running it. That loop will pick up the
  // new calls, and the batch it iterates over must not be touched here.
  if (!curSubscriberCalls.empty() || n == 0)
    return true;

  bool ok = true;
  while (!subscriberCallsQueue.empty())
  {
    // The current batch is empty at this point, so the swap also empties the queue. If the batch
    // is [a, b] and a triggers something with subscriber x, x goes into the queue and runs after
    // b.
    curSubscriberCalls.swap(subscriberCallsQueue);
    // The whole batch is counted before any of it runs: with 1900 calls counted, a batch of 150
    // makes 2050 and none of the 150 is called.
    subscriberCallsCount += int32_t(curSubscriberCalls.size());
    if (subscriberCallsCount > MAX_SUBSCRIBER_CALLS && triggerNestDepth > 0)
    {
      error.sprintf("Subscribers calls count exceeded (%d), see log for details", int(subscriberCallsCount));
      dumpSubscribersQueue(curSubscriberCalls);
      dumpSubscribersQueue(subscriberCallsQueue);
      curSubscriberCalls.clear();
      subscriberCallsQueue.clear();
      return false;
    }
    for (SubscriberCall &c : curSubscriberCalls)
    {
      SQInteger top = sq_gettop(vm);
      sq_pushobject(vm, c.func.GetFunction());
      sq_pushobject(vm, c.func.GetEnvironment());
      sq_pushobject(vm, c.value.GetHandle());
      // The two arguments are the environment as "this" and the value.
      bool called = SQ_SUCCEEDED(sq_call(vm, 2, SQFalse, SQTrue));
      sq_settop(vm, top);
      if (!called)
      {
        c.func.ReportCallFailure();
        // The remaining subscribers still run after a failure; with several failures the last one
        // sets the text.
        error = "Subscriber function call failed";
        ok = false;
      }
    }
    // Must happen before the next swap, and it also tells later propagations that no loop is
    // running.
    curSubscriberCalls.clear();
  }
  return ok;
}

void ObservablesGraph::dumpSubscribersQueue(const std::vector<SubscriberCall> &queue)
{
  debug("[FRP] subscribers queue dump (%d functions):", int(queue.size()));
  for (const SubscriberCall &c : queue)
  {
    std::string valueText = value_text(c.value);
    SQFunctionInfo fi;
    tagSQObject f = c.func.GetFunction();
    if (SQ_SUCCEEDED(sq_getobjfuncinfo(vm, &f, &fi)))
      debug("* %s (%s:%d), value = %s", fi.name ? fi.name : "", fi.source ? fi.source : "", int(fi.line), valueText.c_str());
    else
      debug("* <unknown>, value = %s", valueText.c_str());
  }
}

void ObservablesGraph::shutdown(bool exiting)
{
  debug("@#@ [FRP] graph shutdown (exiting = %d): %d observables total", exiting ? 1 : 0, int(allObservables.size()));
  // Collects what the observables give up, so that nothing in it is released while the set is
  // being walked.
  std::vector<Lorbind::Object> clearedObjects;
  allObservablesChanged = false;
  for (bool again = true; again;)
  {
    again = false;
    for (BaseObservable *o : allObservables)
    {
      o->onGraphShutdown(exiting, clearedObjects);
      // A change to the set may invalidate the iterator, so the walk starts over. An observable
      // can therefore get onGraphShutdown more than once and must tolerate that.
      if (allObservablesChanged)
      {
        allObservablesChanged = false;
        again = true;
        break;
      }
    }
  }
  debug("[FRP] shutdown cp#1 clearedObjects.count() = %d, allObservables.count() = %d", int(clearedObjects.size()),
    int(allObservables.size()));
  // Releasing these may destroy observables and change the set, which is harmless now that the
  // walk is over.
  clearedObjects.clear();
  for (int iter = 0;; iter++)
  {
    debug("[FRP] collecting garbage, iter = %d, allObservables.count() = %d", iter, int(allObservables.size()));
    allObservablesChanged = false;
    sq_collectgarbage(vm);
    // One collection can make further objects collectable, so passes repeat until one leaves the
    // set of observables unchanged.
    if (!allObservablesChanged)
      break;
  }
  debug("[FRP] shutdown cp#2 clearedObjects.count() = %d, allObservables.count() = %d", int(clearedObjects.size()),
    int(allObservables.size()));
}

SQRESULT ObservablesGraph::dumpUnreachable()
{
  SQInteger top = sq_gettop(vm);
  SQRESULT r = sq_resurrectunreachable(vm);
  if (SQ_FAILED(r))
    return r;
  // The call leaves either null or an array of the unreachable objects on the stack.
  if (sq_gettype(vm, -1) == OT_NULL)
    debug("[FRP] no unreachable items");
  else
  {
    SQInteger n = sq_getsize(vm, -1);
    debug("[FRP] %d unreachable items", int(n));
    for (SQInteger i = 0; i < n; i++)
    {
      sq_pushinteger(vm, i);
      if (SQ_FAILED(sq_get(vm, -2)))
        continue;
      tagSQObject o;
      sq_getstackobj(vm, -1, &o);
      if (Lorbind::ClassType<BaseObservable>::IsObjectOfClass(&o, false))
        if (BaseObservable *obs = Lorbind::ClassType<BaseObservable>::GetInstance(vm, -1, false))
        {
          DynString d;
          obs->describe(d);
          if (strcmp(d.str(), "unknown, NATIVE:-1") != 0)
            logerr("[FRP] unreachable observable: %s", d.str());
        }
      sq_poptop(vm);
    }
  }
  sq_settop(vm, top);
  return SQ_OK;
}

void ObservablesGraph::checkLeaks()
{
  debug("[FRP] checking leaks, generation = %d", int(generation));
  std::map<std::string, int> counts;
  for (BaseObservable *o : allObservables)
  {
    // Skips observables without a generation and those of the current one. At generation 2, those
    // made in 0 and 1 are reported; unless nextGeneration was called in between, nothing new shows
    // up.
    if (o->generation < 0 || o->generation == generation)
      continue;
    DynString d;
    o->describe(d);
    // Observables with the same description are counted together, so many instances from one place
    // give one line.
    counts[d.str()]++;
    Lorbind::Object extra = o->getExtraDebugInfo();
    if (extra.GetType() == OT_STRING)
    {
      tagSQObject h = extra.GetHandle();
      const char *s = sq_objtostring(&h);
      if (s && *s)
      {
        debug("* %s:", d.str());
        debug("  %s", s);
      }
    }
  }
  // A multimap, because different descriptions may share a count; reading it backwards prints the
  // largest counts first.
  std::multimap<int, std::string> byCount;
  for (auto &e : counts)
    byCount.emplace(e.second, e.first);
  if (byCount.empty())
  {
    debug("No leaked observables found");
    return;
  }
  debug("");
  debug("Leaked observables:");
  for (auto it = byCount.rbegin(); it != byCount.rend(); ++it)
    debug("%d : %s", it->first, it->second.c_str());
  debug("");
}

} // namespace sqfrp
