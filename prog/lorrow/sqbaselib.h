// Shared helpers of the base library and the default delegates.
#pragma once
#include "lorrow/sqobject.h"

// Base natives into the table at the top of the stack (stack unchanged).
SQInteger sq_registerbaselib(SQVM *v);
// Base natives into the root table, plus the immutability flag constant.
SQInteger sq_registerbaselibroot(SQVM *v);

// Native helpers (stack position 1 is `this`).
SQRESULT sqbFrozenError(SQVM *v);
bool sqbIsFrozenThis(SQVM *v);
// Number argument as an integer (floats truncated, bools 0/1); false when not a number or bool.
bool sqbGetIndexArg(SQVM *v, SQInteger idx, SQInteger &out);
// Values an iteration native hands its callback, `this` included.
SQInteger sqbCallbackParamCount(const tagSQObject &cb, SQInteger defcount);
// Calls the callback at cbidx with `this` (position 1) and the first count-1 of vals; result on top.
SQRESULT sqbCallIter(SQVM *v, SQInteger cbidx, SQInteger count, const tagSQObject *vals, SQInteger nvals);
// Pushes the information table of a script or native closure; pushes null for other values.
void sqbPushFunctionInfo(SQVM *v, const tagSQObject &f);
// Pushes onto dst the table of call level `level` of src; false (nothing pushed) past the deepest level.
bool sqbPushStackLevelInfo(SQVM *src, SQInteger level, SQVM *dst);
// The `_call` metamethod of a table/userdata delegate as function info (null when there is none).
SQInteger sqbDelegateFuncInfos(SQVM *v);

// Natives shared by several delegates.
SQInteger sqbWeakRef(SQVM *v);
SQInteger sqbToString(SQVM *v);
SQInteger sqbEach(SQVM *v);
SQInteger sqbFindIndex(SQVM *v);
SQInteger sqbFindValue(SQVM *v);
SQInteger sqbRawGet(SQVM *v);
SQInteger sqbRawSet(SQVM *v);
SQInteger sqbRawIn(SQVM *v);
SQInteger sqbUpdate(SQVM *v);
SQInteger sqbMerge(SQVM *v);
SQInteger sqbFuncCall(SQVM *v);
SQInteger sqbFuncPCall(SQVM *v);
SQInteger sqbFuncACall(SQVM *v);
SQInteger sqbFuncPACall(SQVM *v);
SQInteger sqbGetMetaMethod(SQVM *v);

// String workers shared with the string library: operate on the string at stack position idx.
SQInteger stringStripAt(SQVM *v, SQInteger idx);
SQInteger stringLStripAt(SQVM *v, SQInteger idx);
SQInteger stringRStripAt(SQVM *v, SQInteger idx);
SQInteger stringSplitByCharsAt(SQVM *v, SQInteger idx);
SQInteger stringEscapeAt(SQVM *v, SQInteger idx);
SQInteger stringStartsWithAt(SQVM *v, SQInteger idx);
SQInteger stringEndsWithAt(SQVM *v, SQInteger idx);
