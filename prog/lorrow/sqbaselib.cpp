// The global natives of every root table and the helpers the default delegates share.
#include "lorrow/sqbaselib.h"

#include "lorrow/sqclass.h"
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

// ---- shared helpers ----

SQRESULT sqbFrozenError(SQVM *v) { return sq_throwerror(v, "Cannot modify immutable object"); }
// Slot 1 of a native's frame holds `this`, so the check concerns the receiver and not an argument.
bool sqbIsFrozenThis(SQVM *v) { return sqIsImmutable(v->stackAt(1)); }

// Integers pass through, floats go through sqFloatToInt, and booleans become 1 or 0. For other
// types it returns false and leaves `out` untouched, so callers that ignore the result, such as
// base_array, must preset `out` to a default.
bool sqbGetIndexArg(SQVM *v, SQInteger idx, SQInteger &out)
{
  const tagSQObject &o = v->stackAt(idx);
  switch (o._type)
  {
    case OT_INTEGER: out = sqInteger(o); return true;
    case OT_FLOAT: out = sqFloatToInt(sqFloat(o)); return true;
    case OT_BOOL: out = sqBool(o) ? 1 : 0; return true;
    default: return false;
  }
}

// Works out how many parameters, `this` included, a callback takes, for use as the `count` of
// sqbCallIter. A native closure is trusted for a number only when its check is positive, meaning
// an exact count; zero (no check) and negative values (a minimum) fall back to `defcount`.
SQInteger sqbCallbackParamCount(const tagSQObject &cb, SQInteger defcount)
{
  if (cb._type == OT_CLOSURE)
    return sqClosure(cb)->_function->_nparameters;
  if (cb._type == OT_NATIVECLOSURE && sqNativeClosure(cb)->_nparamscheck > 0)
    return sqNativeClosure(cb)->_nparamscheck;
  return defcount;
}

// Calls the callback at `cbidx` with slot 1 as `this` and as many leading `vals` as it accepts.
// `count` includes `this`: with count 3 and nvals 2, n is 2, four objects are pushed and sq_call
// gets 3 parameters. A count of 0 or 1 passes no values. On success the stack is one higher, with
// the result on top; on failure it is back at its entry height.
SQRESULT sqbCallIter(SQVM *v, SQInteger cbidx, SQInteger count, const tagSQObject *vals, SQInteger nvals)
{
  SQInteger n = count - 1;
  if (n > nvals)
    n = nvals;
  if (n < 0)
    n = 0;
  if (SQ_FAILED(sq_reservestack(v, n + 3)))
    return SQ_ERROR;
  // copies first: vals may point into the stack, which pushes can move
  SQObjectRef cb(v->stackAt(cbidx)), self(v->stackAt(1));
  // The fixed array sets a precondition: no more than 5 values may be passed on, so a caller
  // offering more must enlarge it.
  SQObjectRef copies[5];
  for (SQInteger i = 0; i < n; i++)
    copies[i] = vals[i];
  v->push(cb);
  v->push(self);
  for (SQInteger i = 0; i < n; i++)
    v->push(copies[i]);
  // sq_call leaves the callee below the result: drop it so only the result remains
  if (SQ_FAILED(sq_call(v, n + 1, SQTrue, SQTrue)))
  {
    v->pop();
    return SQ_ERROR;
  }
  // Overwrites the callee's slot with the result, then drops the duplicate on top.
  v->getFromTop(-2) = v->getFromTop(-1);
  v->pop();
  return SQ_OK;
}

// The key is held in an SQObjectRef so that the new string stays alive until the table has taken
// it.
static void setSlot(SQVM *v, SQTable *t, const SQChar *name, const tagSQObject &val)
{
  SQObjectRef key(SQString::create(v->_ss, name, -1));
  t->newSlot(key, val);
}

// Pushes exactly one object whatever `f` is: a description table for script and native closures,
// null for anything else. The two tables share `native`, `name` and `freevars`; the other keys
// differ, so readers should test `native` first.
void sqbPushFunctionInfo(SQVM *v, const tagSQObject &f)
{
  SQSharedState *ss = v->_ss;
  if (f._type == OT_CLOSURE)
  {
    SQClosure *c = sqClosure(f);
    SQFunctionProto *p = c->_function;
    SQObjectRef res(SQTable::create(ss, 8));
    SQTable *t = sqTable(res);
    setSlot(v, t, "native", sqMakeBool(false));
    setSlot(v, t, "name", p->_name);
    setSlot(v, t, "src", p->_sourcename);
    SQObjectRef params(SQArray::create(ss, 0));
    for (SQInteger i = 0; i < p->_nparameters; i++)
      sqArray(params)->append(p->_parameters[i]);
    // `_nparameters` does not count the variadic part, so "..." is added as an extra last name. A
    // function with 2 parameters plus varargs lists 3 entries.
    if (p->_varparams)
      sqArray(params)->append(SQObjectRef(SQString::create(ss, "...", 3)));
    setSlot(v, t, "parameters", params);
    setSlot(v, t, "varargs", sqMakeInteger(p->_varparams ? 1 : 0));
    SQObjectRef defs(SQArray::create(ss, 0));
    for (SQInteger i = 0; i < p->_ndefaultparams; i++)
      sqArray(defs)->append(c->_defaultparams[i]);
    setSlot(v, t, "defparams", defs);
    setSlot(v, t, "freevars", sqMakeInteger(p->_noutervalues));
    // The key is set even without a docstring, with null as its value.
    setSlot(v, t, "docstring", p->_docstring._type == OT_STRING ? static_cast<const tagSQObject &>(p->_docstring) : sqMakeNull());
    v->push(res);
    return;
  }
  if (f._type == OT_NATIVECLOSURE)
  {
    SQNativeClosure *c = sqNativeClosure(f);
    SQObjectRef res(SQTable::create(ss, 8));
    SQTable *t = sqTable(res);
    setSlot(v, t, "native", sqMakeBool(true));
    setSlot(v, t, "name", c->_name);
    setSlot(v, t, "paramscheck", sqMakeInteger(c->_nparamscheck));
    setSlot(v, t, "freevars", sqMakeInteger(SQInteger(c->_noutervalues)));
    if (c->_typecheck.size() > 0)
    {
      SQObjectRef masks(SQArray::create(ss, 0));
      for (SQUnsignedInteger i = 0; i < c->_typecheck.size(); i++)
        sqArray(masks)->append(sqMakeInteger(c->_typecheck[i]));
      setSlot(v, t, "typecheck", masks);
    }
    else
      setSlot(v, t, "typecheck", sqMakeNull());
    v->push(res);
    return;
  }
  v->pushNull();
}

// Describes one call frame of `src` in a table pushed on `dst`; the two may be the same VM, as in
// base_getstackinfos. Returns false and pushes nothing when the level does not exist.
bool sqbPushStackLevelInfo(SQVM *src, SQInteger level, SQVM *dst)
{
  SQStackInfos si;
  if (level < 0 || level >= src->_callsstacksize || SQ_FAILED(sq_stackinfos(src, level, &si)))
    return false;
  // Level 0 is the innermost frame, while the array grows towards it, hence the reversed index:
  // with 5 frames, level 1 reads entry 3.
  const SQCallFrame &ci = src->_callsstack[src->_callsstacksize - level - 1];
  bool native = ci._closure._type == OT_NATIVECLOSURE;
  SQSharedState *ss = dst->_ss;
  SQObjectRef res(SQTable::create(ss, 4));
  SQTable *t = sqTable(res);
  setSlot(dst, t, "func", SQObjectRef(SQString::create(ss, si.funcname ? si.funcname : "unknown", -1)));
  setSlot(dst, t, "src", SQObjectRef(SQString::create(ss, native ? "NATIVE" : (si.source ? si.source : "unknown"), -1)));
  setSlot(dst, t, "line", sqMakeInteger(native ? -1 : si.line));
  SQObjectRef locals(SQTable::create(ss, 0));
  if (!native)
  {
    // sq_getlocal pushes the value on `src` and returns its name, or returns null without pushing
    // once the locals run out. A slot is therefore reserved before each call, and the value is put
    // in an SQObjectRef before the pop gives up the stack's hold on it.
    for (SQUnsignedInteger seq = 0;; seq++)
    {
      if (SQ_FAILED(sq_reservestack(src, 1)))
        break;
      const SQChar *name = sq_getlocal(src, SQUnsignedInteger(level), seq);
      if (!name)
        break;
      SQObjectRef val(src->getFromTop(-1));
      src->pop();
      SQObjectRef key(SQString::create(ss, name, -1));
      sqTable(locals)->newSlot(key, val);
    }
  }
  setSlot(dst, t, "locals", locals);
  sq_reservestack(dst, 1);
  dst->push(res);
  return true;
}

// Looks for a call metamethod in the delegate of a table or userdata and describes it. Returning 0
// gives the script null when there is no delegate, no such metamethod, or it is not a closure.
SQInteger sqbDelegateFuncInfos(SQVM *v)
{
  const tagSQObject &self = v->stackAt(1);
  SQTable *d = nullptr;
  if (self._type == OT_TABLE)
    d = sqTable(self)->_delegate;
  else if (self._type == OT_USERDATA)
    d = sqUserData(self)->_delegate;
  SQObjectRef f;
  if (d && d->get(v->_ss->metaMethodName(MT_CALL), f) && (f._type == OT_CLOSURE || f._type == OT_NATIVECLOSURE))
  {
    sqbPushFunctionInfo(v, f);
    return 1;
  }
  return 0;
}

SQInteger sqbWeakRef(SQVM *v)
{
  sq_weakref(v, 1);
  return 1;
}

SQInteger sqbToString(SQVM *v) { return SQ_SUCCEEDED(sq_tostring(v, 1)) ? 1 : SQ_ERROR; }

// ---- base natives ----

static SQInteger base_seterrorhandler(SQVM *v)
{
  // sq_seterrorhandler takes the handler from the top of the stack. The exact count of 2 in
  // base_funcs guarantees that the argument is there.
  sq_seterrorhandler(v);
  return 0;
}

static SQInteger base_setdebughook(SQVM *v)
{
  sq_setdebughook(v);
  return 0;
}

static SQInteger base_enabledebuginfo(SQVM *v)
{
  SQBool b;
  sq_tobool(v, 2, &b);
  sq_enabledebuginfo(v, b);
  return 0;
}

static SQInteger base_getstackinfos(SQVM *v)
{
  SQInteger level = 0;
  sqbGetIndexArg(v, 2, level);
  // An unknown level yields null to the script instead of an error.
  return sqbPushStackLevelInfo(v, level, v) ? 1 : 0;
}

static SQInteger base_getroottable(SQVM *v)
{
  sq_pushroottable(v);
  return 1;
}

static SQInteger base_getconsttable(SQVM *v)
{
  sq_pushconsttable(v);
  return 1;
}

static SQInteger base_assert(SQVM *v)
{
  if (!SQVM::isFalse(v->stackAt(2)))
    return 0;
  if (sq_gettop(v) < 3)
    return sq_throwerror(v, "assertion failed");
  SQInteger msgidx = 3;
  SQObjectType mt = v->stackAt(3)._type;
  if (mt == OT_CLOSURE || mt == OT_NATIVECLOSURE)
  {
    // A function as message is called only once the condition has failed, so costly messages cost
    // nothing otherwise. It gets the root table as its sole parameter, `this`, and its result
    // lands on top of the stack, hence index -1.
    sq_push(v, 3);
    sq_pushroottable(v);
    if (SQ_FAILED(sq_call(v, 1, SQTrue, SQFalse)))
      return sq_throwerror(v, "assertion failed");
    msgidx = -1;
  }
  if (SQ_FAILED(sq_tostring(v, msgidx)) || v->getFromTop(-1)._type != OT_STRING)
    return sq_throwerror(v, "assertion failed");
  // Throws the string that sq_tostring left on top, so nothing may be pushed between the two
  // calls.
  return sq_throwobject(v);
}

// Converts the argument, then hands it to the host's callback as data for `fmt`, so a percent sign
// in script text is not read as a format specifier. With no callback set, the output is dropped
// silently.
static SQInteger printImpl(SQVM *v, bool err, const SQChar *fmt)
{
  if (SQ_FAILED(sq_tostring(v, 2)))
    return SQ_ERROR;
  const SQChar *s = nullptr;
  if (SQ_FAILED(sq_getstring(v, -1, &s)))
    return SQ_ERROR;
  SQPrintFunc f = err ? v->_ss->_errorfunc : v->_ss->_printfunc;
  if (f)
    f(v, fmt, s);
  return 0;
}

static SQInteger base_print(SQVM *v) { return printImpl(v, false, "%s"); }
static SQInteger base_println(SQVM *v) { return printImpl(v, false, "%s\n"); }
static SQInteger base_error(SQVM *v) { return printImpl(v, true, "%s"); }
static SQInteger base_errorln(SQVM *v) { return printImpl(v, true, "%s\n"); }

static SQInteger base_compilestring(SQVM *v)
{
  const SQChar *src = nullptr;
  SQInteger size = 0;
  sq_getstringandsize(v, 2, &src, &size);
  const SQChar *name = "unnamedbuffer";
  if (sq_gettop(v) > 2)
    sq_getstring(v, 3, &name);
  // The final SQFalse keeps the compiler from calling the error handler; failure still reaches the
  // script as an error.
  return SQ_SUCCEEDED(sq_compilebuffer(v, src, size, name, SQFalse)) ? 1 : SQ_ERROR;
}

static SQInteger base_newthread(SQVM *v)
{
  const tagSQObject &func = v->stackAt(2);
  SQInteger stack = 0;
  if (func._type == OT_CLOSURE)
    stack = sqClosure(func)->_function->_stacksize << 1;
  // The doubled frame size is raised to the minimum, and 2 slots are added on creation. A function
  // with `_stacksize` 40 asks for 82 slots, or more if MIN_STACK_OVERHEAD exceeds 80.
  if (stack < MIN_STACK_OVERHEAD)
    stack = MIN_STACK_OVERHEAD;
  SQVM *t = sq_newthread(v, stack + 2);
  if (!t)
    return SQ_ERROR;
  // sq_newthread has left the thread on top of `v` as the return value; this puts the function on
  // the thread's own stack, ready to be started.
  sq_move(t, v, 2);
  return 1;
}

// The result of sq_suspendvm is a special code that the VM recognises, so it must be returned
// unchanged.
static SQInteger base_suspend(SQVM *v) { return sq_suspendvm(v); }

static SQInteger base_array(SQVM *v)
{
  SQInteger size = 0;
  sqbGetIndexArg(v, 2, size);
  if (size < 0)
    return sq_throwerror(v, "array size must be non-negative");
  SQObjectRef arr(SQArray::create(v->_ss, size));
  if (sq_gettop(v) > 2)
  {
    // Every element receives the same object: array(3, {}) holds three references to one table.
    SQObjectRef fill(v->stackAt(3));
    for (SQInteger i = 0; i < size; i++)
      sqArray(arr)->set(i, fill);
  }
  v->push(arr);
  return 1;
}

static SQInteger base_type(SQVM *v)
{
  const SQChar *n = getTypeName(v->stackAt(2)._type);
  sq_pushstring(v, n ? n : "unknown", -1);
  return 1;
}

static SQInteger base_callee(SQVM *v) { return SQ_SUCCEEDED(sq_getcallee(v)) ? 1 : SQ_ERROR; }

static SQInteger base_collectgarbage(SQVM *v)
{
  sq_pushinteger(v, sq_collectgarbage(v));
  return 1;
}

static SQInteger base_resurrectunreachable(SQVM *v) { return SQ_SUCCEEDED(sq_resurrectunreachable(v)) ? 1 : SQ_ERROR; }

// Keeps the stack index of the best argument so far. For min(5, 2, 7), `best` moves from slot 2 to
// slot 3 and stays there, giving 2. Strict comparisons let the earliest of equal arguments win, so
// its type is kept too.
static SQInteger minMaxImpl(SQVM *v, bool wantMax)
{
  SQInteger top = sq_gettop(v);
  SQInteger best = 2;
  for (SQInteger i = 3; i <= top; i++)
  {
    const tagSQObject &o = v->stackAt(i);
    // The type mask in base_funcs covers only the first eight arguments, so later ones depend on
    // this test.
    if (!sq_isnumeric(o))
    {
      v->raiseParamTypeError(i, _RT_INTEGER | _RT_FLOAT, o._type);
      return SQ_ERROR;
    }
    SQInteger r = 0;
    if (!v->objCmp(v->stackAt(i), v->stackAt(best), r))
      return sq_throwerror(v, "Internal error, comparison failed");
    if (wantMax ? r > 0 : r < 0)
      best = i;
  }
  sq_push(v, best);
  return 1;
}

static SQInteger base_min(SQVM *v) { return minMaxImpl(v, false); }
static SQInteger base_max(SQVM *v) { return minMaxImpl(v, true); }

// Slots 2, 3 and 4 hold value, minimum and maximum. The range is checked first, so min > max fails
// whatever the value. clamp(12, 0, 10) passes the lower test, exceeds slot 4 and returns 10; a
// value equal to a bound is returned itself.
static SQInteger base_clamp(SQVM *v)
{
  SQInteger r = 0;
  if (!v->objCmp(v->stackAt(3), v->stackAt(4), r))
    return sq_throwerror(v, "Internal error, comparison failed");
  if (r > 0)
    return sq_throwerror(v, "Invalid clamp range: min>max");
  if (!v->objCmp(v->stackAt(2), v->stackAt(3), r))
    return sq_throwerror(v, "Internal error, comparison failed");
  if (r < 0)
  {
    sq_push(v, 3);
    return 1;
  }
  if (!v->objCmp(v->stackAt(2), v->stackAt(4), r))
    return sq_throwerror(v, "Internal error, comparison failed");
  sq_push(v, r > 0 ? 4 : 2);
  return 1;
}

static SQInteger base_freeze(SQVM *v) { return SQ_SUCCEEDED(sq_freeze(v, 2)) ? 1 : SQ_ERROR; }

static SQInteger base_getobjflags(SQVM *v)
{
  // The flags are read from the stack slot's own object header, not from the data it points to.
  sq_pushinteger(v, v->stackAt(2)._flags);
  return 1;
}

static SQInteger base_getbuildinfo(SQVM *v)
{
  SQObjectRef res(SQTable::create(v->_ss, 4));
  SQTable *t = sqTable(res);
  setSlot(v, t, "version", SQObjectRef(SQString::create(v->_ss, "4.6.0", -1)));
  setSlot(v, t, "charsize", sqMakeInteger(SQInteger(sizeof(SQChar))));
  setSlot(v, t, "intsize", sqMakeInteger(SQInteger(sizeof(SQInteger))));
  setSlot(v, t, "floatsize", sqMakeInteger(SQInteger(sizeof(SQFloat))));
  v->push(res);
  return 1;
}

// Counts include `this`: positive means exactly that many, negative at least that many, 0
// unchecked. Clamp's 4 with ".nnn" thus means any `this` plus three numbers. The null name at the
// end stops registerList and must stay last.
static const SQRegFunction base_funcs[] = {
  {"seterrorhandler", base_seterrorhandler, 2, nullptr},
  {"setdebughook", base_setdebughook, 2, nullptr},
  {"enabledebuginfo", base_enabledebuginfo, 2, nullptr},
  {"getstackinfos", base_getstackinfos, 2, ".n"},
  {"getroottable", base_getroottable, 1, nullptr},
  {"getconsttable", base_getconsttable, 1, nullptr},
  {"assert", base_assert, -2, nullptr},
  {"print", base_print, 2, nullptr},
  {"println", base_println, 2, nullptr},
  {"error", base_error, 2, nullptr},
  {"errorln", base_errorln, 2, nullptr},
  {"compilestring", base_compilestring, -2, ".ss"},
  {"newthread", base_newthread, 2, ".c"},
  {"suspend", base_suspend, -1, nullptr},
  {"array", base_array, -2, ".n"},
  {"type", base_type, 2, nullptr},
  {"callee", base_callee, 0, nullptr},
  {"collectgarbage", base_collectgarbage, 0, nullptr},
  {"resurrectunreachable", base_resurrectunreachable, 0, nullptr},
  {"min", base_min, -3, ".nnnnnnnn"},
  {"max", base_max, -3, ".nnnnnnnn"},
  {"clamp", base_clamp, 4, ".nnn"},
  {"freeze", base_freeze, 2, nullptr},
  {"getobjflags", base_getobjflags, 2, nullptr},
  {"getbuildinfo", base_getbuildinfo, 1, nullptr},
  {nullptr, nullptr, 0, nullptr},
};

// Expects the target table on top of the stack. Name and closure go above it, which puts the table
// at -3 for sq_newslot; that call pops both, so the table is on top again for the next entry. Name
// and parameter check must be set while the closure is still on top.
static void registerList(SQVM *v, const SQRegFunction *f)
{
  for (; f->name; ++f)
  {
    sq_pushstring(v, f->name, -1);
    sq_newclosure(v, f->f, 0);
    sq_setnativeclosurename(v, -1, f->name);
    sq_setparamscheck(v, f->nparamscheck, f->typemask);
    sq_newslot(v, -3, SQFalse);
  }
}

// The caller must have pushed the target table, which stays on the stack.
SQInteger sq_registerbaselib(SQVM *v)
{
  registerList(v, base_funcs);
  return 0;
}

// Needs nothing on the stack and leaves it as it was: root table and constant table are each
// pushed, filled and popped.
SQInteger sq_registerbaselibroot(SQVM *v)
{
  sq_pushroottable(v);
  registerList(v, base_funcs);
  sq_pop(v, 1);
  sq_pushconsttable(v);
  sq_pushstring(v, "SQOBJ_FLAG_IMMUTABLE", -1);
  sq_pushinteger(v, SQOBJ_FLAG_IMMUTABLE);
  sq_newslot(v, -3, SQFalse);
  sq_pop(v, 1);
  return 0;
}

// This ordinary definition takes precedence at link time over the weak one in sqbase_pending.cpp.
SQRESULT sq_registerbase(SQVM *v) { return sq_registerbaselibroot(v); }
