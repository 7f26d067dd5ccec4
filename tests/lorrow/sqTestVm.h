// A VM opened through the interface, for tests of the sq_ functions.
#pragma once

#include "lorrow/lorrow.h"
#include "tests/testUtil/scriptVmText.h"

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
  std::string lastError() { return script_vm_text::lastError(v); }
  void setError(const char *s) { sq_throwerror(v, s); }
  void pushStr(const char *s) { sq_pushstring(v, s, -1); }
};
