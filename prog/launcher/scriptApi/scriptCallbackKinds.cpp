// The calls of each callback kind.
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include "gameLibs/lorrow/modules/bencodeTable.h"
#include "launcher/scriptApi/lorrowFunction.h"

// Binds the closure to the root table, which serves as its environment in all the calls below.
static LorrowFunction functionOf(LorrowObject &closure) { return LorrowFunction(LorrowVM::GetRootTable(), closure); }

void ScriptCbOwnerVoid::call(LorrowObject &closure) { functionOf(closure)(); }
void ScriptCbOwnerBool::call(LorrowObject &closure) { functionOf(closure).call(value); }
void ScriptCbOwnerInt::call(LorrowObject &closure) { functionOf(closure).callScriptClosureWithInt(value); }
void ScriptCbOwnerString::call(LorrowObject &closure) { functionOf(closure).call(text.c_str()); }
void ScriptCbOwnerStringUint::call(LorrowObject &closure) { functionOf(closure).call(text.c_str(), value); }

void BoolScriptCbOwnerVoid::call(LorrowObject &closure)
{
  // If the call throws, the assignment is not reached and *result keeps what the poster put there,
  // so the poster should initialise it.
  bool r = functionOf(closure).callBoolResult();
  if (result)
    *result = r;
}

BoolScriptCbOwnerVoidAsync::~BoolScriptCbOwnerVoidAsync()
{
  // Signalled on destruction and not in call, so the waiting thread also wakes when the callback
  // is dropped, removed from the queue or fails in the script.
  if (done)
    done->set();
}

void ScriptCbCalleeVoid::call(LorrowObject &closure) { functionOf(closure)(); }
void ScriptCbCalleeBool::call(LorrowObject &closure) { functionOf(closure).call(value); }
void ScriptCbCalleeInt::call(LorrowObject &closure) { functionOf(closure).callScriptClosureWithInt(value); }
void ScriptCbCalleeString::call(LorrowObject &closure) { functionOf(closure).call(text.c_str()); }

void ScriptCbOwnerBdecode::call(LorrowObject &closure)
{
  LorrowObject table = bencodeRootToTable(tree ? &tree->root : nullptr);
  // The table is complete by now, so the tree is freed before the script runs instead of being
  // held during the call.
  if (tree && tree->root.isDict())
    tree.reset();
  functionOf(closure).call(table);
}
