// The cycle collector: mark from the roots, then release what stayed unreached. Releases wait until the
// walk is over, so no object leaves the chain while it is walked.
#include "lorrow/sqstate.h"
#include "lorrow/sqtable.h"

void SQSharedState::runMark(SQVM *, SQCollectable **tchain)
{
  SQGCMarker m(_alloc, tchain);
  m.runObject(_root_vm);
  _refs_table.mark(m);
  m.runObject(_registry);
  m.runObject(_consts);
  m.runObject(_metamethodsmap);
  m.runObject(_table_default_delegate);
  m.runObject(_array_default_delegate);
  m.runObject(_string_default_delegate);
  m.runObject(_number_default_delegate);
  m.runObject(_generator_default_delegate);
  m.runObject(_thread_default_delegate);
  m.runObject(_closure_default_delegate);
  m.runObject(_class_default_delegate);
  m.runObject(_instance_default_delegate);
  m.runObject(_weakref_default_delegate);
  m.runObject(_userdata_default_delegate);
}

SQInteger SQSharedState::sweepUnreachable()
{
  SQInteger n = 0;
  SQCollectable *t = _gc_chain;
  while (t)
  {
    // a count of 0 means the object is already queued for release
    bool queued = (t->_uiRef & ~SQ_GC_MARK_BIT) == 0;
    if (!queued)
      t->_uiRef++;
    t->finalize();
    SQCollectable *nx = t->_next;
    if (!queued && --t->_uiRef == 0)
      sqReleaseObject(t);
    t = nx;
    n++;
  }
  return n;
}

static SQCollectable *chainTail(SQCollectable *c)
{
  while (c && c->_next)
    c = c->_next;
  return c;
}

SQInteger SQSharedState::collectGarbage(SQVM *vm)
{
  SQInteger n = 0;
  SQCollectable *tchain = nullptr;
  runMark(vm, &tchain);

  // Everything still in the shared chain is unreachable. Releases wait until the walk is over, so every
  // unreachable object is visited (and counted) once and none leaves the chain under the walk.
  {
    SQReleaseScope scope;
    n = sweepUnreachable();
  }

  for (SQCollectable *c = tchain; c; c = c->_next)
    SQCollectable::unMark(c);
  // Anything that survived the sweep stays chained, in front of the reachable objects.
  if (_gc_chain)
  {
    SQCollectable *last = chainTail(_gc_chain);
    last->_next = tchain;
    if (tchain)
      tchain->_prev = last;
  }
  else
    _gc_chain = tchain;
  // Memory the allocator kept for reuse goes back with the garbage.
  sq_vm_trimallocctx(_alloc);
  return n;
}

SQInteger SQSharedState::resurrectUnreachable(SQVM *vm, SQObjectRef &result)
{
  SQInteger n = 0;
  SQCollectable *tchain = nullptr;
  runMark(vm, &tchain);

  SQCollectable *resurrected = _gc_chain;
  _gc_chain = tchain;
  result.Null();
  if (resurrected)
  {
    SQArray *ret = SQArray::create(this, 0);
    result = SQObjectRef(ret);
    SQCollectable *rlast = nullptr;
    for (SQCollectable *t = resurrected; t; t = t->_next)
    {
      rlast = t;
      SQObjectType type = t->getType();
      if (type != OT_FUNCPROTO && type != OT_OUTER)
        ret->append(sqMakeObj(type, t));
      n++;
    }
    rlast->_next = _gc_chain;
    if (_gc_chain)
      _gc_chain->_prev = rlast;
    resurrected->_prev = nullptr;
    _gc_chain = resurrected;
  }
  for (SQCollectable *c = _gc_chain; c; c = c->_next)
    SQCollectable::unMark(c);
  return n;
}
