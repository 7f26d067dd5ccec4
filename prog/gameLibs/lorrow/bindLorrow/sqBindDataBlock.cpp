// Classic DataBlock class. An instance refers to its block through a record: a child
// block's instance keeps its root instance alive, and when a block is destroyed every
// instance lent for it is detached, so it then fails with "Incorrect function argument".
#include "gameLibs/lorrow/bindLorrow/sqBindDataBlock.h"

#include "gameLibs/lorrow/bindLorrow/boundVar.h"
#include "gameLibs/lorrow/bindLorrow/nativeAdapters.h"
#include "gameLibs/lorrow/bindLorrow/scriptErrorHandler.h"
#include "gameLibs/lorrow/bindLorrow/sqBindMathPrivate.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/coreUtil/dynString.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/math/tmatrix.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <stdint.h>
#include <string.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using bindlorrow::classic::Kind;

namespace
{
// Exposes DataBlock to scripts as a class whose instances carry a BlockRef in their user pointer,
// recognised by the address of g_blockTag as type tag. bind_classic_datablock registers the
// methods; a call enters dispatch, which turns self into a live DataBlock and passes it to the
// native. Natives read self at stack index 1 and their arguments from 2 on. Blocks handed back to
// scripts go through push_child, which records them in g_lent, and the destroy hook uses that map
// to clear records whose block has died.
char g_blockTag;

// The record behind one script instance. The constructor makes an owner (owned true, root null),
// whose release deletes the block; push_child makes borrowers (owned false), which hold the
// owner's instance in root.
struct BlockRef
{
  DataBlock *block;  // null once the block is gone
  LorrowObject root; // the owning instance a child keeps alive (null for an owner)
  bool owned;
};

// Borrowing records by block; owners are not listed. One block may have several, since each
// push_child makes a new record. An entry is erased with its last record.
std::unordered_map<DataBlock *, std::vector<BlockRef *>> g_lent;
// The hook that was set before ours, called after it so that both see the destruction.
DataBlock::DestroyHook g_prevHook = nullptr;

void on_block_destroyed(DataBlock *b)
{
  auto it = g_lent.find(b);
  if (it != g_lent.end())
  {
    // Clearing block makes ref_at refuse these instances later, and tells forget_lent that there
    // is nothing left to remove.
    for (BlockRef *r : it->second)
      r->block = nullptr;
    g_lent.erase(it);
  }
  if (g_prevHook)
    g_prevHook(b);
}

// Takes a borrower that is being released out of g_lent, so that a later destruction of the block
// does not write into a deleted record.
void forget_lent(BlockRef *r)
{
  // A null block means on_block_destroyed has already erased the whole entry.
  if (!r->block)
    return;
  auto it = g_lent.find(r->block);
  if (it == g_lent.end())
    return;
  auto &v = it->second;
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] == r)
    {
      v.erase(v.begin() + ptrdiff_t(i));
      break;
    }
  if (v.empty())
    g_lent.erase(it);
}

// Release hook of both kinds of record, run when the script instance goes away or when its
// constructor is called a second time.
SQInteger release_ref(SQUserPointer p, SQInteger)
{
  auto *r = static_cast<BlockRef *>(p);
  if (!r)
    return 0;
  if (r->owned)
    delete r->block; // the destroy hook detaches the lent children
  else
    forget_lent(r);
  // The local copy keeps the root referenced while the record is deleted. Dropping the last
  // reference may release the root instance, which enters this function again for the owner and
  // deletes the whole block tree.
  LorrowObject root = r->root; // released last, after the record is gone
  r->root.Reset();
  delete r;
  return 0;
}

SQInteger bad_arg(SQVM *v) { return sq_throwerror(v, "Incorrect function argument"); }

// Gives null for a value that is not an instance, an instance with another tag, one whose
// constructor has not stored a record, and one whose block is gone.
BlockRef *ref_at(SQVM *v, SQInteger idx)
{
  SQUserPointer p = nullptr;
  if (sq_gettype(v, idx) != OT_INSTANCE || SQ_FAILED(sq_getinstanceup(v, idx, &p, &g_blockTag)))
  {
    // A failed tag check may leave an error in the VM; it is cleared because callers choose their
    // own message or accept the miss.
    sq_reseterror(v);
    return nullptr;
  }
  auto *r = static_cast<BlockRef *>(p);
  return r && r->block ? r : nullptr;
}

DataBlock *block_at(SQVM *v, SQInteger idx)
{
  BlockRef *r = ref_at(v, idx);
  return r ? r->block : nullptr;
}

// Accepts strings alone, with no conversion: a number gives null. The text belongs to the script
// string, so it is valid while that string lives.
const char *str_at(SQVM *v, SQInteger idx)
{
  const SQChar *s = nullptr;
  return sq_gettype(v, idx) == OT_STRING && SQ_SUCCEEDED(sq_getstring(v, idx, &s)) ? s : nullptr;
}

bool number_at(SQVM *v, SQInteger idx) { return (sq_gettype(v, idx) & SQOBJECT_NUMERIC) != 0; }

// Gives 0 for a value that is not a number. Natives that must refuse such a value call number_at
// first.
SQInteger int_at(SQVM *v, SQInteger idx)
{
  SQInteger n = 0;
  if (number_at(v, idx))
    sq_getinteger(v, idx, &n);
  return n;
}

// An instance for the child block CHILD of the instance at index 1.
SQInteger push_child(SQVM *v, DataBlock *child)
{
  // A missing block becomes a script null, which lets getBlock and getBlockByName pass their miss
  // straight through.
  if (!child)
  {
    sq_pushnull(v);
    return 1;
  }
  BlockRef *parent = ref_at(v, 1);
  auto *r = new BlockRef{child, LorrowObject(), false};
  // A borrower holds the owner's instance directly, not its immediate parent. If a owns the tree,
  // b = a.getBlock(0) and c = b.getBlock(0), then c holds a, and b can be released while c stays
  // usable.
  if (parent && parent->owned)
  {
    tagSQObject self;
    sq_getstackobj(v, 1, &self);
    r->root = LorrowObject(self);
  }
  else if (parent)
    r->root = parent->root;
  // Raised as a script error, not thrown: a host exception must not unwind through the VM's frames.
  if (!LorrowVM::CreateNativeClassInstance(v, "DataBlock", r, &release_ref))
  {
    // The record is not in g_lent yet, so deleting it is enough.
    delete r;
    return sq_throwerror(v, "Push(): could not create INSTANCE of DataBlock");
  }
  // Listed once the instance exists; from here release_ref takes the record out again.
  g_lent[child].push_back(r);
  return 1;
}

// Wraps the shared push so that natives can return its result directly: 1 for a pushed value, or
// the error raised with the class name.
SQInteger push_floats(SQVM *v, Kind k, const float *f, const char *cls)
{
  return bindlorrow::classic::push_floats(v, k, f) ? 1 : bindlorrow::classic::raise_push_failure(v, cls);
}

// A param's value in its script form.
SQInteger push_param(SQVM *v, DataBlock &b, int i)
{
  switch (b.getParamType(uint32_t(i)))
  {
    case DataBlock::TYPE_STRING: sq_pushstring(v, b.getStr(uint32_t(i)), -1); return 1;
    case DataBlock::TYPE_INT: sq_pushinteger(v, b.getInt(uint32_t(i))); return 1;
    case DataBlock::TYPE_REAL: sq_pushfloat(v, b.getReal(uint32_t(i))); return 1;
    case DataBlock::TYPE_POINT2:
    {
      Point2 p = b.getPoint2(uint32_t(i));
      float f[2] = {p.x, p.y};
      return push_floats(v, Kind::Point2, f, "Point2");
    }
    case DataBlock::TYPE_POINT3:
    {
      Point3 p = b.getPoint3(uint32_t(i));
      float f[3] = {p.x, p.y, p.z};
      return push_floats(v, Kind::Point3, f, "Point3");
    }
    case DataBlock::TYPE_IPOINT2:
    {
      // Integer points reach the script as float points, so components beyond 2^24 may be rounded:
      // 16777217 arrives as 16777216.
      IPoint2 p = b.getIPoint2(uint32_t(i));
      float f[2] = {float(p.x), float(p.y)};
      return push_floats(v, Kind::Point2, f, "Point2");
    }
    case DataBlock::TYPE_IPOINT3:
    {
      IPoint3 p = b.getIPoint3(uint32_t(i));
      float f[3] = {float(p.x), float(p.y), float(p.z)};
      return push_floats(v, Kind::Point3, f, "Point3");
    }
    case DataBlock::TYPE_BOOL: sq_pushbool(v, b.getBool(uint32_t(i)) ? SQTrue : SQFalse); return 1;
    case DataBlock::TYPE_E3DCOLOR:
    {
      // The colour is packed as alpha, red, green, blue from the high byte down, and the script
      // gets red, green, blue, alpha in 0..1. 0x80FF0000 gives 1, 0, 0 and 128/255, about 0.502.
      uint32_t c = b.getE3dcolor(uint32_t(i)).u;
      float f[4] = {float((c >> 16) & 0xFF) / 255, float((c >> 8) & 0xFF) / 255, float(c & 0xFF) / 255, float(c >> 24) / 255};
      return push_floats(v, Kind::Color4, f, "Color4");
    }
    case DataBlock::TYPE_MATRIX:
    {
      TMatrix m = b.getTm(uint32_t(i));
      return push_floats(v, Kind::TMatrix, &m.m[0][0], "TMatrix");
    }
    case DataBlock::TYPE_INT64: sq_pushinteger(v, b.getInt64(uint32_t(i))); return 1;
    default: sq_pushnull(v); return 1;
  }
}

// A type without a letter gives null, which push_name hands to the script as null.
const char *type_letter(int t)
{
  switch (t)
  {
    case DataBlock::TYPE_STRING: return "t";
    case DataBlock::TYPE_INT: return "i";
    case DataBlock::TYPE_REAL: return "r";
    case DataBlock::TYPE_POINT2: return "p2";
    case DataBlock::TYPE_POINT3: return "p3";
    case DataBlock::TYPE_IPOINT2: return "ip2";
    case DataBlock::TYPE_IPOINT3: return "ip3";
    case DataBlock::TYPE_BOOL: return "b";
    case DataBlock::TYPE_E3DCOLOR: return "c";
    case DataBlock::TYPE_MATRIX: return "tm";
    case DataBlock::TYPE_INT64: return "i64";
    default: return nullptr;
  }
}

// Collects parser messages while a load runs, so that they can go into one script error. A serious
// message is tagged F, another E, as in "[E] text".
struct BlkErrReporter : DataBlock::IErrorReporterPipe
{
  DynString text;
  void reportError(const char *msg, bool serious) override { text.aprintf(0, "[%c] %s\n", serious ? 'F' : 'E', msg); }
};

// ---- members ----
using Method = SQInteger (*)(SQVM *, DataBlock &);

// The closure behind each method made by add. A self without a live block is refused here, so the
// natives can use their DataBlock reference without checking it.
SQInteger dispatch(SQVM *v)
{
  Method m = nullptr;
  SQUserPointer p = nullptr;
  // The closure's single free variable follows the arguments on the stack, so it is at the top; it
  // holds the bytes of the Method pointer.
  sq_getuserdata(v, sq_gettop(v), &p, nullptr);
  memcpy(&m, p, sizeof(m));
  // Popping it also makes sq_gettop count self plus the script's arguments, which getInt, tryLoad
  // and formatAsString rely on.
  sq_poptop(v); // the arguments stay where the natives read them
  DataBlock *b = block_at(v, 1);
  return b ? m(v, *b) : bad_arg(v);
}

// Adds a method to the class as a closure over a copy of the function pointer. With the default
// mask the VM checks nothing and the native tests its own arguments.
void add(LorrowObject &cls, const char *name, Method m, const char *mask = "*")
{
  SQVM *v = LorrowVM::GetVMPtr();
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, cls.GetObjectHandle());
  sq_pushstring(v, name, -1);
  memcpy(sq_newuserdata(v, sizeof(m)), &m, sizeof(m));
  sq_newclosure(v, dispatch, 1);
  if (mask && strcmp(mask, "*") != 0)
  {
    char check[64];
    // The prefix admits a table, class or instance as self. With mask "s" the result is "t|y|xs":
    // self and exactly one string argument.
    snprintf(check, sizeof(check), "t|y|x%s", mask);
    sq_setparamscheck(v, SQ_PARAMSCHECK_FROM_MASK, check);
  }
  sq_setnativeclosurename(v, -1, name);
  sq_newslot(v, -3, SQFalse);
  sq_settop(v, top);
}

// Script constructor, with an optional DataBlock to copy. It is bound without dispatch because
// self has no record yet.
SQInteger ctor(SQVM *v)
{
  SQInteger n = sq_gettop(v);
  // The count includes self, so 1 means no argument and 2 means one.
  if (n != 1 && n != 2)
    return sq_throwerror(v, "Invalid params count in DataBlock ctor. Expected 0 or 1");
  auto *b = new DataBlock();
  if (n == 2)
  {
    if (DataBlock *src = block_at(v, 2))
      b->setFrom(src);
    else
    {
      // A bad source is logged with the script stack and not raised; the script goes on with an
      // empty block.
      char stack[1024] = {};
      int len = format_script_call_stack(v, stack, sizeof(stack), CALLSTACK_FULL);
      stack[len < 1023 ? len : 1023] = 0;
      LOGERR_CTX("Invalid parameter in DataBlock constructor, ignoring; cqStack:\n%s", stack);
    }
  }
  // Calling the constructor again on a live instance replaces its record. The new block was filled
  // before this point, so an instance passed to its own constructor is copied before the old block
  // is deleted.
  SQUserPointer old = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(v, 1, &old, nullptr)) && old)
  {
    SQReleaseHook hook = sq_getreleasehook(v, 1);
    // Pointer and hook are cleared before the old hook runs, so the instance does not refer to a
    // record that is being deleted.
    sq_setinstanceup(v, 1, nullptr);
    sq_setreleasehook(v, 1, nullptr);
    if (hook)
      hook(old, 0);
  }
  sq_setinstanceup(v, 1, new BlockRef{b, LorrowObject(), true});
  sq_setreleasehook(v, 1, &release_ref);
  return 0;
}

// Shared body of load and tryLoad. A failed load raises an error with the collected messages,
// except where tryLoad finds no file or was asked to be quiet; those give false.
SQInteger do_load(SQVM *v, DataBlock &b, bool tryOnly)
{
  const char *name = str_at(v, 2);
  if (!name)
    return sq_throwerror(v, "Filename required");
  if (tryOnly)
  {
    // tryLoad accepts a name without its extension: "cfg" is looked up as "cfg", "cfg.blk",
    // "cfg.bin" and "cfg.blk.bin", stopping at the first that exists.
    bool exists = dd_file_exist(name);
    for (const char *fmt : {"%s.blk", "%s.bin", "%s.blk.bin"})
    {
      if (exists)
        break;
      DynString alt;
      alt.aprintf(0, fmt, name);
      exists = dd_file_exist(alt.str());
    }
    if (!exists)
    {
      DataBlock::setLoadFlags(b, DataBlock::LOADF_ROBUST);
      sq_pushbool(v, SQFalse);
      return 1;
    }
    // A true second script argument asks for a plain bool. Without it tryLoad goes on like load,
    // so an existing but broken file still raises an error.
    if (sq_gettop(v) >= 3)
    {
      SQBool quiet = SQFalse;
      sq_tobool(v, 3, &quiet);
      if (quiet)
      {
        sq_pushbool(v, b.load(name) ? SQTrue : SQFalse);
        return 1;
      }
    }
  }
  BlkErrReporter rep;
  bool ok;
  {
    // The inner block ends the reporter's scope right after the load, before the text is used.
    DataBlock::ErrorReporterScope scope(&rep);
    ok = b.load(name, DataBlock::LOADF_ROBUST);
  }
  if (ok)
  {
    sq_pushbool(v, SQTrue);
    return 1;
  }
  bool any = !rep.text.empty();
  // With messages the error reads "Failed to load 'cfg':" followed by them on new lines; without,
  // it ends after the quoted name.
  return sqstd_throwerrorf(v, "Failed to load '%s'%s%s", name, any ? ":\n" : "", any ? rep.text.str() : "");
}

// Gives -1 for a null name, so natives that take a key of unknown type need just one test for a
// negative id.
int id_of(DataBlock &b, const char *name) { return name ? b.getNameId(name) : -1; }

// Sets (ADD false) or adds a param or block by the value's type.
SQInteger assign(SQVM *v, DataBlock &b, bool add)
{
  const char *name = str_at(v, 2);
  if (!name)
    return bad_arg(v);
  SQObjectType t = sq_gettype(v, 3);
  if (t == OT_INSTANCE)
  {
    if (DataBlock *src = block_at(v, 3))
    {
      // The copy is also made before the target gains a block, so adding to the parent cannot
      // disturb what is read.
      DataBlock copy(*src); // the source may be a child of the target
      DataBlock *dst = add ? b.addNewBlock(name) : b.addBlock(name);
      dst->setFrom(&copy);
      return 0;
    }
    if (const float *p = bindlorrow::classic::arg_floats(v, 3, Kind::Point3))
      add ? b.addPoint3(name, Point3(p[0], p[1], p[2])) : b.setPoint3(name, Point3(p[0], p[1], p[2]));
    else if (const float *q = bindlorrow::classic::arg_floats(v, 3, Kind::Point2))
      add ? b.addPoint2(name, Point2(q[0], q[1])) : b.setPoint2(name, Point2(q[0], q[1]));
    else if (const float *m = bindlorrow::classic::arg_floats(v, 3, Kind::TMatrix))
    {
      TMatrix tm;
      memcpy(tm.m, m, sizeof(tm.m));
      add ? b.addTm(name, tm) : b.setTm(name, tm);
    }
    else
      LOGERR_CTX("Invalid instance type passed as value of '%s'", name);
    return 0;
  }
  switch (t)
  {
    // Assigning null deletes: "=" removes params of that name, while "<-" removes blocks.
    case OT_NULL: add ? b.removeBlock(name) : b.removeParam(name); break;
    case OT_BOOL:
    {
      SQBool x = SQFalse;
      sq_getbool(v, 3, &x);
      add ? b.addBool(name, x != SQFalse) : b.setBool(name, x != SQFalse);
      break;
    }
    case OT_INTEGER:
    {
      SQInteger x = 0;
      sq_getinteger(v, 3, &x);
      // A value that survives the cast to 32 bits is stored as an int, a larger one as int64.
      // 2147483647 stays an int; 2147483648 would turn into -2147483648, so it takes the int64
      // branch.
      if (x == SQInteger(int32_t(x)))
        add ? b.addInt(name, int(x)) : b.setInt(name, int(x));
      else
        add ? b.addInt64(name, x) : b.setInt64(name, x);
      break;
    }
    case OT_FLOAT:
    {
      SQFloat x = 0;
      sq_getfloat(v, 3, &x);
      add ? b.addReal(name, x) : b.setReal(name, x);
      break;
    }
    case OT_STRING: add ? b.addStr(name, str_at(v, 3)) : b.setStr(name, str_at(v, 3)); break;
    // An unsupported type is logged and the block left unchanged; the script does not get an
    // error.
    default: LOGERR_CTX("Invalid type %X passed as value of '%s'", unsigned(t), name); break;
  }
  return 0;
}

SQInteger int_result(SQVM *v, SQInteger n)
{
  sq_pushinteger(v, n);
  return 1;
}
SQInteger bool_result(SQVM *v, bool b)
{
  sq_pushbool(v, b ? SQTrue : SQFalse);
  return 1;
}

// Name and value arguments of the typed getters and setters.
#define NAME_ARG \
  const char *name = str_at(v, 2); \
  if (!name) \
    return bad_arg(v);

SQInteger m_getStr(SQVM *v, DataBlock &b)
{
  NAME_ARG
  const char *def = str_at(v, 3);
  // The default is required and must be a string; there is no form that takes the name alone.
  if (!def)
    return bad_arg(v);
  sq_pushstring(v, b.getStr(name, def), -1);
  return 1;
}

// Takes either numbers for indent, depth and line count, or a table of named options at index 2.
// Numbers at 3 and 4 are read last, so they override the table.
SQInteger m_formatAsString(SQVM *v, DataBlock &b)
{
  int indent = 0, depth = -1, lines = -1;
  SQInteger n = sq_gettop(v);
  if (n >= 2)
  {
    if (number_at(v, 2))
      indent = int(int_at(v, 2));
    else if (sq_gettype(v, 2) == OT_TABLE)
    {
      LorrowObject opts;
      tagSQObject o;
      sq_getstackobj(v, 2, &o);
      opts = LorrowObject(o);
      // The current value is passed as the fallback, so an option missing from the table keeps its
      // default.
      indent = int(opts.GetInt("init_indent", indent));
      depth = int(opts.GetInt("max_level_depth", depth));
      lines = int(opts.GetInt("max_out_line_num", lines));
    }
  }
  if (n >= 3)
    depth = int(int_at(v, 3));
  if (n >= 4)
    lines = int(int_at(v, 4));
  DynamicMemGeneralSaveCB out(frame_allocator(), 0, 2048);
  DataBlock::printToTextStreamLimited(b, out, lines, depth, indent);
  // The length is given explicitly, so the stream's text needs no terminating zero.
  sq_pushstring(v, reinterpret_cast<const char *>(out.data()), SQInteger(out.size()));
  return 1;
}

// foreach walks by name, and m_nexti finds its place again from the last name, so a repeated name
// would make the position ambiguous. On a duplicate the script error is raised here and the caller
// just returns SQ_ERROR.
bool all_names_unique(SQVM *v, DataBlock &b)
{
  std::unordered_set<std::string> names;
  auto add_name = [&](const char *nm) {
    if (!nm)
      nm = "";
    if (!names.insert(nm).second)
    {
      sqstd_throwerrorf(v, "can't use foreach with datablock, it contains non-unique name '%s'", nm);
      return false;
    }
    return true;
  };
  // Blocks and params share one set, so a block and a param both called "a" collide too.
  for (uint32_t i = 0; i < b.getBlockCount(); i++)
    if (!add_name(b.getBlock(i)->getBlockName()))
      return false;
  for (uint32_t i = 0; i < b.getParamCount(); i++)
    if (!add_name(b.getName(b.getParamNameId(i))))
      return false;
  return true;
}

SQInteger push_name(SQVM *v, const char *n)
{
  if (n)
    sq_pushstring(v, n, -1);
  else
    sq_pushnull(v);
  return 1;
}

// Gives the key after the one at index 2: blocks first, then params, then null to end the loop.
// With blocks x, y and param p the keys run null, x, y, p, null.
SQInteger m_nexti(SQVM *v, DataBlock &b)
{
  if (sq_gettype(v, 2) == OT_NULL)
  {
    // Uniqueness is tested at the start of the loop and not again on later steps.
    if (!all_names_unique(v, b))
      return SQ_ERROR;
    if (b.getBlockCount())
      return push_name(v, b.getBlock(0)->getBlockName());
    return push_name(v, b.getParamCount() ? b.getName(b.getParamNameId(0)) : nullptr);
  }
  // A name the block does not know ends the loop with null.
  int id = id_of(b, str_at(v, 2));
  if (id < 0)
    return push_name(v, nullptr);
  int bi = b.findBlock(id);
  if (bi >= 0)
  {
    // Entries with the same id are skipped, since a duplicate added by the loop body would
    // otherwise lead back to the first one.
    for (uint32_t i = uint32_t(bi) + 1; i < b.getBlockCount(); i++)
      if (b.getBlock(i)->getBlockNameId() != id)
        return push_name(v, b.getBlock(i)->getBlockName());
    // After the last block the walk moves on to the first param, or ends if there are none.
    return push_name(v, b.getParamCount() ? b.getName(b.getParamNameId(0)) : nullptr);
  }
  int pi = b.findParam(id);
  if (pi >= 0)
    for (uint32_t i = uint32_t(pi) + 1; i < b.getParamCount(); i++)
      if (b.getParamNameId(i) != id)
        return push_name(v, b.getName(b.getParamNameId(i)));
  return push_name(v, nullptr);
}

SQInteger m_get(SQVM *v, DataBlock &b)
{
  int id = id_of(b, str_at(v, 2));
  if (id >= 0)
  {
    // A block hides a param of the same name here; m_modulo looks the other way round.
    if (DataBlock *c = b.getBlockByNameId(id))
      return push_child(v, c);
    int pi = b.findParam(id);
    if (pi >= 0)
      return push_param(v, b, pi);
  }
  sq_pushnull(v);
  return sq_throwobject(v); // the VM reports a missing index
}

// Collects all values of one name into an array, so params a=1 and a=2 give [1, 2] for blk % "a".
// Blocks are collected when no param has the name, and an unknown name gives an empty array.
SQInteger m_modulo(SQVM *v, DataBlock &b)
{
  int id = id_of(b, str_at(v, 2));
  sq_newarray(v, 0);
  if (id < 0)
    return 1;
  if (b.findParam(id) >= 0)
  {
    // Passing the last index to findParam continues the search after it; a negative result ends
    // the loop.
    for (int i = b.findParam(id); i >= 0; i = b.findParam(id, i))
    {
      if (push_param(v, b, i) < 0)
        return SQ_ERROR;
      // The array lies just below the pushed value, and the append takes the value off, so the
      // array is on top again for the next round.
      sq_arrayappend(v, -2);
    }
    return 1;
  }
  for (int i = b.findBlock(id); i >= 0; i = b.findBlock(id, i))
  {
    if (push_child(v, b.getBlock(uint32_t(i))) < 0)
      return SQ_ERROR;
    sq_arrayappend(v, -2);
  }
  return 1;
}

} // namespace

namespace bindlorrow
{
void bind_classic_datablock()
{
  static bool hooked = false;
  // The hook is set once per process, however often the class is bound. Setting it again would
  // store on_block_destroyed as its own predecessor, and it would then call itself without end.
  if (!hooked)
  {
    g_prevHook = DataBlock::setDestroyHook(on_block_destroyed);
    hooked = true;
  }
  SQVM *vm = LorrowVM::GetVMPtr();
  LorrowObject cls;
  LorrowVM::CreateClass(vm, cls, &g_blockTag, "DataBlock");
  // The class is also filed under its tag's address, the same value ref_at checks instances
  // against.
  LorrowVM::GetClassTable().SetValue(SQInteger(uintptr_t(&g_blockTag)), cls);
  LorrowVM::CreateFunction(cls, ctor, "constructor", "*");

  // The comma expression returns 0, which tells the VM that the method has no result.
  add(cls, "clearData", [](SQVM *, DataBlock &b) -> SQInteger { return b.clearData(), 0; });
  add(cls, "reset", [](SQVM *, DataBlock &b) -> SQInteger { return b.reset(), 0; });
  add(
    cls, "load", [](SQVM *v, DataBlock &b) { return do_load(v, b, false); }, "s");
  // No mask here, because the quiet flag is optional and the mask would fix the argument count;
  // do_load tests the name itself.
  add(cls, "tryLoad", [](SQVM *v, DataBlock &b) { return do_load(v, b, true); });
  add(cls, "getBlockName", [](SQVM *v, DataBlock &b) { return push_name(v, b.getBlockName()); });
  add(cls, "blockCount", [](SQVM *v, DataBlock &b) { return int_result(v, b.getBlockCount()); });
  add(cls, "getBlock", [](SQVM *v, DataBlock &b) -> SQInteger {
    if (!number_at(v, 2))
      return bad_arg(v);
    SQInteger i = int_at(v, 2);
    // An index outside the block count gives null, not an error; an index that is not a number was
    // refused above.
    return push_child(v, i >= 0 && i < SQInteger(b.getBlockCount()) ? b.getBlock(uint32_t(i)) : nullptr);
  });
  add(cls, "getBlockByName", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    int id = b.getNameId(name);
    return push_child(v, id >= 0 ? b.getBlockByNameId(id) : nullptr);
  });
  add(cls, "findParam", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    int id = b.getNameId(name);
    // -1 stands both for a name the block does not know and for a known name that no param uses.
    return int_result(v, id >= 0 ? b.findParam(id) : -1);
  });
  add(cls, "paramExists", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    int id = b.getNameId(name);
    return bool_result(v, id >= 0 && b.findParam(id) >= 0);
  });
  add(cls, "addBlock", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    return push_child(v, b.addBlock(name));
  });
  add(cls, "addNewBlock", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    return push_child(v, b.addNewBlock(name));
  });
  add(cls, "paramCount", [](SQVM *v, DataBlock &b) { return int_result(v, b.getParamCount()); });
  add(cls, "getParamName", [](SQVM *v, DataBlock &b) -> SQInteger {
    if (!number_at(v, 2))
      return bad_arg(v);
    SQInteger i = int_at(v, 2);
    return push_name(v, i >= 0 && i < SQInteger(b.getParamCount()) ? b.getName(b.getParamNameId(uint32_t(i))) : nullptr);
  });
  add(cls, "getStr", m_getStr);
  add(cls, "getBool", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    if (!(sq_gettype(v, 3) & SQOBJECT_CANBEFALSE))
      return bad_arg(v);
    SQBool d = SQFalse;
    sq_tobool(v, 3, &d);
    return bool_result(v, b.getBool(name, d != SQFalse));
  });
  add(cls, "getInt", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    SQInteger n = sq_gettop(v);
    // The count includes self: 3 is name and default, 2 is the name alone, and more is refused.
    // Reading through getInt64 keeps params that exceed 32 bits.
    if (n == 3)
      return int_result(v, b.getInt64(name, int_at(v, 3)));
    if (n == 2)
      return int_result(v, b.getInt64(name));
    return bad_arg(v);
  });
  add(cls, "getReal", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    if (!number_at(v, 3))
      return bad_arg(v);
    SQFloat d = 0;
    // An integer default is accepted and converted to float.
    sq_getfloat(v, 3, &d);
    sq_pushfloat(v, b.getReal(name, d));
    return 1;
  });
  add(cls, "getPoint3", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *d = bindlorrow::classic::arg_floats(v, 3, Kind::Point3);
    // The default must be a Point3 instance; unlike getIPoint3, a wrong one is an error.
    if (!d)
      return bad_arg(v);
    Point3 p = b.getPoint3(name, Point3(d[0], d[1], d[2]));
    float f[3] = {p.x, p.y, p.z};
    return push_floats(v, Kind::Point3, f, "Point3");
  });
  add(cls, "getPoint2", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *d = bindlorrow::classic::arg_floats(v, 3, Kind::Point2);
    if (!d)
      return bad_arg(v);
    Point2 p = b.getPoint2(name, Point2(d[0], d[1]));
    float f[2] = {p.x, p.y};
    return push_floats(v, Kind::Point2, f, "Point2");
  });
  add(cls, "getTm", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *d = bindlorrow::classic::arg_floats(v, 3, Kind::TMatrix);
    if (!d)
      return bad_arg(v);
    TMatrix def;
    // The default is copied out of the script value into a real TMatrix, since getTm takes one and
    // not a float array.
    memcpy(def.m, d, sizeof(def.m));
    TMatrix m = b.getTm(name, def);
    return push_floats(v, Kind::TMatrix, &m.m[0][0], "TMatrix");
  });
  add(cls, "setStr", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const char *s = str_at(v, 3);
    // The typed set and add methods hand back the integer result of the DataBlock call, whereas
    // "=" and "<-" return nothing.
    return s ? int_result(v, b.setStr(name, s)) : bad_arg(v);
  });
  add(cls, "addStr", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const char *s = str_at(v, 3);
    return s ? int_result(v, b.addStr(name, s)) : bad_arg(v);
  });
  add(cls, "setBool", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    if (!(sq_gettype(v, 3) & SQOBJECT_CANBEFALSE))
      return bad_arg(v);
    SQBool x = SQFalse;
    sq_tobool(v, 3, &x);
    return int_result(v, b.setBool(name, x != SQFalse));
  });
  add(cls, "addBool", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    if (!(sq_gettype(v, 3) & SQOBJECT_CANBEFALSE))
      return bad_arg(v);
    SQBool x = SQFalse;
    sq_tobool(v, 3, &x);
    return int_result(v, b.addBool(name, x != SQFalse));
  });
  add(cls, "setInt", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    SQInteger x = int_at(v, 3);
    // Same width rule as in assign: the value is stored as int64 only if 32 bits cannot hold it,
    // so 5000000000 becomes an int64 param.
    return int_result(v, x == SQInteger(int32_t(x)) ? b.setInt(name, int(x)) : b.setInt64(name, x));
  });
  add(cls, "addInt", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    SQInteger x = int_at(v, 3);
    return int_result(v, x == SQInteger(int32_t(x)) ? b.addInt(name, int(x)) : b.addInt64(name, x));
  });
  add(cls, "setReal", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    if (!number_at(v, 3))
      return bad_arg(v);
    SQFloat x = 0;
    sq_getfloat(v, 3, &x);
    return int_result(v, b.setReal(name, x));
  });
  add(cls, "addReal", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    if (!number_at(v, 3))
      return bad_arg(v);
    SQFloat x = 0;
    sq_getfloat(v, 3, &x);
    return int_result(v, b.addReal(name, x));
  });
  add(cls, "setPoint3", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *p = bindlorrow::classic::arg_floats(v, 3, Kind::Point3);
    return p ? int_result(v, b.setPoint3(name, Point3(p[0], p[1], p[2]))) : bad_arg(v);
  });
  add(cls, "addPoint3", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *p = bindlorrow::classic::arg_floats(v, 3, Kind::Point3);
    return p ? int_result(v, b.addPoint3(name, Point3(p[0], p[1], p[2]))) : bad_arg(v);
  });
  add(cls, "setPoint2", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *p = bindlorrow::classic::arg_floats(v, 3, Kind::Point2);
    return p ? int_result(v, b.setPoint2(name, Point2(p[0], p[1]))) : bad_arg(v);
  });
  add(cls, "addPoint2", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *p = bindlorrow::classic::arg_floats(v, 3, Kind::Point2);
    return p ? int_result(v, b.addPoint2(name, Point2(p[0], p[1]))) : bad_arg(v);
  });
  add(cls, "setTm", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *p = bindlorrow::classic::arg_floats(v, 3, Kind::TMatrix);
    if (!p)
      return bad_arg(v);
    TMatrix m;
    memcpy(m.m, p, sizeof(m.m));
    return int_result(v, b.setTm(name, m));
  });
  add(cls, "addTm", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *p = bindlorrow::classic::arg_floats(v, 3, Kind::TMatrix);
    if (!p)
      return bad_arg(v);
    TMatrix m;
    memcpy(m.m, p, sizeof(m.m));
    return int_result(v, b.addTm(name, m));
  });
  add(cls, "setFrom", [](SQVM *v, DataBlock &b) -> SQInteger {
    DataBlock *src = block_at(v, 2);
    if (!src)
    {
      // A null source goes to the fatal error handler first; a wrong type or a detached block
      // raises just the script error.
      if (sq_gettype(v, 2) == OT_NULL)
        SK_FATAL("invalid parameter passed to %s", "setFrom");
      return bad_arg(v);
    }
    DataBlock copy(*src); // the source may lie inside the target
    b.setFrom(&copy);
    return 0;
  });
  add(cls, "setParamsFrom", [](SQVM *v, DataBlock &b) -> SQInteger {
    DataBlock *src = block_at(v, 2);
    if (!src)
    {
      if (sq_gettype(v, 2) == OT_NULL)
        SK_FATAL("invalid parameter passed to %s", "setParamsFrom");
      return bad_arg(v);
    }
    // The copy must come before clearParams: when source and target are the same block, clearing
    // would empty the source. Child blocks of the target are not part of this call.
    DataBlock copy(*src);
    b.clearParams();
    copy.copyParamsTo(b);
    return 0;
  });
  add(cls, "changeBlockName", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    b.changeBlockName(name);
    return 0;
  });
  add(cls, "removeParam", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    return bool_result(v, b.removeParam(name));
  });
  add(cls, "removeParamById", [](SQVM *v, DataBlock &b) -> SQInteger {
    // The sign is tested before the cast, because -1 would become 4294967295. A negative index
    // gives false, a value that is not a number an error.
    return number_at(v, 2) ? bool_result(v, int_at(v, 2) >= 0 && b.removeParamById(uint32_t(int_at(v, 2)))) : bad_arg(v);
  });
  add(cls, "removeBlock", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    return bool_result(v, b.removeBlock(name));
  });
  add(cls, "removeBlockById", [](SQVM *v, DataBlock &b) -> SQInteger {
    return number_at(v, 2) ? bool_result(v, int_at(v, 2) >= 0 && b.removeBlockById(uint32_t(int_at(v, 2)))) : bad_arg(v);
  });
  // The "s" mask makes the VM refuse a missing or non-string path, so str_at needs no null test
  // here.
  add(
    cls, "saveToTextFile", [](SQVM *v, DataBlock &b) { return bool_result(v, DataBlock::saveToTextFile(b, str_at(v, 2))); }, "s");
  add(
    cls, "saveToTextFileCompact",
    [](SQVM *v, DataBlock &b) { return bool_result(v, DataBlock::saveToTextFileCompact(b, str_at(v, 2))); }, "s");
  add(cls, "formatAsString", m_formatAsString);
  add(cls, "getIPoint3", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *d = bindlorrow::classic::arg_floats(v, 3, Kind::Point3);
    // A default that is not a Point3 makes the result null here, and the integer setters below
    // answer the same way without storing anything.
    if (!d)
    {
      sq_pushnull(v);
      return 1;
    }
    // The float default is cut toward zero to integers: 2.9 becomes 2 and -2.9 becomes -2. The
    // result goes back as a float Point3.
    IPoint3 p = b.getIPoint3(name, IPoint3(int(d[0]), int(d[1]), int(d[2])));
    float f[3] = {float(p.x), float(p.y), float(p.z)};
    return push_floats(v, Kind::Point3, f, "Point3");
  });
  add(cls, "setIPoint3", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *d = bindlorrow::classic::arg_floats(v, 3, Kind::Point3);
    if (!d)
    {
      sq_pushnull(v);
      return 1;
    }
    return int_result(v, b.setIPoint3(name, IPoint3(int(d[0]), int(d[1]), int(d[2]))));
  });
  add(cls, "addIPoint3", [](SQVM *v, DataBlock &b) -> SQInteger {
    NAME_ARG
    const float *d = bindlorrow::classic::arg_floats(v, 3, Kind::Point3);
    if (!d)
    {
      sq_pushnull(v);
      return 1;
    }
    return int_result(v, b.addIPoint3(name, IPoint3(int(d[0]), int(d[1]), int(d[2]))));
  });
  add(cls, "loadFromText", [](SQVM *v, DataBlock &b) -> SQInteger {
    const SQChar *text = nullptr;
    SQInteger size = 0;
    if (sq_gettype(v, 2) != OT_STRING || SQ_FAILED(sq_getstringandsize(v, 2, &text, &size)))
      return bad_arg(v);
    SQInteger len = int_at(v, 3);
    // The script states the byte count itself, and it may be less than the string. For a 10-byte
    // string 0 to 10 is accepted and 11 raises an error.
    if (len < 0 || len > size)
      return sqstd_throwerrorf(v, "loadFromText: byte count %d is out of range 0..%d", int(len), int(size));
    BlkErrReporter rep;
    bool ok;
    {
      DataBlock::ErrorReporterScope scope(&rep);
      ok = b.loadText(text, int(len));
    }
    // A reported message raises an error even if loadText answered true; the bool reaches the
    // script when nothing was reported.
    if (!rep.text.empty())
      return sqstd_throwerrorf(v, "Failed to load BLK\n%s", rep.text.str());
    return bool_result(v, ok);
  });
  add(cls, "getParamValue", [](SQVM *v, DataBlock &b) { return push_param(v, b, int(int_at(v, 2))); });
  add(cls, "getParamTypeAnnotation",
    [](SQVM *v, DataBlock &b) { return push_name(v, type_letter(b.getParamType(uint32_t(int_at(v, 2))))); });
  // The operators: "=" calls _set, "<-" calls _newslot, reading a field calls _get, "%" calls
  // _modulo and foreach calls _nexti.
  add(cls, "_set", [](SQVM *v, DataBlock &b) { return assign(v, b, false); });
  add(cls, "_get", m_get);
  add(cls, "_modulo", m_modulo);
  add(cls, "_newslot", [](SQVM *v, DataBlock &b) { return assign(v, b, true); });
  add(cls, "_nexti", m_nexti);

  LorrowObject &root = LorrowVM::GetRootTable();
  // The plus turns the lambda into a plain function pointer, from which register_native can deduce
  // the signature and pick the adapter.
  register_native(
    root, "datablock_set_root", +[](const char *folder) { datablock_set_root(folder); });
  // Pairs a script name with the host flag it exposes; the flags are globals, so their addresses
  // stay valid for the VM.
  struct Switch
  {
    const char *name;
    bool *flag;
  } switches[] = {{"datablock_parseIncludesAsParams", &datablock_parseIncludesAsParams},
    {"datablock_parseOverridesNotApply", &datablock_parseOverridesNotApply},
    {"datablock_parseOverridesIgnored", &datablock_parseOverridesIgnored},
    {"datablock_parseCommentsAsParams", &datablock_parseCommentsAsParams}};
  for (const Switch &s : switches)
  {
    BoundVar *r = getVarRefUserData(root, s.name);
    // The variable holds the flag's address, not a copy, so a script reads and writes the host's
    // own bool.
    r->place = uint64_t(uintptr_t(s.flag));
    r->kind = VAR_TYPE_BOOL;
    r->size = 1;
    r->access = 0;
    r->typeName = "bool";
  }
  installVarAccessors(root);
}
} // namespace bindlorrow
