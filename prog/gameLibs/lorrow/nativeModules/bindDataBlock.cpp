// DataBlock script class. Child blocks are lent to scripts: the DataBlock layer
// reports every destroyed block, and its instances are detached in every VM that
// bound the class, so a stale instance raises the type error instead of reading
// freed memory.
#include "gameLibs/lorrow/nativeModules/bindDataBlock.h"

#include "engine2/base/debugLog.h"
#include "engine2/coreUtil/dynString.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/math/color.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

using Lorbind::ClassType;

namespace
{
// Exposes trees of named params and child blocks to scripts as a class, through bound member
// functions and raw stack functions. bind_datablock records the VM for the destroy hook, then
// fills the class and registers it as a module. The natives first fetch the live block behind
// `this` and stop if that raised an error; values then go to scripts through push_param_value and,
// from the slot operators, into blocks through store_value. The list of bound VMs is shared
// between threads under a mutex, with an atomic count beside it that lets the destroy hook leave
// early.
const char CLASS_NAME[] = "DataBlock";
constexpr int FORMAT_STREAM_STEP = 2048; // bytes the text stream of formatAsString grows by

// ---- VMs with the class, for the destroy hook ----

struct BoundVm
{
  SQVM *vm;
  std::thread::id thread; // scripts of a VM run on the thread that bound the class
};

std::mutex &bound_lock()
{
  static std::mutex *m = new std::mutex; // never destroyed: blocks go until process exit
  return *m;
}
std::vector<BoundVm> &bound_vms()
{
  static std::vector<BoundVm> *list = new std::vector<BoundVm>;
  return *list;
}
// Mirrors the size of bound_vms() and is written under the lock, so that on_block_destroyed can
// test for an empty list without locking.
std::atomic<int> bound_count{0};

DataBlock::DestroyHook g_prevDestroyHook = nullptr; // another binding's hook, called first

void on_block_destroyed(DataBlock *b)
{
  // Runs before the early return below, since the other binding needs its call even when no VM is
  // listed here.
  if (g_prevDestroyHook)
    g_prevDestroyHook(b);
  if (bound_count.load(std::memory_order_acquire) == 0)
    return;
  // A VM must not be touched from a foreign thread, so only those bound on the destroying thread
  // are detached.
  std::thread::id self = std::this_thread::get_id();
  // The VMs are copied out so that DetachInstance runs with the lock released. The mutex is not
  // recursive: destroying another block during a detach would otherwise lock it twice on one
  // thread.
  std::vector<SQVM *> vms;
  {
    std::lock_guard<std::mutex> l(bound_lock());
    for (const BoundVm &e : bound_vms())
      if (e.thread == self)
        vms.push_back(e.vm);
  }
  for (SQVM *vm : vms)
    ClassType<DataBlock>::DetachInstance(vm, b);
}

// Run when a VM closes, so that the destroy hook no longer reaches it. Calling it for a VM that is
// not listed changes nothing.
void forget_vm(SQVM *vm)
{
  std::lock_guard<std::mutex> l(bound_lock());
  auto &list = bound_vms();
  list.erase(std::remove_if(list.begin(), list.end(), [vm](const BoundVm &e) { return e.vm == vm; }), list.end());
  bound_count.store(int(list.size()), std::memory_order_release);
}

void remember_vm(SQVM *vm)
{
  bindlorrow::add_vm_close_hook(forget_vm);
  std::lock_guard<std::mutex> l(bound_lock());
  auto &list = bound_vms();
  // A VM that binds the class again keeps its one entry and the thread noted the first time.
  if (std::none_of(list.begin(), list.end(), [vm](const BoundVm &e) { return e.vm == vm; }))
    list.push_back({vm, std::this_thread::get_id()});
  bound_count.store(int(list.size()), std::memory_order_release);
  // installed once, keeping a hook installed before (the classic DataBlock class has one)
  static const bool hooked = [] {
    DataBlock::DestroyHook prev = DataBlock::setDestroyHook(on_block_destroyed);
    // Without this comparison, finding our own hook already installed would make
    // on_block_destroyed call itself without end.
    g_prevDestroyHook = prev != on_block_destroyed ? prev : nullptr;
    return true;
  }();
  (void)hooked;
}

// ---- checks of `this` and of block arguments ----

// An instance of the class (or a bound class derived from it) with a live block.
// On failure the error is raised and null answered.
DataBlock *block_arg(SQVM *v, SQInteger idx)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  // The class is tested before the pointer is fetched, so a wrong type and a destroyed block raise
  // different errors. Callers only need to return SQ_ERROR on null.
  if (!ClassType<DataBlock>::IsObjectOfClass(&o, false))
  {
    Lorbind::raise_arg_type_error(v, idx, CLASS_NAME);
    return nullptr;
  }
  DataBlock *b = ClassType<DataBlock>::GetInstance(v, idx, true);
  if (!b)
    Lorbind::raise_type_error_of(v, idx, CLASS_NAME); // its block is gone
  return b;
}

const char *string_arg(SQVM *v, SQInteger idx, bool &ok)
{
  const char *s = nullptr;
  // When the value is no string, S stays null and OK takes the answer of the raise.
  ok = SQ_SUCCEEDED(sq_getstring(v, idx, &s)) || Lorbind::raise_arg_type_error(v, idx, "string");
  return s;
}

// The key of _get, _set, _newslot and _modulo as text; valid while the VM keeps the pushed copy.
const char *key_text(SQVM *v, SQInteger idx)
{
  // The text is left on the stack on purpose, since it keeps the pointer valid. The stack is then
  // one slot higher, which blk_get_int has to count in, and callers should address arguments by
  // absolute index. If the conversion fails, nothing is pushed and the key is "".
  const char *s = "";
  if (SQ_SUCCEEDED(sq_tostring(v, idx)))
    sq_getstring(v, -1, &s);
  return s;
}

// Fails both for a value of another class and for an instance of the right class that holds no
// native value. OUT is written only once the class has matched.
template <class T>
bool instance_arg(SQVM *v, SQInteger idx, T *&out)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  if (!ClassType<T>::IsObjectOfClass(&o, false))
    return Lorbind::raise_arg_type_error(v, idx, ClassType<T>::ClassName());
  out = ClassType<T>::GetInstance(v, idx, false);
  return out || Lorbind::raise_arg_type_error(v, idx, ClassType<T>::ClassName());
}

// ---- conversions ----

// A math value as a new instance of its "tarsel.math" class; null when the class is not bound here.
template <class T>
void push_math(SQVM *v, const T &value)
{
  // One value is pushed in either case, because callers return or append whatever is on top.
  if (!Lorbind::PushValueCopy(v, value))
    sq_pushnull(v);
}

// Pushes exactly one value on every path; a negative IDX stands for "no such param" and gives
// null.
void push_param_value(SQVM *v, const DataBlock *b, int idx)
{
  if (idx < 0)
  {
    sq_pushnull(v);
    return;
  }
  uint32_t i = uint32_t(idx);
  switch (b->getParamType(i))
  {
    case DataBlock::TYPE_STRING: sq_pushstring(v, b->getStr(i), -1); break;
    case DataBlock::TYPE_INT: sq_pushinteger(v, SQInteger(b->getInt(i))); break;
    case DataBlock::TYPE_REAL: sq_pushfloat(v, b->getReal(i)); break;
    case DataBlock::TYPE_POINT2: push_math(v, b->getPoint2(i)); break;
    case DataBlock::TYPE_POINT3: push_math(v, b->getPoint3(i)); break;
    case DataBlock::TYPE_POINT4: push_math(v, b->getPoint4(i)); break;
    case DataBlock::TYPE_IPOINT2: push_math(v, b->getIPoint2(i)); break;
    case DataBlock::TYPE_IPOINT3: push_math(v, b->getIPoint3(i)); break;
    case DataBlock::TYPE_BOOL: sq_pushbool(v, b->getBool(i)); break;
    case DataBlock::TYPE_E3DCOLOR:
    {
      E3DCOLOR c = b->getE3dcolor(i);
      // Bytes become fractions of 1, so 128 gives about 0.50196; pack_color turns them back into
      // the same bytes.
      push_math(v, Color4(c.r() / 255.0f, c.g() / 255.0f, c.b() / 255.0f, c.a() / 255.0f));
      break;
    }
    case DataBlock::TYPE_MATRIX: push_math(v, b->getTm(i)); break;
    case DataBlock::TYPE_INT64: sq_pushinteger(v, SQInteger(b->getInt64(i))); break;
    default: sq_pushnull(v); break;
  }
}

// One channel of a Color4 as a byte: the fraction bits of c + 1 (clamped to 0..255).
uint32_t color_channel_byte(float c)
{
  // For c from 0 up to 1, the sum lies in [1, 2), where the exponent is constant and the top 8
  // fraction bits equal floor(c * 256). For 0.5 the sum 1.5 has the bits 0x3FC00000; shifted by 15
  // and masked they give 0x80, or 128. A stored byte survives the round trip: 128 / 255 * 256 is
  // about 128.5, which gives 128 again.
  float f = c + 1.0f;
  uint32_t u;
  memcpy(&u, &f, sizeof(u));
  // Positive floats sort like their bit patterns. A sum of 2.0 is 0x40000000, so c = 1 answers 255
  // here instead of wrapping to 0 in the mask.
  if (u > 0x3FFFFFFFu)
    return 255;
  if (u < 0x3F800001u)
    return 0;
  return (u >> 15) & 0xFF;
}

// Alpha goes into the top byte, then red, green and blue: opaque red, Color4(1, 0, 0, 1), packs to
// 0xFFFF0000.
E3DCOLOR pack_color(const Color4 &c)
{
  return E3DCOLOR(
    color_channel_byte(c.a) << 24 | color_channel_byte(c.r) << 16 | color_channel_byte(c.g) << 8 | color_channel_byte(c.b));
}

// Stores the value at VALUE_IDX under NAME: APPEND adds a param or block, else the first one is replaced.
void store_value(SQVM *v, DataBlock *b, const char *name, SQInteger value_idx, bool append)
{
  SQObjectType t = sq_gettype(v, value_idx);
  switch (t)
  {
    // Null removes the param whatever APPEND says, so both slot operators can delete.
    case OT_NULL: b->removeParam(name); return;
    case OT_BOOL:
    {
      SQBool x = SQFalse;
      sq_getbool(v, value_idx, &x);
      append ? b->addBool(name, x != SQFalse) : b->setBool(name, x != SQFalse);
      return;
    }
    case OT_INTEGER:
    {
      SQInteger x = 0;
      sq_getinteger(v, value_idx, &x);
      // The value picks the param's type: 2147483647 is stored as an int, 2147483648 as an int64.
      if (x >= INT32_MIN && x <= INT32_MAX)
        append ? b->addInt(name, int(x)) : b->setInt(name, int(x));
      else
        append ? b->addInt64(name, int64_t(x)) : b->setInt64(name, int64_t(x));
      return;
    }
    case OT_FLOAT:
    {
      SQFloat x = 0;
      sq_getfloat(v, value_idx, &x);
      append ? b->addReal(name, x) : b->setReal(name, x);
      return;
    }
    case OT_STRING:
    {
      const char *x = "";
      sq_getstring(v, value_idx, &x);
      append ? b->addStr(name, x) : b->setStr(name, x);
      return;
    }
    case OT_INSTANCE: break;
    // An unsupported type is logged and the block left as it was; the script gets no error.
    default: logerr("Invalid type %X passed as value of '%s'", unsigned(t), name); return;
  }

  // The instance is tried against the block class first and then against the math classes. One
  // that matches but holds no native value falls through to the log at the end.
  tagSQObject o;
  sq_getstackobj(v, value_idx, &o);
  if (ClassType<DataBlock>::IsObjectOfClass(&o, false))
  {
    if (const DataBlock *src = ClassType<DataBlock>::GetInstance(v, value_idx, false))
    {
      DataBlock *dst = append ? b->addNewBlock(name) : b->addBlock(name);
      dst->setFrom(src);
      return;
    }
  }
// Each use adds one "else if" branch for a math class. The void casts give both arms of the
// conditional one type, whatever the setter and adder return.
#define SK_STORE_MATH(T, SETTER, ADDER, CONVERT) \
  else if (ClassType<T>::IsObjectOfClass(&o, false)) \
  { \
    if (const T *x = ClassType<T>::GetInstance(v, value_idx, false)) \
    { \
      append ? (void)b->ADDER(name, CONVERT(*x)) : (void)b->SETTER(name, CONVERT(*x)); \
      return; \
    } \
  }
#define SK_AS_IS(x) (x)
  // An empty head for the chain, so that each macro line can begin with "else" and a new type
  // needs just one more line.
  if (false)
  {}
  SK_STORE_MATH(IPoint2, setIPoint2, addIPoint2, SK_AS_IS)
  SK_STORE_MATH(IPoint3, setIPoint3, addIPoint3, SK_AS_IS)
  SK_STORE_MATH(Point2, setPoint2, addPoint2, SK_AS_IS)
  SK_STORE_MATH(Point3, setPoint3, addPoint3, SK_AS_IS)
  SK_STORE_MATH(Point4, setPoint4, addPoint4, SK_AS_IS)
  SK_STORE_MATH(TMatrix, setTm, addTm, SK_AS_IS)
  SK_STORE_MATH(Color4, setE3dcolor, addE3dcolor, pack_color)
#undef SK_STORE_MATH
#undef SK_AS_IS
  logerr("Invalid instance type passed as value of '%s'", name);
}

// Collects one load's error texts.
class BlkErrReporter final : public DataBlock::IErrorReporterPipe
{
public:
  DynString text;
  // Each report becomes one line, "[F] ..." when serious and "[E] ..." otherwise. The loaders test
  // whether the text is empty, so a line of either kind counts as an error to them.
  void reportError(const char *error, bool serious) override { text.aprintfT("[%c] %s\n", serious ? 'F' : 'E', error); }
};

// ---- natives bound with BindNative (argument 1 is checked by each) ----

SQInteger blk_format_as_string(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  SQInteger top = sq_gettop(v);
  // Used for options the script leaves out.
  int32_t indent = 0, maxDepth = -1, maxLines = -1;
  if (top >= 2)
  {
    if (sq_gettype(v, 2) == OT_TABLE)
    {
      // Reads one option from the table at index 2. sq_get replaces the pushed key with the value,
      // or drops the key when it is absent, so the stack is level again either way. An absent key
      // keeps the default, but a value of a wrong type counts as 0: a string for
      // "max_out_line_num" gives 0, not -1.
      auto read_key = [&](const char *key, int32_t &out) {
        sq_pushstring(v, key, -1);
        if (SQ_FAILED(sq_get(v, 2)))
          return;
        SQObjectType t = sq_gettype(v, -1);
        out = (t == OT_INTEGER || t == OT_FLOAT || t == OT_BOOL) ? Lorbind::read_int32(v, -1) : 0;
        sq_poptop(v);
      };
      read_key("init_indent", indent);
      read_key("max_level_depth", maxDepth);
      read_key("max_out_line_num", maxLines);
    }
    else
      indent = Lorbind::read_int32(v, 2);
  }
  // Arguments 3 and 4 are read after the table, so they override its options.
  if (top >= 3)
    maxDepth = Lorbind::read_int32(v, 3);
  if (top >= 4)
    maxLines = Lorbind::read_int32(v, 4);
  DynamicMemGeneralSaveCB stream(frame_allocator(), 0, FORMAT_STREAM_STEP);
  DataBlock::printToTextStreamLimited(*b, stream, maxLines, maxDepth, indent);
  // The stream's bytes carry no terminator, hence the explicit size. The VM makes its own string
  // from them, so the stream may go when the function returns.
  sq_pushstring(v, (const char *)stream.data(), SQInteger(stream.size()));
  return 1;
}

SQInteger blk_get_param_type_annotation(SQVM *v)
{
  // Indexed by the value of getParamType, so the order must follow the TYPE_ constants. Entry 0
  // has no letters and is excluded by the check below.
  static const char *const LETTERS[] = {nullptr, "t", "i", "r", "p2", "p3", "p4", "ip2", "ip3", "b", "c", "tm", "i64"};
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  int64_t idx = Lorbind::read_int64(v, 2);
  // The range is checked before narrowing: cast to 32 bits, 4294967296 would become 0 and name the
  // first param.
  int type = idx < 0 || idx > INT32_MAX ? -1 : b->getParamType(uint32_t(idx));
  if (type <= 0 || type > DataBlock::TYPE_INT64)
    sq_pushnull(v);
  else
    sq_pushstring(v, LETTERS[type], -1);
  return 1;
}

SQInteger blk_get_param_value(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  int64_t idx = Lorbind::read_int64(v, 2);
  // An index out of range is passed as -1, for which push_param_value gives null.
  push_param_value(v, b, idx < 0 || idx > INT32_MAX ? -1 : int(idx));
  return 1;
}

SQInteger blk_get_int(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  const char *name = key_text(v, 2);
  // key_text has already pushed its copy: getInt("a") arrives here with 3 slots, getInt("a", 5)
  // with 4.
  if (sq_gettop(v) < 4) // this, name and the text of the name
    sq_pushinteger(v, SQInteger(b->getInt64(name)));
  else
  {
    SQObjectType t = sq_gettype(v, 3);
    // An integer default keeps all 64 bits, a float or bool goes through read_int32, and other
    // types, null included, count as 0.
    int64_t def = (t == OT_INTEGER) ? Lorbind::read_int64(v, 3) : (t == OT_FLOAT || t == OT_BOOL) ? Lorbind::read_int32(v, 3) : 0;
    if (t == OT_INTEGER)
    {
      SQInteger x = 0;
      sq_getinteger(v, 3, &x);
      def = x;
    }
    sq_pushinteger(v, SQInteger(b->getInt64(name, def)));
  }
  return 1;
}

SQInteger blk_set(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  // The value is addressed as 3 from the bottom, so the text pushed by key_text does not shift it.
  store_value(v, b, key_text(v, 2), 3, false);
  return 0;
}

SQInteger blk_newslot(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  // Appending means that repeating the operator with one name collects several params. The _modulo
  // operator reads them back as an array, while _nexti refuses such a block.
  store_value(v, b, key_text(v, 2), 3, true);
  return 0;
}

// By Squirrel's convention, a null thrown from _get means that the key does not exist, and the VM
// then raises its own missing-index error.
SQInteger raise_missing_member(SQVM *v)
{
  sq_pushnull(v);
  return sq_throwobject(v);
}

SQInteger blk_get(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  const char *name = key_text(v, 2);
  int nid = b->getNameId(name);
  if (nid < 0)
    return raise_missing_member(v);
  // A child block hides a param of the same name; the param is looked up only when there is no
  // such block.
  if (DataBlock *child = b->getBlockByNameId(nid))
    return ClassType<DataBlock>::PushInstance(v, child) ? 1 : raise_missing_member(v);
  int idx = b->findParam(nid);
  if (idx < 0)
    return raise_missing_member(v);
  push_param_value(v, b, idx);
  return 1;
}

SQInteger blk_modulo(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  const char *name = key_text(v, 2);
  int nid = b->getNameId(name);
  // Created before the name is judged, so an unknown name gives an empty array and the script can
  // always loop over the result.
  sq_newarray(v, 0);
  if (nid < 0)
    return 1;
  // Here params win over blocks, the reverse of blk_get: one param with this name keeps child
  // blocks of that name out of the result.
  if (b->findParam(nid) >= 0)
  {
    // Passing the last index back in continues the search behind it, until a negative index ends
    // the loop.
    for (int i = b->findParam(nid); i >= 0; i = b->findParam(nid, i))
    {
      push_param_value(v, b, i);
      sq_arrayappend(v, -2);
    }
    return 1;
  }
  for (int i = b->findBlock(nid); i >= 0; i = b->findBlock(nid, i))
  {
    // A block that cannot be pushed is stored as null, which keeps the array positions in step
    // with the blocks.
    if (!ClassType<DataBlock>::PushInstance(v, b->getBlock(uint32_t(i))))
      sq_pushnull(v);
    sq_arrayappend(v, -2);
  }
  return 1;
}

// Gives the key that follows the one at index 2, visiting blocks first and params after them. With
// blocks a and b and a param c, the steps are null, a, b, c, null. No position is kept between
// calls: each step finds its place again from the previous name.
SQInteger blk_nexti(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  uint32_t blocks = b->getBlockCount(), params = b->getParamCount();
  auto push_name = [&](int name_id) {
    sq_pushstring(v, b->getName(name_id), -1);
    return 1;
  };
  // Also the end of the loop when the block has no params, since it then pushes null.
  auto first_param = [&]() -> SQInteger {
    if (!params)
    {
      sq_pushnull(v);
      return 1;
    }
    return push_name(b->getParamNameId(0));
  };

  if (sq_gettype(v, 2) == OT_NULL)
  {
    // Names must be unique because each step searches by name. With blocks a, b, a, the step after
    // b would give a, which is found at index 0 again and leads back to b forever. Blocks and
    // params share one set, so a block and a param with the same name are refused too.
    std::set<int> seen;
    auto check = [&](int nid) { return seen.insert(nid).second; };
    for (uint32_t i = 0; i < blocks; i++)
      if (!check(b->getBlock(i)->getBlockNameId()))
        return sqstd_throwerrorf(v, "Can't use foreach with datablock, it contains non-unique name '%s'",
          b->getBlock(i)->getBlockName());
    for (uint32_t i = 0; i < params; i++)
      if (!check(b->getParamNameId(i)))
        return sqstd_throwerrorf(v, "Can't use foreach with datablock, it contains non-unique name '%s'",
          b->getName(b->getParamNameId(i)));
    if (blocks)
      return push_name(b->getBlock(0)->getBlockNameId());
    return first_param();
  }

  const char *prev = key_text(v, 2);
  int nid = b->getNameId(prev);
  if (nid < 0)
  {
    sq_pushnull(v);
    return 1;
  }
  int bi = b->findBlock(nid);
  if (bi >= 0)
  {
    // Moves on from the first block with this name, then hands over to the params once the blocks
    // run out.
    for (uint32_t i = uint32_t(bi) + 1; i < blocks; i++)
      if (b->getBlock(i)->getBlockNameId() != nid)
        return push_name(b->getBlock(i)->getBlockNameId());
    return first_param();
  }
  int pi = b->findParam(nid);
  if (pi >= 0)
    for (uint32_t i = uint32_t(pi) + 1; i < params; i++)
      if (b->getParamNameId(i) != nid)
        return push_name(b->getParamNameId(i));
  // Reached after the last param, and also when the previous name no longer belongs to a block or
  // param, so removing it inside the loop ends the iteration.
  sq_pushnull(v);
  return 1;
}

SQInteger blk_load_from_text(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  const char *text = nullptr;
  SQInteger len = 0;
  // The results are not checked because the binding's "xsi" mask already guarantees a string and
  // an integer.
  sq_getstringandsize(v, 2, &text, &len);
  SQInteger count = 0;
  sq_getinteger(v, 3, &count);
  // The count may be shorter than the string, to parse just its start, but must never reach past
  // its end.
  if (count < 0 || count > len)
    return sqstd_throwerrorf(v, "loadFromText: byte count %d is out of range 0..%d", int(count), int(len));
  BlkErrReporter reporter;
  bool ok;
  {
    // The inner braces limit the scope to the parse, so the reporter gathers the errors of this
    // load alone.
    DataBlock::ErrorReporterScope scope(&reporter);
    ok = b->loadText(text, int(count));
  }
  // Reported errors raise even if loadText answered true; a false without a report is returned as
  // a bool.
  if (!reporter.text.empty())
    return sqstd_throwerrorf(v, "Failed to load BLK\n%s", reporter.text.str());
  sq_pushbool(v, ok);
  return 1;
}

SQInteger load_impl(SQVM *v, bool try_load)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  const char *fileName = nullptr;
  sq_getstring(v, 2, &fileName);
  // tryLoad forgives only a missing file. If the name itself or one of the three variants exists,
  // the normal load below runs, and its failure throws unless the third argument asks for quiet.
  if (try_load && !dd_file_exist(fileName))
  {
    bool found = false;
    for (const char *fmt : {"%s.blk", "%s.bin", "%s.blk.bin"})
    {
      DynString alt;
      alt.sprintf(fmt, fileName);
      found = found || dd_file_exist(alt.str());
    }
    if (!found)
    {
      DataBlock::setLoadFlags(*b, 1);
      sq_pushbool(v, SQFalse);
      return 1;
    }
  }
  // Only tryLoad can get here with a third argument, because load is bound with an exact count of
  // 2.
  if (sq_gettop(v) == 3)
  {
    SQBool quiet = SQFalse;
    sq_tobool(v, 3, &quiet);
    SQObjectType t = sq_gettype(v, 3);
    // A float is judged by its int32 reading, which replaces the truth value taken above.
    if (t == OT_FLOAT)
      quiet = Lorbind::read_int32(v, 3) != 0;
    if (quiet)
    {
      // No reporter is installed on this path, and a failed load answers false instead of
      // throwing.
      sq_pushbool(v, b->load(fileName, 1));
      return 1;
    }
  }
  BlkErrReporter reporter;
  bool ok;
  {
    DataBlock::ErrorReporterScope scope(&reporter);
    ok = b->load(fileName, 1);
  }
  if (ok)
  {
    sq_pushbool(v, SQTrue);
    return 1;
  }
  // The collected text matters only after a failure; errors reported by a load that answered true
  // are dropped here, unlike in blk_load_from_text.
  bool details = !reporter.text.empty();
  return sqstd_throwerrorf(v, "Failed to load '%s'%s%s", fileName, details ? ":\n" : "", details ? reporter.text.str() : "");
}

SQInteger blk_load(SQVM *v) { return load_impl(v, false); }
SQInteger blk_try_load(SQVM *v) { return load_impl(v, true); }

SQInteger blk_save_to_text_file(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  const char *fileName = nullptr;
  sq_getstring(v, 2, &fileName);
  sq_pushbool(v, DataBlock::saveToTextFile(*b, fileName));
  return 1;
}

SQInteger blk_save_to_text_file_compact(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  if (!b)
    return SQ_ERROR;
  const char *fileName = nullptr;
  sq_getstring(v, 2, &fileName);
  sq_pushbool(v, DataBlock::saveToTextFileCompact(*b, fileName));
  return 1;
}

// ---- the free-function methods: `this` is an argument of class "DataBlock" ----

SQInteger blk_find_param(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  bool ok = b != nullptr;
  // OK chains the checks, so the name is not examined once `this` has failed and a single error is
  // raised.
  const char *name = ok ? string_arg(v, 2, ok) : nullptr;
  if (!ok)
    return SQ_ERROR;
  int nid = b->getNameId(name);
  // -1 covers both a name the block does not know and a known name that no param carries.
  sq_pushinteger(v, nid < 0 ? -1 : b->findParam(nid, -1));
  return 1;
}

SQInteger blk_param_exists(SQVM *v)
{
  // Runs the search as a plain call, which leaves the index on top of the stack. The bool is
  // pushed above it and is the one value returned.
  if (SQ_FAILED(blk_find_param(v)))
    return SQ_ERROR;
  SQInteger idx = -1;
  sq_getinteger(v, -1, &idx);
  sq_pushbool(v, idx >= 0);
  return 1;
}

SQInteger blk_get_block_by_name(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  bool ok = b != nullptr;
  const char *name = ok ? string_arg(v, 2, ok) : nullptr;
  if (!ok)
    return SQ_ERROR;
  int nid = b->getNameId(name);
  DataBlock *child = nid < 0 ? nullptr : b->getBlockByNameId(nid, -1);
  if (!ClassType<DataBlock>::PushInstance(v, child))
    sq_pushnull(v);
  return 1;
}

SQInteger blk_set_params_from(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  // The second argument is checked only if the first passed, so a null SRC covers both failures.
  DataBlock *src = b ? block_arg(v, 2) : nullptr;
  if (!src)
    return SQ_ERROR;
  // through a copy: the source may be this block
  DataBlock params;
  src->copyParamsTo(params);
  b->clearParams();
  params.copyParamsTo(*b);
  return 0;
}

SQInteger blk_set_from(SQVM *v)
{
  DataBlock *b = block_arg(v, 1);
  DataBlock *src = b ? block_arg(v, 2) : nullptr;
  if (!src)
    return SQ_ERROR;
  b->setFrom(src);
  return 0;
}

// name: string, value: int64 (a float truncated to 32 bits and widened)
bool name_and_int64(SQVM *v, DataBlock *&b, const char *&name, int64_t &value)
{
  b = block_arg(v, 1);
  bool ok = b != nullptr;
  name = ok ? string_arg(v, 2, ok) : nullptr;
  // VALUE is left unset on failure, so callers must return before they use it.
  if (ok && !Lorbind::is_number(v, 3))
    ok = Lorbind::raise_arg_type_error(v, 3, "integer");
  if (ok)
    value = Lorbind::read_int64(v, 3);
  return ok;
}

// Chooses between an int and an int64 param for setInt and addInt, by the same limits as
// store_value.
bool fits_int32(int64_t x) { return x >= INT32_MIN && x <= INT32_MAX; }

SQInteger blk_set_int(SQVM *v)
{
  DataBlock *b;
  const char *name;
  int64_t x;
  if (!name_and_int64(v, b, name, x))
    return SQ_ERROR;
  sq_pushinteger(v, fits_int32(x) ? b->setInt(name, int(x)) : b->setInt64(name, x));
  return 1;
}

SQInteger blk_set_int64(SQVM *v)
{
  DataBlock *b;
  const char *name;
  int64_t x;
  if (!name_and_int64(v, b, name, x))
    return SQ_ERROR;
  // Keeps the wide type even for small values: 5 set here is annotated "i64", while setInt would
  // make it "i".
  sq_pushinteger(v, b->setInt64(name, x));
  return 1;
}

SQInteger blk_add_int(SQVM *v)
{
  DataBlock *b;
  const char *name;
  int64_t x;
  if (!name_and_int64(v, b, name, x))
    return SQ_ERROR;
  sq_pushinteger(v, fits_int32(x) ? b->addInt(name, int(x)) : b->addInt64(name, x));
  return 1;
}

bool name_and_ipoint3(SQVM *v, DataBlock *&b, const char *&name, IPoint3 *&p)
{
  b = block_arg(v, 1);
  bool ok = b != nullptr;
  name = ok ? string_arg(v, 2, ok) : nullptr;
  // P points at the value inside the script's own instance, so it must not be kept after the call
  // returns.
  return ok && instance_arg(v, 3, p);
}

SQInteger blk_get_ipoint3(SQVM *v)
{
  DataBlock *b;
  const char *name;
  IPoint3 *def;
  if (!name_and_ipoint3(v, b, name, def))
    return SQ_ERROR;
  // The default is a required argument. Where push_math would give null for a class not bound in
  // this VM, this raises an error.
  return Lorbind::PushValueCopy(v, b->getIPoint3(name, *def)) ? 1 : Lorbind::raise_not_bound(v, "IPoint3");
}

SQInteger blk_set_ipoint3(SQVM *v)
{
  DataBlock *b;
  const char *name;
  IPoint3 *x;
  if (!name_and_ipoint3(v, b, name, x))
    return SQ_ERROR;
  sq_pushinteger(v, b->setIPoint3(name, *x));
  return 1;
}

SQInteger blk_add_ipoint3(SQVM *v)
{
  DataBlock *b;
  const char *name;
  IPoint3 *x;
  if (!name_and_ipoint3(v, b, name, x))
    return SQ_ERROR;
  sq_pushinteger(v, b->addIPoint3(name, *x));
  return 1;
}

// A method of the class itself: instances of script classes that extend it are accepted.
SQInteger blk_get_param_name(SQVM *v)
{
  // Fetches the instance directly, without the class test of block_arg that would refuse script
  // subclasses.
  DataBlock *b = ClassType<DataBlock>::GetInstance(v, 1, true);
  if (!b)
    return Lorbind::raise_type_error_of(v, 1, CLASS_NAME);
  if (!Lorbind::is_number(v, 2))
    return Lorbind::raise_arg_type_error(v, 2, "integer") ? 0 : SQ_ERROR;
  int64_t idx = Lorbind::read_int64(v, 2);
  // A negative index skips the lookup and ends as null, not as an error.
  int nid = idx < 0 ? -1 : b->getParamNameId(uint32_t(idx));
  const char *name = nid < 0 ? nullptr : b->getName(nid);
  if (name)
    sq_pushstring(v, name, -1);
  else
    sq_pushnull(v);
  return 1;
}

// ---- constructors ----

SQInteger blk_construct0(SQVM *v)
{
  // The script instance owns this block, unlike the child blocks that getters such as blk_get
  // push.
  ClassType<DataBlock>::SetManagedInstance(v, 1, new DataBlock());
  return 0;
}

SQInteger blk_construct1(SQVM *v)
{
  // Index 1 is the instance under construction, so the block to copy is argument 2.
  DataBlock *src = block_arg(v, 2);
  if (!src)
    return SQ_ERROR;
  ClassType<DataBlock>::SetManagedInstance(v, 1, new DataBlock(*src));
  return 0;
}

// ---- static methods ----

void set_root(const char *folder) { datablock_set_root(folder); }
// Taking the switch as a template argument gives each one a plain function of its own to bind,
// with no captured state. The switches are globals, so a change made by one VM is seen by all the
// others.
template <bool *Switch>
void set_switch(bool on)
{
  *Switch = on;
}
template <bool *Switch>
bool get_switch()
{
  return *Switch;
}
} // namespace

void bindlorrow::bind_datablock(SqModules *module_mgr, bool with_file_methods)
{
  SQVM *vm = module_mgr->getVM();
  // Done before the class exists, so that no instance can be created while the destroy hook does
  // not know this VM.
  remember_vm(vm);
  using DB = DataBlock;
  Lorbind::Class<DataBlock> cls(vm, CLASS_NAME, true);
  // The constructor is picked by the number of arguments: none makes an empty block, one copies
  // another block.
  cls.BindConstructorOverload(blk_construct0, 0).BindConstructorOverload(blk_construct1, 1);
  cls.BindNative("formatAsString", blk_format_as_string, -1, "x t|n n n");

  // The casts select one overload of each member function; the getters bound here are the ones
  // that take a name and a default.
  cls.BindFunction("getBlock", static_cast<DB *(DB::*)(uint32_t)>(&DB::getBlock))
    .BindFunction("addBlock", &DB::addBlock)
    .BindFunction("addNewBlock", static_cast<DB *(DB::*)(const char *)>(&DB::addNewBlock))
    .BindFunction("getStr", static_cast<const char *(DB::*)(const char *, const char *) const>(&DB::getStr))
    .BindFunction("getBool", static_cast<bool (DB::*)(const char *, bool) const>(&DB::getBool))
    .BindFunction("getReal", static_cast<float (DB::*)(const char *, float) const>(&DB::getReal))
    .BindFunction("getPoint4", static_cast<Point4 (DB::*)(const char *, const Point4 &) const>(&DB::getPoint4))
    .BindFunction("getPoint3", static_cast<Point3 (DB::*)(const char *, const Point3 &) const>(&DB::getPoint3))
    .BindFunction("getPoint2", static_cast<Point2 (DB::*)(const char *, const Point2 &) const>(&DB::getPoint2))
    .BindFunction("getTm", static_cast<TMatrix (DB::*)(const char *, const TMatrix &) const>(&DB::getTm))
    .BindFunction("setStr", static_cast<int (DB::*)(const char *, const char *)>(&DB::setStr))
    .BindFunction("setBool", static_cast<int (DB::*)(const char *, bool)>(&DB::setBool))
    .BindFunction("setReal", static_cast<int (DB::*)(const char *, float)>(&DB::setReal))
    .BindFunction("setPoint4", static_cast<int (DB::*)(const char *, const Point4 &)>(&DB::setPoint4))
    .BindFunction("setPoint3", static_cast<int (DB::*)(const char *, const Point3 &)>(&DB::setPoint3))
    .BindFunction("setPoint2", static_cast<int (DB::*)(const char *, const Point2 &)>(&DB::setPoint2))
    .BindFunction("setTm", static_cast<int (DB::*)(const char *, const TMatrix &)>(&DB::setTm))
    .BindFunction("addStr", static_cast<int (DB::*)(const char *, const char *)>(&DB::addStr))
    .BindFunction("addBool", static_cast<int (DB::*)(const char *, bool)>(&DB::addBool))
    .BindFunction("addReal", static_cast<int (DB::*)(const char *, float)>(&DB::addReal))
    .BindFunction("addPoint3", static_cast<int (DB::*)(const char *, const Point3 &)>(&DB::addPoint3))
    .BindFunction("addPoint4", static_cast<int (DB::*)(const char *, const Point4 &)>(&DB::addPoint4))
    .BindFunction("addPoint2", static_cast<int (DB::*)(const char *, const Point2 &)>(&DB::addPoint2))
    .BindFunction("addTm", static_cast<int (DB::*)(const char *, const TMatrix &)>(&DB::addTm))
    .BindFunction("removeParam", &DB::removeParam)
    .BindFunction("removeBlock", &DB::removeBlock)
    .BindFunction("removeParamById", &DB::removeParamById)
    .BindFunction("removeBlockById", &DB::removeBlockById);
  // These are bound by hand because they need more than a plain member call: a choice of integer
  // width, a -1 or null for unknown names, or a block as argument. The counts include `this`, so 2
  // means one script argument.
  cls.BindNative("findParam", blk_find_param, 2)
    .BindNative("paramExists", blk_param_exists, 2)
    .BindNative("getBlockByName", blk_get_block_by_name, 2)
    .BindNative("setParamsFrom", blk_set_params_from, 2)
    .BindNative("setFrom", blk_set_from, 2)
    .BindNative("setInt", blk_set_int, 3)
    .BindNative("setInt64", blk_set_int64, 3)
    .BindNative("addInt", blk_add_int, 3)
    .BindNative("getIPoint3", blk_get_ipoint3, 3)
    .BindNative("setIPoint3", blk_set_ipoint3, 3)
    .BindNative("addIPoint3", blk_add_ipoint3, 3);
  cls.BindFunction("clearData", &DB::clearData)
    .BindFunction("reset", &DB::reset)
    .BindFunction("getBlockName", &DB::getBlockName)
    .BindFunction("changeBlockName", &DB::changeBlockName)
    .BindFunction("blockCount", &DB::getBlockCount)
    .BindFunction("paramCount", &DB::getParamCount)
    .BindNative("getParamName", blk_get_param_name, 2);

  // The masks let the natives read their strings and integers unchecked. A negative count is a
  // minimum: -2 lets getInt take an optional default, whose type the mask leaves open and
  // blk_get_int sorts out itself.
  cls.BindNative("getParamTypeAnnotation", blk_get_param_type_annotation, 2, "xi")
    .BindNative("getParamValue", blk_get_param_value, 2, "xi")
    .BindNative("getInt", blk_get_int, -2, "xs")
    .BindNative("_set", blk_set, 3, "xs")
    .BindNative("_get", blk_get, 2, "xs")
    .BindNative("_modulo", blk_modulo, 2, "xs")
    .BindNative("_newslot", blk_newslot, 3, "xs")
    .BindNative("_nexti", blk_nexti, 0, nullptr)
    .BindNative("loadFromText", blk_load_from_text, 3, "xsi");

  using Lorbind::FunctionKind;
  cls.BindFunction("set_root", set_root, FunctionKind::Static)
    .BindFunction("setParseIncludesAsParams", set_switch<&datablock_parseIncludesAsParams>, FunctionKind::Static)
    .BindFunction("setParseOverridesNotApply", set_switch<&datablock_parseOverridesNotApply>, FunctionKind::Static)
    .BindFunction("setParseOverridesIgnored", set_switch<&datablock_parseOverridesIgnored>, FunctionKind::Static)
    .BindFunction("setParseCommentsAsParams", set_switch<&datablock_parseCommentsAsParams>, FunctionKind::Static)
    .BindFunction("getParseIncludesAsParams", get_switch<&datablock_parseIncludesAsParams>, FunctionKind::Static)
    .BindFunction("getParseOverridesNotApply", get_switch<&datablock_parseOverridesNotApply>, FunctionKind::Static)
    .BindFunction("getParseOverridesIgnored", get_switch<&datablock_parseOverridesIgnored>, FunctionKind::Static)
    .BindFunction("getParseCommentsAsParams", get_switch<&datablock_parseCommentsAsParams>, FunctionKind::Static);

  // Without this flag scripts get none of the methods that take a file name, but can still use
  // loadFromText and formatAsString.
  if (with_file_methods)
    cls.BindNative("load", blk_load, 2, "xs")
      .BindNative("tryLoad", blk_try_load, -2, "xs")
      .BindNative("saveToTextFile", blk_save_to_text_file, 2, "xs")
      .BindNative("saveToTextFileCompact", blk_save_to_text_file_compact, 2, "xs");

  // The class is published as a module only after its methods have been bound.
  Lorbind::Object classObject(cls.GetHandle(), vm);
  module_mgr->addNativeModule("DataBlock", classObject);
}
