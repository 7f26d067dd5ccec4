// A VM for interpreter tests: compile and run script text, read results and errors.
#pragma once

#include "lorrow/sqclosure.h"
#include "lorrow/sqfuncproto.h"
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"
#include "lorrow/sqvm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct SQVmTest : public ::testing::Test
{
  SQVM *v = nullptr;
  std::string lastError;

  void SetUp() override
  {
    v = sq_open(1024);
    ASSERT_NE(v, nullptr);
  }
  void TearDown() override { sq_close(v); }

  std::string errorText()
  {
    if (v->_lasterror._type == OT_STRING)
      return sqString(v->_lasterror)->_val;
    SQObjectRef s;
    v->toString(v->_lasterror, s);
    return std::string("<") + sqString(s)->_val + ">";
  }

  // Compiles the text and pushes the closure; false (lastError set) on a compile error.
  bool compile(const std::string &src, const char *name = "test.nut")
  {
    lastError.clear();
    if (SQ_FAILED(sq_compilebuffer(v, src.c_str(), SQInteger(src.size()), name, SQFalse)))
    {
      lastError = errorText();
      return false;
    }
    return true;
  }

  // Runs the text as a main function with the root table as this; the result is left in res.
  bool run(const std::string &src, SQObjectRef *res = nullptr, SQBool raiseerror = SQFalse)
  {
    SQInteger top = sq_gettop(v);
    if (!compile(src))
      return false;
    sq_pushroottable(v);
    bool ok = SQ_SUCCEEDED(sq_call(v, 1, SQTrue, raiseerror));
    if (ok)
    {
      if (res)
        *res = v->getFromTop(-1);
    }
    else
      lastError = errorText();
    sq_settop(v, top);
    return ok;
  }

  // The script's result as text, or "error: <message>".
  std::string eval(const std::string &src)
  {
    SQObjectRef r;
    if (!run(src, &r))
      return "error: " + lastError;
    SQObjectRef s;
    if (!v->toString(r, s))
      return "error: tostring";
    return sqString(s)->_val;
  }

  // Sets a root-table slot to the value at the stack top (popped).
  void setRoot(const char *name)
  {
    SQObjectRef val(v->getFromTop(-1));
    v->pop();
    SQObjectRef key(SQString::create(v->_ss, name, -1));
    sqTable(v->_roottable)->newSlot(key, val);
  }

  void registerNative(const char *name, SQNativeFunction f, SQInteger nparams = 0, const char *mask = nullptr)
  {
    sq_newclosure(v, f, 0);
    if (nparams || mask)
      sq_setparamscheck(v, nparams, mask);
    sq_setnativeclosurename(v, -1, name);
    setRoot(name);
  }
};
