// A VM opened through the interface, for tests of the sq_ functions.
#pragma once

#include "lorrow/lorrow.h"

#include <gtest/gtest.h>
#include <string>

struct SQApiTest : public ::testing::Test
{
  SQVM *v = nullptr;

  void SetUp() override
  {
    v = sq_open(1024);
    ASSERT_NE(v, nullptr);
  }
  void TearDown() override
  {
    if (v)
      sq_close(v);
    v = nullptr;
  }
  std::string lastError()
  {
    sq_getlasterror(v);
    const SQChar *s = nullptr;
    std::string r = SQ_SUCCEEDED(sq_getstring(v, -1, &s)) ? s : "<not a string>";
    sq_poptop(v);
    return r;
  }
  void setError(const char *s) { sq_throwerror(v, s); }
  void pushStr(const char *s) { sq_pushstring(v, s, -1); }
};
