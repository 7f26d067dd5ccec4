// A shared state without a VM, for tests of the object layer.
#pragma once

#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"

#include <gtest/gtest.h>

// Builds a shared state by hand in its own allocation context, so strings and tables can be
// created without a VM.
struct SQStateTest : public ::testing::Test
{
  SQAllocContext *ctx = nullptr;
  SQSharedState *ss = nullptr;

  void SetUp() override
  {
    sq_vm_createallocctx(&ctx);
    ss = new (sq_vm_malloc(ctx, sizeof(SQSharedState))) SQSharedState(ctx);
    ss->init();
  }
  void TearDown() override
  {
    // Placement new needs an explicit destructor call, and the context goes last because the
    // state's memory came from it.
    ss->~SQSharedState();
    sq_vm_free(ctx, ss, sizeof(SQSharedState));
    sq_vm_destroyallocctx(&ctx);
  }
  SQObjectRef str(const char *s) { return SQObjectRef(SQString::create(ss, s, -1)); }
  SQObjectRef newTable(SQInteger n = 0) { return SQObjectRef(SQTable::create(ss, n)); }
  // Counts collectable objects by walking the collector's list.
  SQInteger chainLength() const
  {
    SQInteger n = 0;
    for (SQCollectable *c = ss->_gc_chain; c; c = c->_next)
      n++;
    return n;
  }
};
