// Typed calls of one script function with a chosen `this`. Every call leaves the VM stack as it found it.
#include "launcher/scriptApi/lorrowFunction.h"

#include "gameLibs/lorrow/bindLorrow/scriptErrorHandler.h"

namespace
{
// Which reading of the return value invoke() performs; NONE drops it.
enum class Result
{
  NONE,
  BOOL,
  OBJECT
};

// A returned outcome has ok false only when the call failed with an error handler installed; truth
// and object then keep their defaults, false and a null object.
struct CallOutcome
{
  bool ok = false;
  bool truth = false;
  LorrowObject object;
};

// Pushes the function, `this` and the arguments (PUSH_ARGS answers their count), calls, reads the result
// and restores the stack.
template <class PushArgs>
CallOutcome invoke(const LorrowObject &env, const LorrowObject &fn, Result want, PushArgs push_args)
{
  CallOutcome r;
  SQVM *v = LorrowVM::GetVMPtr();
  if (!v)
    throw LorrowError("LorrowFunction<> call failed");
  // The height to return to. From a height of 3 with one argument the pushes reach 6; a successful
  // sq_call() removes `this` and the argument and adds the result, leaving 5, and sq_settop() cuts
  // back to 3.
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, fn.GetObjectHandle());
  sq_pushobject(v, env.GetObjectHandle());
  SQInteger nargs = push_args(v);
  // The argument count includes `this`, hence the + 1.
  if (SQ_FAILED(sq_call(v, nargs + 1, SQTrue, SQTrue)))
  {
    // Restored before the throw, so a caught LorrowError leaves no leftovers on the stack.
    sq_settop(v, top);
    if (!has_script_error_handler(v))
      throw LorrowError("LorrowFunction<> call failed");
    return r;
  }
  r.ok = true;
  if (want == Result::BOOL)
  {
    SQBool b = SQFalse;
    // Converts by truth value: null or 0 from the script reads as false.
    sq_tobool(v, -1, &b);
    r.truth = b != SQFalse;
  }
  else if (want == Result::OBJECT)
  {
    tagSQObject o;
    if (SQ_FAILED(sq_getstackobj(v, -1, &o)))
    {
      sq_settop(v, top);
      throw LorrowError("sq_get*() failed (type error)");
    }
    // Taken while the stack still holds the result and so keeps it alive.
    r.object = LorrowObject(o);
  }
  sq_settop(v, top);
  return r;
}
} // namespace

void LorrowFunction::operator()()
{
  invoke(env, fn, Result::NONE, [](SQVM *) { return SQInteger(0); });
}

bool LorrowFunction::callBoolResult()
{
  return invoke(env, fn, Result::BOOL, [](SQVM *) { return SQInteger(0); }).truth;
}

void LorrowFunction::call(bool b)
{
  invoke(env, fn, Result::NONE, [b](SQVM *v) {
    sq_pushbool(v, b ? SQTrue : SQFalse);
    return SQInteger(1);
  });
}

void LorrowFunction::callScriptClosureWithInt(int32_t n)
{
  invoke(env, fn, Result::NONE, [n](SQVM *v) {
    sq_pushinteger(v, SQInteger(n));
    return SQInteger(1);
  });
}

void LorrowFunction::call(const char *text)
{
  invoke(env, fn, Result::NONE, [text](SQVM *v) {
    // With -1 sq_pushstring() measures the text up to its NUL, so a null pointer needs its own
    // branch.
    if (text)
      sq_pushstring(v, text, -1);
    else
      sq_pushnull(v);
    return SQInteger(1);
  });
}

void LorrowFunction::call(const char *text, uint32_t n)
{
  invoke(env, fn, Result::NONE, [text, n](SQVM *v) {
    if (text)
      sq_pushstring(v, text, -1);
    else
      sq_pushnull(v);
    sq_pushinteger(v, SQInteger(n));
    return SQInteger(2);
  });
}

void LorrowFunction::call(const LorrowObject &o)
{
  invoke(env, fn, Result::NONE, [&o](SQVM *v) {
    sq_pushobject(v, o.GetObjectHandle());
    return SQInteger(1);
  });
}

LorrowObject LorrowFunction::callObjectResult(const LorrowObject &o)
{
  return invoke(env, fn, Result::OBJECT, [&o](SQVM *v) {
    sq_pushobject(v, o.GetObjectHandle());
    return SQInteger(1);
  }).object;
}
