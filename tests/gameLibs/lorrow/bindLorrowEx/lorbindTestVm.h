// A VM with captured print functions for the binding tests; snippets run through sq_compilebuffer.
#pragma once

#include "tests/testUtil/scriptPrintCapture.h"
#include "lorrow/lorrow.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "tests/testUtil/scriptVmText.h"

#include <gtest/gtest.h>
#include <string>

namespace lorbind_test
{
using script_print_capture::capture_err;
using script_print_capture::capture_out;
using script_print_capture::g_err;
using script_print_capture::g_out;

struct ScriptVm
{
  SQVM *v = nullptr;

  ScriptVm()
  {
    v = sq_open(1024);
    sq_setprintfunc(v, capture_out, capture_err);
    sq_pushroottable(v);
    sqstd_registerbloblib(v);
    sq_poptop(v);
  }
  ~ScriptVm() { close(); }
  void close()
  {
    if (v)
      sq_close(v);
    v = nullptr;
  }

  // Runs SRC with the root table as `this`; the result (or the error text) as text.
  bool run(const char *src, std::string *result = nullptr)
  {
    SQInteger top = sq_gettop(v);
    bool ok = false;
    if (SQ_SUCCEEDED(sq_compilebuffer(v, src, SQInteger(strlen(src)), "snippet", SQTrue)))
    {
      sq_pushroottable(v);
      ok = SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQFalse));
      if (result)
      {
        if (ok)
          *result = script_vm_text::valueText(v, -1);
        else
          *result = lastError();
      }
    }
    else if (result)
      *result = "compile: " + lastError();
    sq_settop(v, top);
    return ok;
  }
  std::string eval(const char *src)
  {
    std::string r;
    run(src, &r);
    return r;
  }
  std::string lastError() { return script_vm_text::lastError(v); }
};
} // namespace lorbind_test
