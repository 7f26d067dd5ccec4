// Event bus registry and the "eventbus" module.
#include "gameLibs/lorrow/modules/sqEventBus.h"

#include "engine2/base/debugLog.h"
#include "engine2/coreUtil/dynString.h"
#include "gameLibs/lorrow/bindLorrowEx/crossVm.h"
#include "gameLibs/lorrow/modules/sqJson.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <memory>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{
// FNV-1 over the bytes of a name: multiply, then xor. The 32-bit state wraps by design and is
// widened to size_t at the end.
struct Fnv1
{
  size_t operator()(const std::string &s) const
  {
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
      h = (h * 16777619u) ^ c;
    return h;
  }
};

// One subscription. A sender passes accepts when allSources is set or its name is in sourceNames,
// so with neither filled in it accepts nobody.
struct Subscriber
{
  std::string eventName;
  Lorbind::FunctionRef handler;
  bool oneHit = false;
  bool allSources = false;
  std::unordered_set<std::string, Fnv1> sourceNames;

  bool accepts(const char *source) const { return allSources || sourceNames.count(source) != 0; }
};

// Subscriptions of one VM. For one event name the stored order is the earliest
// subscription, then the others from the newest to the oldest.
struct VmSubscriptions
{
  std::unordered_map<std::string, std::vector<std::unique_ptr<Subscriber>>, Fnv1> byName;

  // Subscribing A, B, C to one event stores A, C, B. The first element keeps its place and each
  // newcomer goes in right behind it, an order collect hands on to the callers.
  Subscriber *add(const char *name, Lorbind::FunctionRef &&handler, bool one_hit)
  {
    std::vector<std::unique_ptr<Subscriber>> &list = byName[name];
    auto s = std::make_unique<Subscriber>();
    s->eventName = name;
    s->handler = std::move(handler);
    s->oneHit = one_hit;
    // Taken before the move into the list. The Subscriber lives on the heap, so this pointer
    // survives later shifts of the vector.
    Subscriber *p = s.get();
    list.insert(list.empty() ? list.end() : list.begin() + 1, std::move(s));
    return p;
  }

  // Copies the handlers that accept SOURCE; one-hit ones leave at once.
  void collect(const char *event, const char *source, std::vector<Lorbind::FunctionRef> &out)
  {
    auto it = byName.find(event);
    if (it == byName.end())
      return;
    std::vector<std::unique_ptr<Subscriber>> &list = it->second;
    for (size_t i = 0; i < list.size();)
    {
      if (!list[i]->accepts(source))
      {
        i++;
        continue;
      }
      // The copy is made before the erase below, which destroys the stored Subscriber. Because
      // one-hit entries leave before any handler runs, a handler that sends the same event again
      // cannot be hit twice.
      out.push_back(list[i]->handler);
      if (list[i]->oneHit)
        list.erase(list.begin() + ptrdiff_t(i));
      else
        i++;
    }
    // Drops the name once its last one-hit subscriber is gone. This ends the use of list, which
    // refers into the erased node.
    if (list.empty())
      byName.erase(it);
  }
};

// VM pointer -> subscriptions; chained buckets (pointer modulo the bucket count, a new
// entry at the head of its bucket), doubled when the entries outnumber the buckets.
// The iteration order is what first_vm and deliveries follow.
class Registry
{
public:
  ~Registry()
  {
    for (Entry *head : buckets)
      while (head)
      {
        Entry *next = head->next;
        delete head;
        head = next;
      }
  }

  VmSubscriptions *find(SQVM *vm)
  {
    for (Entry *e = buckets[bucketOf(vm, buckets.size())]; e; e = e->next)
      if (e->vm == vm)
        return &e->subs;
    return nullptr;
  }

  // Looks the VM up first, so the table grows for a new VM alone. With 8 buckets the ninth VM
  // makes 8 + 1 > 8 and doubles them to 16.
  VmSubscriptions &get(SQVM *vm)
  {
    if (VmSubscriptions *s = find(vm))
      return *s;
    if (count + 1 > buckets.size())
      rehash(buckets.size() * 2);
    // The slot is picked after the possible rehash, which replaces the bucket array and changes
    // the modulus.
    Entry *&head = buckets[bucketOf(vm, buckets.size())];
    head = new Entry{vm, {}, head};
    count++;
    return head->subs;
  }

  void erase(SQVM *vm)
  {
    // Walks the links rather than the entries, so unlinking the head of a bucket needs no special
    // case. A VM that has no entry is left alone.
    for (Entry **link = &buckets[bucketOf(vm, buckets.size())]; *link; link = &(*link)->next)
      if ((*link)->vm == vm)
      {
        Entry *e = *link;
        *link = e->next;
        count--;
        delete e; // releases the handlers while the VM is still open
        return;
      }
  }

  std::vector<SQVM *> vms() const
  {
    std::vector<SQVM *> out;
    for (Entry *head : buckets)
      for (Entry *e = head; e; e = e->next)
        out.push_back(e->vm);
    return out;
  }

  SQVM *first() const
  {
    for (Entry *head : buckets)
      if (head)
        return head->vm;
    return nullptr;
  }

private:
  struct Entry
  {
    SQVM *vm;
    VmSubscriptions subs;
    Entry *next;
  };
  // Starts at 8 and is only doubled, so the modulo in bucketOf does not divide by zero.
  std::vector<Entry *> buckets = std::vector<Entry *>(8, nullptr);
  size_t count = 0;

  static size_t bucketOf(SQVM *vm, size_t n) { return size_t(uintptr_t(vm) % n); }

  // Relinks the existing entries without reallocating them, so pointers to their subscriptions
  // stay good. Entries of one chain that meet again in a new bucket come out reversed, so growth
  // can change the delivery order between VMs.
  void rehash(size_t n)
  {
    std::vector<Entry *> next(n, nullptr);
    for (Entry *head : buckets)
      while (head)
      {
        Entry *e = head;
        head = e->next;
        Entry *&to = next[bucketOf(e->vm, n)];
        e->next = to;
        to = e;
      }
    buckets.swap(next);
  }
};

Registry &registry()
{
  // Built on first use, so callers do not depend on the order in which static objects are
  // initialized.
  static Registry r;
  return r;
}

void on_vm_close(SQVM *vm) { sqeventbus::remove_vm(vm); }

// Gives the name of a handler for an error message, with a fallback text when it is not a closure
// or has no name.
std::string handler_name(const Lorbind::FunctionRef &h)
{
  SQVM *vm = h.GetVM();
  const tagSQObject &f = h.GetFunction();
  if (f._type != OT_CLOSURE && f._type != OT_NATIVECLOSURE)
  {
    char buf[48];
    snprintf(buf, sizeof(buf), "<invalid type %X>", unsigned(f._type));
    return buf;
  }
  std::string name;
  SQInteger top = sq_gettop(vm);
  sq_pushobject(vm, f);
  const SQChar *s = nullptr;
  if (SQ_SUCCEEDED(sq_getclosurename(vm, -1)) && SQ_SUCCEEDED(sq_getstring(vm, -1, &s)) && s)
    name = s;
  // The name was copied into a std::string first, since the script string may be freed once it
  // leaves the stack.
  sq_settop(vm, top);
  return name.empty() ? "<unknown>" : name;
}

// Delivers the payload at PAYLOAD_IDX of SENDER. False with ERR set when a copy or a
// handler failed; the handlers called before keep their effects.
bool deliver(SQVM *sender, const char *event, SQInteger payload_idx, bool foreign, const char *source, SQInteger &count,
  std::string &err)
{
  count = 0;
  // Made absolute because a sender that is also a receiver gets values pushed on this same stack.
  // With 4 values on it, -1 becomes 4.
  if (payload_idx < 0)
    payload_idx = sq_gettop(sender) + payload_idx + 1;
  // Handlers may subscribe in other VMs and grow the registry: walk a snapshot.
  for (SQVM *vm : registry().vms())
  {
    if (foreign && vm == sender)
      continue;
    // Looked up again for each VM of the snapshot, since a handler called earlier may have removed
    // the entry.
    VmSubscriptions *subs = registry().find(vm);
    if (!subs)
      continue;
    // Handlers are collected into a local list before the first call, so a handler may subscribe
    // or clear subscriptions without disturbing this loop. What it adds for the current VM waits
    // for the next event.
    std::vector<Lorbind::FunctionRef> handlers;
    subs->collect(event, source, handlers);
    for (Lorbind::FunctionRef &h : handlers)
    {
      SQInteger top = sq_gettop(vm);
      DynString copyErr;
      // Done once per handler, not once per VM. A failure ends the whole delivery, and one-hit
      // handlers already collected but not yet called stay unsubscribed.
      if (!cross_push_value(sender, payload_idx, vm, &copyErr))
      {
        sq_settop(vm, top);
        char buf[512];
        snprintf(buf, sizeof(buf), "Cross-push failed, target VM = %p | %p: %s", (void *)h.GetVM(), (void *)vm, copyErr.str());
        err = buf;
        return false;
      }
      tagSQObject o;
      sq_getstackobj(vm, -1, &o);
      // Holds its own reference, so it has to be made before the stack is cut back.
      Lorbind::Object copy(o, vm);
      sq_settop(vm, top);
      if (!h.Call(copy))
      {
        char buf[512];
        snprintf(buf, sizeof(buf), "Subscriber %s call failed, target VM = %p | %p", handler_name(h).c_str(), (void *)h.GetVM(),
          (void *)vm);
        err = buf;
        return false;
      }
      // Counts handlers that returned without error; es_send gives this number to the script.
      count++;
    }
  }
  return true;
}

// Makes {errMsg, payload} the last error of SENDER.
SQInteger throw_failure(SQVM *sender, SQInteger payload_idx, const std::string &msg)
{
  // Fixed before the new table is pushed, which would shift what a negative index refers to.
  if (payload_idx < 0)
    payload_idx = sq_gettop(sender) + payload_idx + 1;
  sq_newtable(sender);
  sq_pushstring(sender, "errMsg", -1);
  sq_pushstring(sender, msg.c_str(), SQInteger(msg.size()));
  sq_newslot(sender, -3, SQFalse);
  sq_pushstring(sender, "payload", -1);
  sq_push(sender, payload_idx);
  sq_newslot(sender, -3, SQFalse);
  // Takes the table off the stack and returns the error code, which es_send passes straight on as
  // its own result.
  return sq_throwobject(sender);
}

// Native behind "send" and "send_foreign"; FOREIGN makes deliver skip the calling VM.
template <bool FOREIGN>
SQInteger es_send(SQVM *v)
{
  const SQChar *event = nullptr, *source = nullptr;
  sq_getstring(v, 2, &event);
  // The closure's free variable lies above the arguments. The parameter check fixes those at three
  // (this, event, payload), so the source is the fourth value.
  sq_getstring(v, sq_gettop(v), &source); // the bound source name
  SQInteger count = 0;
  std::string err;
  if (!deliver(v, event, 3, FOREIGN, source ? source : "", count, err))
    return throw_failure(v, 3, err);
  sq_pushinteger(v, count);
  return 1;
}

template <bool ONE_HIT>
SQInteger es_subscribe(SQVM *v)
{
  const SQChar *event = nullptr;
  sq_getstring(v, 2, &event);
  tagSQObject fn, root;
  sq_getstackobj(v, 3, &fn);
  // The root table becomes the environment the handler is called with.
  sq_pushroottable(v);
  sq_getstackobj(v, -1, &root);
  Lorbind::FunctionRef handler(v, root, fn);
  // The root table has to go before the argument count is tested below, or a call without a filter
  // would seem to have one.
  sq_poptop(v);
  Subscriber *s = registry().get(v).add(event, std::move(handler), ONE_HIT);
  if (sq_gettop(v) < 4)
  {
    s->allSources = true;
    return 0;
  }
  if (sq_gettype(v, 4) == OT_STRING)
  {
    const SQChar *name = nullptr;
    sq_getstring(v, 4, &name);
    // The string "*" accepts each source, like leaving the filter out. It is special as a lone
    // string; inside an array it is an ordinary name.
    if (strcmp(name, "*") == 0)
      s->allSources = true;
    else
      s->sourceNames.insert(name);
    return 0;
  }
  if (sq_getsize(v, 4) == 0)
    return sq_throwerror(v, "Empty filters array");
  for (SQInteger i = 0, n = sq_getsize(v, 4); i < n; i++)
  {
    sq_pushinteger(v, i);
    if (SQ_FAILED(sq_get(v, 4)))
      return SQ_ERROR;
    const SQChar *name = nullptr;
    if (sq_gettype(v, -1) != OT_STRING || SQ_FAILED(sq_getstring(v, -1, &name)))
      return sq_throwerror(v, "Source name must be a string");
    s->sourceNames.insert(name);
    sq_poptop(v);
  }
  return 0;
}

// Expects the target table on top of the stack and leaves it there. The source string is pushed
// before sq_newclosure, which takes it as the closure's one free variable, and this is where
// es_send later finds it.
void bind_send(SQVM *vm, const char *name, SQNativeFunction fn, const char *source)
{
  sq_pushstring(vm, name, -1);
  sq_pushstring(vm, source, -1);
  sq_newclosure(vm, fn, 1);
  sq_setparamscheck(vm, 3, ".s.");
  sq_setnativeclosurename(vm, -1, name);
  sq_newslot(vm, -3, SQFalse);
}
} // namespace

void sqeventbus::bind(SqModules *module_mgr, const char *source_name)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  sq_pushobject(vm, t.GetHandle());
  bind_send(vm, "send", es_send<false>, source_name ? source_name : "");
  bind_send(vm, "send_foreign", es_send<true>, source_name ? source_name : "");
  sq_poptop(vm);
  // The negative count means at least three arguments, this included: an event name, a closure and
  // an optional array or string of sources.
  t.BindNative("subscribe", es_subscribe<false>, -3, ".sc a|s").BindNative("subscribe_onehit", es_subscribe<true>, -3, ".sc a|s");
  module_mgr->addNativeModule("eventbus", t);
  // The hook releases the handlers while the VM can still take them back.
  bindlorrow::add_vm_close_hook(on_vm_close);
}

void sqeventbus::post_event_object(const char *event_name, const Lorbind::Object &payload, const char *source_name)
{
  SQVM *vm = payload.GetVM();
  if (!source_name || !vm || payload.IsNull())
    return;
  SQInteger top = sq_gettop(vm);
  sq_pushobject(vm, payload.GetHandle());
  SQInteger count = 0;
  std::string err;
  // There is no script caller to return the error to, so the returned code is dropped and the VM's
  // last error remains.
  if (!deliver(vm, event_name, -1, false, source_name, count, err))
    throw_failure(vm, -1, err);
  sq_settop(vm, top);
}

void sqeventbus::send_event(const char *event_name, const Json::Value &payload, const char *source_name)
{
  const char *source = source_name ? source_name : "";
  for (SQVM *vm : registry().vms())
  {
    VmSubscriptions *subs = registry().find(vm);
    if (!subs)
      continue;
    std::vector<Lorbind::FunctionRef> handlers;
    subs->collect(event_name, source, handlers);
    if (handlers.empty())
    {
      logwarn("sqeventbus: missing handler for event '%s'", event_name);
      continue;
    }
    // Converted once for this VM and shared by its handlers, unlike deliver: a handler that
    // changes the payload changes it for those called after it.
    Lorbind::Object value = json_to_script_value(vm, payload);
    for (Lorbind::FunctionRef &h : handlers)
      h.Call(value);
  }
}

SQVM *sqeventbus::first_vm() { return registry().first(); }

void sqeventbus::remove_vm(SQVM *vm) { registry().erase(vm); }

// The entry keeps its place in the delivery order, and first_vm can still return this VM although
// it has no subscriptions left.
void sqeventbus::clear_vm(SQVM *vm)
{
  if (VmSubscriptions *s = registry().find(vm))
    s->byName.clear();
}
