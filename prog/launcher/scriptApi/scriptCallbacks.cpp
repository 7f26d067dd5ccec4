#include "launcher/scriptApi/scriptCallbacks.h"

#include "launcher/scriptApi/lorrowFunction.h"
#include "launcher/scriptApi/scriptState.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/ioSys/digest.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <cmath>
#include <cstdio>
#include <cstring>

std::string hash16ToHex(const char *text)
{
  if (!text || !*text)
    return std::string(32, '0');
  Md5Context ctx;
  md5_ctx_init(ctx);
  md5_ctx_update(ctx, text, int(strlen(text)));
  unsigned char d[16];
  md5_ctx_final(ctx, d);
  char hex[33];
  for (int i = 0; i < 16; i++)
    snprintf(hex + i * 2, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

static float oneDecimal(double v) { return float(std::trunc(v * 10.0) / 10.0); }

ProgressSize progressSize(uint64_t bytes)
{
  double x = double(bytes);
  float g = float(x / 1073741824.0);
  if (g >= 0.5f)
    return {oneDecimal(g), 3};
  double m = x / 1048576.0;
  if (m >= 0.5)
    return {oneDecimal(m), 2};
  double k = x / 1024.0;
  if (k > 1)
    return {oneDecimal(k), 1};
  return {float(x), 0};
}

// ---- holders ----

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

// ---- the calls ----

static LorrowFunction functionOf(LorrowObject &closure) { return LorrowFunction(LorrowVM::GetRootTable(), closure); }

void ScriptCbOwnerFree::call(LorrowObject &closure) { debug("Unused script callback %s released", closureHolderName(&closure).c_str()); }

void ScriptCbOwnerVoid::call(LorrowObject &closure) { functionOf(closure)(); }
void ScriptCbOwnerBool::call(LorrowObject &closure) { functionOf(closure).call(value); }
void ScriptCbOwnerInt::call(LorrowObject &closure) { functionOf(closure).callScriptClosureWithInt(value); }
void ScriptCbOwnerString::call(LorrowObject &closure) { functionOf(closure).call(text.c_str()); }
void ScriptCbOwnerStringUint::call(LorrowObject &closure) { functionOf(closure).call(text.c_str(), value); }

void BoolScriptCbOwnerVoid::call(LorrowObject &closure)
{
  bool r = functionOf(closure).callBoolResult();
  if (result)
    *result = r;
}

BoolScriptCbOwnerVoidAsync::~BoolScriptCbOwnerVoidAsync()
{
  if (done)
    done->set();
}

void ScriptCbCalleeVoid::call(LorrowObject &closure) { functionOf(closure)(); }
void ScriptCbCalleeBool::call(LorrowObject &closure) { functionOf(closure).call(value); }
void ScriptCbCalleeInt::call(LorrowObject &closure) { functionOf(closure).callScriptClosureWithInt(value); }
void ScriptCbCalleeString::call(LorrowObject &closure) { functionOf(closure).call(text.c_str()); }

// ---- download progress ----

DownloadProgressRecord::DownloadProgressRecord(const DownloadTransferFigures &f) :
  total(progressSize(f.total)),
  downloaded(progressSize(f.downloaded)),
  speed(progressSize(f.peerDownloadSpeed + f.httpDownloadSpeed)),
  uspeed(progressSize(f.uploadSpeed)),
  rest(progressSize(f.remaining)),
  p2p(progressSize(f.peerDownloadSpeed)),
  http(progressSize(f.httpDownloadSpeed)),
  p2pSeeds(int32_t(f.peerSeeds)),
  httpSeeds(int32_t(f.httpSeeds)),
  eta(f.eta),
  active(f.active)
{}

LorrowObject downloadProgressTable(const DownloadProgressRecord &r)
{
  LorrowObject t = LorrowVM::CreateTable();
  const struct
  {
    const char *key, *keyM;
    const ProgressSize &size;
  } sizes[] = {
    {"total", "total_m", r.total},
    {"downloaded", "downloaded_m", r.downloaded},
    {"speed", "speed_m", r.speed},
    {"uspeed", "uspeed_m", r.uspeed},
    {"rest", "rest_m", r.rest},
    {"p2p", "p2p_m", r.p2p},
    {"http", "http_m", r.http},
  };
  for (const auto &s : sizes)
  {
    t.SetValue(s.key, s.size.value);
    t.SetValue(s.keyM, int32_t(s.size.magnitude));
  }
  t.SetValue("p2p_seeds", r.p2pSeeds);
  t.SetValue("http_seeds", r.httpSeeds);
  t.SetValue("eta", r.eta);
  t.SetValue("active", r.active);
  return t;
}

void ScriptCbCalleeNetwork::call(LorrowObject &closure) { functionOf(closure).call(downloadProgressTable(record)); }

// ---- CDN configuration review ----

TableScriptCbOwnerCdnTable::TableScriptCbOwnerCdnTable(LorrowObject **holder, const CdnConfigMap &config,
  std::shared_ptr<CdnTableShared> shared) :
  ScriptCbOwner(holder), config(config), shared(std::move(shared))
{}

TableScriptCbOwnerCdnTable::~TableScriptCbOwnerCdnTable()
{
  if (!shared)
    return;
  IxMutexLock l(shared->lock);
  if (!shared->abandoned)
    shared->done.set();
}

void TableScriptCbOwnerCdnTable::abandon()
{
  if (!shared)
    return;
  IxMutexLock l(shared->lock);
  shared->abandoned = true;
}

static std::string slotText(const LorrowObject &v)
{
  char buf[64];
  switch (v.GetType())
  {
    case OT_BOOL: return v.ToBool() ? "1" : "0";
    case OT_INTEGER: snprintf(buf, sizeof(buf), "%lld", (long long)v.ToInteger()); return buf;
    case OT_FLOAT: snprintf(buf, sizeof(buf), "%g", double(v.ToFloat())); return buf;
    case OT_STRING: return v.ToString() ? v.ToString() : "";
    default: return std::string();
  }
}

void TableScriptCbOwnerCdnTable::call(LorrowObject &closure)
{
  LorrowObject table = LorrowVM::CreateTable();
  for (const auto &kv : config)
    table.SetValue(kv.first.c_str(), kv.second.c_str());
  LorrowObject answer = functionOf(closure).callObjectResult(table);

  // The answer is read before the lock is taken, so the lock is never held over VM work.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (answer.GetType() == OT_TABLE && answer.BeginIteration())
  {
    LorrowObject k, v;
    while (answer.Next(k, v))
      if (k.GetType() == OT_STRING && k.ToString())
        pairs.emplace_back(k.ToString(), slotText(v));
    answer.EndIteration();
  }
  if (!shared)
    return;
  IxMutexLock l(shared->lock);
  if (shared->abandoned || !shared->target)
    return;
  for (auto &p : pairs)
    (*shared->target)[p.first] = std::move(p.second);
}

bool reviewCdnConfigWithScript(LorrowObject **holder, CdnConfigMap &config)
{
  if (scriptShutdownEvent.isSet())
    return false;
  auto shared = std::make_shared<CdnTableShared>();
  shared->target = &config;
  postScriptCb(new TableScriptCbOwnerCdnTable(holder, config, shared));
  IxEvent *events[] = {&shared->done, &scriptShutdownEvent};
  for (;;)
  {
    if (IxEvent::waitAny(events, 2, 0x7fffffffu) < 0)
      continue;
    IxMutexLock l(shared->lock);
    if (shared->done.isSet())
      return true;
    shared->abandoned = true;
    debug("CDN config terminated due to application stop");
    return false;
  }
}

// ---- bencode ----

namespace
{
LorrowObject topHandle(SQVM *v)
{
  LorrowObject r;
  r.AttachToStackObject(-1);
  sq_poptop(v);
  return r;
}

LorrowObject makeText(SQVM *v, const void *data, size_t size)
{
  sq_pushstring(v, static_cast<const SQChar *>(data), SQInteger(size));
  return topHandle(v);
}

LorrowObject makeBlob(SQVM *v, const void *data, size_t size)
{
  SQInteger top = sq_gettop(v);
  // The blob constructor is called with the frame's first value as `this`.
  if (top < 1)
    sq_pushroottable(v);
  SQUserPointer p = sqstd_createblob(v, SQInteger(size));
  LorrowObject r;
  if (p)
  {
    memcpy(p, data, size);
    r.AttachToStackObject(-1);
  }
  sq_settop(v, top);
  return r;
}

// False for a node that is left out (a float or a null).
bool convertNode(SQVM *v, const IxParserVal &n, LorrowObject &out);

LorrowObject convertDict(SQVM *v, const IxParserVal::Dict &d)
{
  LorrowObject t = LorrowVM::CreateTable();
  for (const auto &kv : d)
  {
    LorrowObject value;
    if (convertNode(v, kv.second, value))
      t.SetValue(makeText(v, kv.first.data(), kv.first.size()), value);
  }
  return t;
}

bool convertNode(SQVM *v, const IxParserVal &n, LorrowObject &out)
{
  if (n.isInt()) // bools too
  {
    out = SQInteger(n.asInt());
    return true;
  }
  if (n.isString())
  {
    const IxParserVal::Bytes &b = n.bytes();
    bool zero = memchr(b.data(), 0, b.size()) != nullptr;
    out = zero ? makeBlob(v, b.data(), b.size()) : makeText(v, b.data(), b.size());
    return true;
  }
  if (n.isList())
  {
    const IxParserVal::Array &items = n.arrayItems();
    out = LorrowVM::CreateArray(SQInteger(items.size()));
    for (size_t i = 0; i < items.size(); i++)
    {
      LorrowObject e;
      if (convertNode(v, items[i], e))
        out.SetValue(SQInteger(i), e);
    }
    return true;
  }
  if (n.isDict())
  {
    out = convertDict(v, n.dict());
    return true;
  }
  return false;
}
} // namespace

LorrowObject bencodeRootToTable(const IxParserVal *root)
{
  SQVM *v = LorrowVM::GetVMPtr();
  if (!v)
    return LorrowObject();
  if (!root || !root->isDict())
    return LorrowVM::CreateTable();
  return convertDict(v, root->dict());
}

void ScriptCbOwnerBdecode::call(LorrowObject &closure)
{
  LorrowObject table = bencodeRootToTable(tree ? &tree->root : nullptr);
  if (tree && tree->root.isDict())
    tree.reset();
  functionOf(closure).call(table);
}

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
