#pragma once
// The script callbacks' test fixture: the real global VM with a few recording script functions, holders
// the test keeps, and a drain of the main-thread queue.
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"

#include "engine2/base/platformInfo.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "tests/testUtil/logLines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace script_cb_test
{
// Lines holding LINE.
inline int logCount(const std::string &line)
{
  int n = 0;
  for (auto &s : testutil::LogLines::lines())
    n += s.find(line) != std::string::npos;
  return n;
}

inline const char *SCRIPT = R"(
got <- []
::fa <- function fa(x) { ::got.append("a" + x) }
::fb <- function fb(x) { ::got.append("b" + x) }
::fthrow <- function fthrow(x) { throw "boom" }
::rec <- function rec(...) { local s = ""; foreach (a in vargv) s += "|" + typeof a + ":" + a; ::got.append(s) }
::recTruth <- function recTruth() { ::got.append("t"); return 7 }
::recFalse <- function recFalse() { ::got.append("f"); return null }
::keep <- function keep(t) { ::kept <- t }
::cdn <- function cdn(t) { ::kept <- t; return { b = true, n = 5, s = "x", f = 1.5, o = [1], z = false } }
::cdnFails <- function cdnFails(t) { throw "no" }
sum <- 0
calls <- 0
::count <- function count(n) { ::sum += n; ::calls++ }
anonA <- [function(x) { ::got.append("x" + x) }, function(x) { ::got.append("y" + x) }]
)";

struct ScriptCb : ::testing::Test
{
  std::optional<testutil::LogLines> log;
  std::vector<ScriptClosure> holders; // the test's own (project-like) holders

  void SetUp() override
  {
    remember_main_thread();
    log.emplace();
    init_script_vm(0);
    SQVM *v = get_script_vm();
    sq_pushroottable(v);
    sqstd_registerbloblib(v);
    sq_poptop(v);
    const char *err = run_console_buffer(SCRIPT);
    ASSERT_EQ(err, nullptr) << err;
  }
  void TearDown() override
  {
    scriptCbQueue().clear();
    scriptCbQueue().activate();
    launcher().script.shutdownEvent.reset();
    for (ScriptClosure &h : holders)
      h.release();
    shutdown_script_vm();
    log.reset();
  }

  LorrowObject root(const char *name) { return LorrowVM::GetRootTable().GetValue(name); }
  // A holder the test keeps, as a project keeps its stored callbacks.
  LorrowObject *kept(const char *fn)
  {
    holders.emplace_back(root(fn));
    return holders.back().get();
  }
  // A holder for an owner callback, which takes it.
  ScriptClosure owned(const char *fn) { return ScriptClosure(root(fn)); }
  std::vector<std::string> got()
  {
    std::vector<std::string> r;
    LorrowObject a = root("got");
    for (SQInteger i = 0; i < a.Len(); i++)
      r.push_back(a.GetValue(i).ToString());
    return r;
  }
  void drain()
  {
    while (scriptCbQueue().processOne())
    {}
  }
};
} // namespace script_cb_test

using script_cb_test::ScriptCb;
using script_cb_test::logCount;
