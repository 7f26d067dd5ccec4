#pragma once
// What a fuzz target of this folder checks beyond "no crash": a property that fails aborts with its
// sentence, so the fuzzer keeps the input that broke it.
#include <cstdio>
#include <cstdlib>

inline void fuzzCheck(bool ok, const char *heading, const char *what)
{
  if (ok)
    return;
  fprintf(stderr, "%s: %s\n", heading, what);
  abort();
}
