#pragma once
// The script VM of the native tests, with a private temporary folder (the launcher's temporary folder is
// one of the folders the file natives may change), and helpers to run script text and queued callbacks.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "tests/testUtil/privateTmpdir.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace launcher_test
{
struct ScriptVm
{
  testutil::PrivateTmpdir tmp;

  ScriptVm() { LorrowVM::Init(); }
  ~ScriptVm()
  {
    scriptCbQueue().clear();
    LorrowVM::Shutdown();
  }
  ScriptVm(const ScriptVm &) = delete;
  ScriptVm &operator=(const ScriptVm &) = delete;
};

// Compiles TEXT and runs it in the root table; answers what it returns.
inline LorrowObject runScript(const char *text)
{
  LorrowObject closure, result;
  EXPECT_TRUE(LorrowVM::CompileBuffer(text, closure, "test"));
  EXPECT_TRUE(LorrowVM::RunScript(closure, result, &LorrowVM::GetRootTable()));
  return result;
}

// The texts of the root table's array NAME, in order.
inline std::vector<std::string> rootArrayTexts(const char *name)
{
  std::vector<std::string> r;
  LorrowObject a = LorrowVM::GetRootTable().GetValue(name);
  for (SQInteger i = 0; i < a.Len(); i++)
    r.push_back(a.GetValue(i).ToString());
  return r;
}

// A callback that counts its calls in the root table's "calls" and appends its arguments to "got".
inline LorrowObject recorder() { return runScript("calls <- 0; got <- []; return function(...) { calls++; got.extend(vargv) }"); }

// Argument I the recorder got, as text ("null", "true", "false" for those values).
inline std::string recorded(SQInteger i)
{
  LorrowObject v = LorrowVM::GetRootTable().GetValue("got").GetValue(i);
  return v.IsNull() ? "null" : v.GetType() == OT_BOOL ? (v.ToBool() ? "true" : "false") : v.ToString();
}

inline int recordedCalls() { return int(LorrowVM::GetRootTable().GetInt("calls", 0)); }

// Runs queued callbacks until the root table's "calls" reaches N or 5 s pass; answers "calls".
inline int pumpUntil(int n)
{
  for (int i = 0; i < 500; i++)
  {
    while (scriptCbQueue().processOne())
    {}
    if (recordedCalls() >= n)
      break;
    usleep(10000);
  }
  return recordedCalls();
}

// Runs what is queued now and for another MS milliseconds (to see that nothing more arrives).
inline void pumpFor(int ms)
{
  for (int waited = 0; waited <= ms; waited += 10)
  {
    while (scriptCbQueue().processOne())
    {}
    usleep(10000);
  }
}
} // namespace launcher_test
