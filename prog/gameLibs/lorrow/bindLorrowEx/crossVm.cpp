// Value copy between VMs. The copy never follows a container already on its own
// path and stops at a fixed depth, so self-containing values end instead of recursing.
#include "gameLibs/lorrow/bindLorrowEx/crossVm.h"

#include "lorrow/stdlib/sqstdlib.h"
#include "engine2/coreUtil/dynString.h"

#include <stdio.h>
#include <string.h>
#include <vector>

namespace
{

struct CrossCopy
{
  SQVM *src;
  SQVM *dst;
  DynString *err;
  std::vector<SQRawObjectVal> path; // containers being copied, outermost first

  bool fail(SQInteger idx, SQObjectType type, int depth)
  {
    if (err)
    {
      char buf[96];
      snprintf(buf, sizeof(buf), "Unexpected obj #%d type %X (depth: %d)", int(idx), unsigned(type), depth);
      *err = buf;
    }
    sq_pushnull(dst);
    return false;
  }

  bool onPath(SQRawObjectVal raw) const
  {
    for (SQRawObjectVal p : path)
      if (p == raw)
        return true;
    return false;
  }

  // Creates a blob of SIZE bytes on DST through its registered blob class.
  SQUserPointer newBlob(SQInteger size)
  {
    SQInteger top = sq_gettop(dst);
    sq_pushregistrytable(dst);
    sq_pushstring(dst, "std_blob", -1);
    if (SQ_SUCCEEDED(sq_rawgetnoerror(dst, -2)))
    {
      sq_remove(dst, -2);
      sq_pushroottable(dst);
      sq_pushinteger(dst, size);
      if (SQ_SUCCEEDED(sq_call(dst, 2, SQTrue, SQFalse)))
      {
        sq_remove(dst, -2);
        SQUserPointer data = nullptr;
        if (SQ_SUCCEEDED(sqstd_getblob(dst, -1, &data)) && sqstd_getblobsize(dst, -1) == size)
          return data ? data : (SQUserPointer)dst; // non-null for an empty blob
      }
    }
    sq_settop(dst, top);
    return nullptr;
  }

  bool copy(SQInteger idx, int depth)
  {
    tagSQObject o;
    sq_getstackobj(src, idx, &o);
    switch (o._type)
    {
      case OT_NULL: sq_pushnull(dst); return true;
      case OT_BOOL: sq_pushbool(dst, o._unVal.nInteger ? SQTrue : SQFalse); return true;
      case OT_INTEGER: sq_pushinteger(dst, o._unVal.nInteger); return true;
      case OT_FLOAT: sq_pushfloat(dst, o._unVal.fFloat); return true;
      case OT_STRING:
      {
        const SQChar *s = nullptr;
        sq_getstring(src, idx, &s);
        sq_pushstring(dst, s, -1);
        return true;
      }
      case OT_ARRAY:
      case OT_TABLE:
      case OT_CLASS:
      case OT_INSTANCE: break;
      default: return fail(idx, o._type, depth);
    }
    if (depth > CROSS_COPY_MAX_DEPTH || onPath(o._unVal.raw))
      return fail(idx, o._type, depth);

    if (o._type == OT_INSTANCE)
    {
      SQUserPointer data = nullptr;
      if (SQ_SUCCEEDED(sqstd_getblob(src, idx, &data)))
      {
        SQInteger size = sqstd_getblobsize(src, idx);
        SQUserPointer out = newBlob(size);
        if (!out)
          return fail(idx, o._type, depth);
        if (size > 0)
          memcpy(out, data, size_t(size));
        return true;
      }
    }

    path.push_back(o._unVal.raw);
    bool ok = o._type == OT_ARRAY ? copyArray(idx, depth) : copySlots(idx, depth);
    path.pop_back();
    return ok;
  }

  bool copyArray(SQInteger idx, int depth)
  {
    SQInteger n = sq_getsize(src, idx);
    sq_push(src, idx);
    sq_newarray(dst, n);
    bool ok = true;
    for (SQInteger k = 0; k < n; k++)
    {
      sq_pushinteger(src, k);
      if (SQ_FAILED(sq_getnoerror(src, -2)))
        sq_pushnull(src);
      sq_pushinteger(dst, k);
      if (!copy(sq_gettop(src), depth + 1))
        ok = false;
      sq_rawset(dst, -3);
      sq_poptop(src);
    }
    sq_poptop(src);
    return ok;
  }

  // Tables, classes and instances other than blobs become tables of what iteration yields.
  bool copySlots(SQInteger idx, int depth)
  {
    sq_newtable(dst);
    sq_push(src, idx);
    sq_pushnull(src);
    bool ok = true;
    while (SQ_SUCCEEDED(sq_next(src, -2)))
    {
      SQInteger top = sq_gettop(src);
      bool k = copy(top - 1, depth + 1);
      bool v = copy(top, depth + 1);
      if (k && v && ok)
      {
        SQInteger dtop = sq_gettop(dst);
        if (SQ_FAILED(sq_rawset(dst, -3)))
          sq_settop(dst, dtop - 2);
      }
      else
        sq_pop(dst, 2);
      if (!k || !v)
        ok = false;
      sq_pop(src, 2);
    }
    sq_pop(src, 2);
    return ok;
  }
};

} // namespace

bool cross_push_value(SQVM *src, SQInteger idx, SQVM *dest, DynString *err)
{
  if (err)
    *err = DynString(err->allocator);
  if (idx < 0)
    idx = sq_gettop(src) + idx + 1;
  if (src != dest)
  {
    CrossCopy c{src, dest, err, {}};
    return c.copy(idx, 0);
  }
  // A copy within one VM cannot build on the stack it reads from: it is built on a
  // scratch thread of that VM (same objects and registry) and moved over.
  SQVM *scratch = sq_newthread(src, 64);
  SQInteger threadIdx = sq_gettop(src);
  CrossCopy c{src, scratch, err, {}};
  bool ok = c.copy(idx, 0);
  sq_move(src, scratch, -1);
  sq_remove(src, threadIdx);
  return ok;
}

SQInteger cross_call_function(SQVM *src, SQVM *dest, const tagSQObject &start)
{
  DynString err;
  SQInteger dtop = sq_gettop(dest);
  sq_pushobject(dest, start);

  bool found = true;
  SQObjectType nameType = sq_gettype(src, 2);
  auto lookup = [&](SQInteger nameIdx) {
    const SQChar *name = nullptr;
    if (SQ_FAILED(sq_getstring(src, nameIdx, &name)))
      return false;
    sq_pushstring(dest, name, -1);
    return SQ_SUCCEEDED(sq_get(dest, -2));
  };
  if (nameType == OT_ARRAY)
  {
    sq_pushnull(src);
    while (found && SQ_SUCCEEDED(sq_next(src, 2)))
    {
      found = lookup(-1);
      sq_pop(src, 2);
    }
    sq_poptop(src);
  }
  else if (nameType == OT_STRING)
    found = lookup(2);
  else
    found = false; // neither a name nor a path: no function to call

  if (!found || sq_gettype(dest, -1) != OT_CLOSURE || sq_gettop(dest) < dtop + 2)
  {
    sq_reseterror(dest);
    sq_settop(dest, dtop);
    sq_pushnull(src);
    return 1;
  }

  sq_push(dest, -2); // the container the last name was found in is `this`
  SQInteger nargs = sq_gettop(src);
  for (SQInteger i = 3; i <= nargs; i++)
    if (!cross_push_value(src, i, dest, &err))
    {
      sq_settop(dest, dtop);
      return sq_throwerror(src, err.str());
    }
  if (SQ_FAILED(sq_call(dest, nargs - 1, SQTrue, SQTrue)))
  {
    sq_settop(dest, dtop);
    return sq_throwerror(src, "Failed to call function in another VM");
  }
  bool ok = cross_push_value(dest, -1, src, &err);
  sq_settop(dest, dtop);
  if (!ok)
  {
    sq_poptop(src);
    return sq_throwerror(src, err.str());
  }
  return 1;
}
