#pragma once
// A call of one script function with the root table (or another environment) as `this`: the typed calls
// through which the host calls root-table functions and every script callback. Main thread only.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <stdint.h>

class LorrowFunction
{
public:
  // ENV is passed as `this`, FN is the function to call.
  LorrowFunction(const LorrowObject &env, const LorrowObject &fn) : env(env), fn(fn) {}

  // Each call raises LorrowError "LorrowFunction<> call failed" when the call fails and no host error
  // callback is installed; with one installed a failed call answers false, a null object or nothing.
  void operator()();
  bool callBoolResult();
  void call(bool b);
  void callScriptClosureWithInt(int32_t n);
  // A null TEXT is passed as null.
  void call(const char *text);
  void call(const char *text, uint32_t n);
  void call(const LorrowObject &o);
  LorrowObject callObjectResult(const LorrowObject &o);

private:
  LorrowObject env, fn;
};
