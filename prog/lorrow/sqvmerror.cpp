// Runtime error values, the error handler and the debug hooks.
#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqvm.h"
#include "engine2/base/debugLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>

void SQVM::raiseError(const SQChar *fmt, ...)
{
  va_list vl;
  va_start(vl, fmt);
  SQInteger buffersize = SQInteger(strlen(fmt)) + 100;
  SQChar *buf = _ss->getScratchPad(buffersize);
  vsnprintf(buf, size_t(buffersize), fmt, vl);
  va_end(vl);
  _lasterror = SQObjectRef(OT_STRING, SQString::create(_ss, buf, -1));
}

void SQVM::raiseErrorObject(const tagSQObject &desc) { _lasterror = desc; }

SQString *SQVM::printObjVal(const tagSQObject &o)
{
  char buf[64];
  switch (o._type)
  {
    case OT_STRING: return sqString(o);
    case OT_INTEGER: snprintf(buf, sizeof(buf), "%lld", (long long)sqInteger(o)); break;
    case OT_FLOAT: snprintf(buf, 51, "%.14g", double(sqFloat(o))); break;
    default:
    {
      const SQChar *n = getTypeNameOf(o);
      return SQString::create(_ss, n ? n : "<unknown>", -1);
    }
  }
  return SQString::create(_ss, buf, -1);
}

void SQVM::raiseIdxError(const tagSQObject &o)
{
  SQObjectRef s(OT_STRING, printObjVal(o));
  raiseError("the index '%.50s' does not exist", sqString(s)->_val);
}

void SQVM::raiseCompareError(const tagSQObject &o1, const tagSQObject &o2)
{
  SQObjectRef s1(OT_STRING, printObjVal(o1)), s2(OT_STRING, printObjVal(o2));
  raiseError("comparison between '%.50s' and '%.50s'", sqString(s1)->_val, sqString(s2)->_val);
}

void SQVM::raiseParamTypeError(SQInteger nparam, SQInteger typemask, SQInteger type)
{
  std::string exptypes;
  for (SQInteger i = 0; i < 16; i++)
  {
    SQInteger bit = SQInteger(1) << i;
    if (typemask & bit)
    {
      const SQChar *n = getTypeName(SQObjectType(bit));
      if (!n)
        continue;
      if (!exptypes.empty())
        exptypes += "|";
      exptypes += n;
    }
  }
  const SQChar *tn = getTypeName(SQObjectType(type));
  std::string msg(exptypes.size() + 128, '\0');
  int len = snprintf(&msg[0], msg.size(), "parameter %d has an invalid type '%s' ; expected: '%s'", int(nparam),
    tn ? tn : "<unknown>", exptypes.c_str());
  _lasterror = SQObjectRef(OT_STRING, SQString::create(_ss, msg.data(), len));
}

static const SQChar *protoText(const SQObjectRef &s) { return s._type == OT_STRING ? sqString(s)->_val : nullptr; }

void SQVM::callDebugHook(SQInteger type, SQInteger forcedline)
{
  _debughook = false;
  const SQChar *src = "", *fname = "";
  SQObjectRef srcObj, nameObj;
  SQInteger line = -1;
  if (ci && ci->_closure._type == OT_CLOSURE)
  {
    SQFunctionProto *func = sqClosure(ci->_closure)->_function;
    line = forcedline ? forcedline : func->getLine(ci->_ip);
    src = protoText(func->_sourcename);
    fname = protoText(func->_name);
    srcObj = func->_sourcename;
    nameObj = func->_name;
  }
  else
  {
    srcObj = SQObjectRef(OT_STRING, SQString::create(_ss, "", 0));
    nameObj = srcObj;
  }
  if (_debughook_native)
    _debughook_native(this, type, src, line, fname);
  else if (_debughook_closure._type != OT_NULL)
  {
    SQObjectRef hook = _debughook_closure;
    SQObjectRef temp;
    SQInteger nparams = 5;
    if (reserveStack(nparams))
    {
      push(_roottable);
      push(sqMakeInteger(type));
      push(srcObj);
      push(sqMakeInteger(line));
      push(nameObj);
      call(hook, nparams, _top - nparams, temp, SQFalse);
      pop(nparams);
    }
  }
  // A hook may have removed itself while it ran.
  _debughook = _debughook_native != nullptr || _debughook_closure._type != OT_NULL;
}

void SQVM::callErrorHandler(const tagSQObject &error)
{
  if (_debughook_native && _debughook)
  {
    SQObjectRef err(error);
    SQObjectRef msg(OT_STRING, printObjVal(error));
    const SQChar *src = "";
    SQInteger line = -1;
    if (ci)
    {
      if (ci->_closure._type == OT_CLOSURE)
      {
        SQFunctionProto *func = sqClosure(ci->_closure)->_function;
        src = protoText(func->_sourcename);
        line = func->getLine(ci->_ip);
      }
      else
        line = 0;
    }
    _debughook = false;
    _debughook_native(this, 'e', src, line, sqString(msg)->_val);
    _debughook = _debughook_native != nullptr || _debughook_closure._type != OT_NULL;
  }
  if (_errorhandler._type != OT_NULL)
  {
    SQObjectRef handler = _errorhandler;
    SQObjectRef err(error);
    SQObjectRef out;
    // The error may be an overflow: the handler gets room past the limits to report it.
    _stacklimit += OVERFLOW_HANDLER_SLOTS;
    _calllimit += OVERFLOW_HANDLER_FRAMES;
    if (reserveStack(2))
    {
      push(_roottable);
      push(err);
      call(handler, 2, _top - 2, out, SQFalse);
      pop(2);
    }
    _stacklimit -= OVERFLOW_HANDLER_SLOTS;
    _calllimit -= OVERFLOW_HANDLER_FRAMES;
  }
}

SQInteger SQVM::getVarTrace(const tagSQObject *, const tagSQObject *, SQChar *buf, SQInteger bufsize)
{
  static const SQChar text[] = "vartrace is disabled - use build with SQ_VAR_TRACE_ENABLED=1 option set";
  if (!buf || bufsize <= 0)
    return 0;
  strncpy(buf, text, size_t(bufsize - 1));
  buf[bufsize - 1] = 0;
  return 0;
}

namespace sqmemtrace
{
void reset_statistics_for_current_vm(SQVM *)
{
  log_message(LOGLEVEL_ERR, "compile exe with SqVarTrace=yes to call sqmemtrace::reset_statistics_for_current_vm", nullptr, 0);
}
void reset_all() { log_message(LOGLEVEL_ERR, "compile exe with SqVarTrace=yes to call sqmemtrace::reset_all", nullptr, 0); }
void dump_statistics_for_current_vm(SQVM *)
{
  log_message(LOGLEVEL_ERR, "compile exe with SqVarTrace=yes to call sqmemtrace::dump_statistics_for_current_vm", nullptr, 0);
}
void dump_all() { log_message(LOGLEVEL_ERR, "compile exe with SqVarTrace=yes to call sqmemtrace::dump_all", nullptr, 0); }
} // namespace sqmemtrace
