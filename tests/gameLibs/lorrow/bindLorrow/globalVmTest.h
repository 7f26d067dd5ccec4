// The global VM opened for a test, print functions captured; snippets run with root as `this`.
#pragma once

#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "tests/testUtil/scriptPrintCapture.h"
#include "tests/testUtil/scriptVmText.h"

#include <gtest/gtest.h>
#include <string>

namespace global_vm_test
{
using script_print_capture::capture_err;
using script_print_capture::capture_out;
using script_print_capture::g_err;
using script_print_capture::g_out;

struct GlobalVm : ::testing::Test
{
  SQVM *v = nullptr;
  void SetUp() override { open(0); }
  void TearDown() override { LorrowVM::Shutdown(); }
  void open(int flags)
  {
    LorrowVM::Init(flags);
    v = LorrowVM::GetVMPtr();
    sq_setprintfunc(v, capture_out, capture_err);
    g_out.clear();
    g_err.clear();
  }
  std::string lastError() { return script_vm_text::lastError(v); }
  // The result as text, or the error text when the snippet fails.
  std::string eval(const char *src)
  {
    LorrowObject fn, res;
    if (!LorrowVM::CompileBuffer(src, fn, "snippet"))
      return "compile: " + g_err;
    if (!LorrowVM::RunScript(fn, res))
      return lastError();
    return script_vm_text::valueText(v, res.GetObjectHandle());
  }
};
} // namespace global_vm_test
