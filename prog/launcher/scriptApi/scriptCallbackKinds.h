/*
 * Carries results to script functions: an object stores what its function is to receive, may wait
 * in ScriptCbQueue, and hands the values over in call when callScriptCb runs it. The owner kinds
 * delete their closure when destroyed. The callee kinds take a plain holder pointer and a flag
 * that lets a newer callback replace queued ones with the same holder. Strings are held by value
 * because the posting code may be long gone when the call is made.
 */
#pragma once
// The kinds of script callbacks: what each passes to its script function.
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixSync.h"
#include "launcher/scriptApi/scriptCallbacks.h"

#include <cstdint>
#include <memory>
#include <string>

class ScriptCbOwnerVoid : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerVoid(ScriptClosure &holder) : ScriptCbOwner(holder) {}
  void call(LorrowObject &closure) override;
};

class ScriptCbOwnerBool : public ScriptCbOwner
{
public:
  ScriptCbOwnerBool(ScriptClosure &holder, bool value) : ScriptCbOwner(holder), value(value) {}
  void call(LorrowObject &closure) override;
  bool value;
};

class ScriptCbOwnerInt : public ScriptCbOwner
{
public:
  ScriptCbOwnerInt(ScriptClosure &holder, int32_t value) : ScriptCbOwner(holder), value(value) {}
  void call(LorrowObject &closure) override;
  int32_t value;
};

class ScriptCbOwnerString : public ScriptCbOwner
{
public:
  ScriptCbOwnerString(ScriptClosure &holder, std::string text) : ScriptCbOwner(holder), text(std::move(text)) {}
  void call(LorrowObject &closure) override;
  std::string text;
};

class ScriptCbOwnerStringUint : public ScriptCbOwner
{
public:
  ScriptCbOwnerStringUint(ScriptClosure &holder, std::string text, uint32_t value) :
    ScriptCbOwner(holder), text(std::move(text)), value(value)
  {}
  void call(LorrowObject &closure) override;
  std::string text;
  uint32_t value;
};

// Calls without arguments and stores the truth of the result through RESULT.
class BoolScriptCbOwnerVoid : public ScriptCbOwner
{
public:
  BoolScriptCbOwnerVoid(ScriptClosure &holder, bool *result) : ScriptCbOwner(holder), result(result) {}
  void call(LorrowObject &closure) override;
  // Borrowed and written during call, so it must stay valid until the callback has run or been
  // destroyed. Null discards the result.
  bool *result;
};

// As its base; its destruction sets DONE, so a waiting thread learns that the script has answered.
class BoolScriptCbOwnerVoidAsync : public BoolScriptCbOwnerVoid
{
public:
  BoolScriptCbOwnerVoidAsync(ScriptClosure &holder, bool *result, IxEvent *done) :
    BoolScriptCbOwnerVoid(holder, result), done(done)
  {}
  ~BoolScriptCbOwnerVoidAsync() override;
  // Borrowed like result, and it must outlive this object. It is set before the base destructor
  // deletes the closure, so a woken thread must not assume that the closure is gone.
  IxEvent *done;
};

// Passes the bencode tree's root dictionary as a table (an empty one without a tree).
class ScriptCbOwnerBdecode : public ScriptCbOwner
{
public:
  ScriptCbOwnerBdecode(ScriptClosure &holder, std::unique_ptr<IxBencode> tree) : ScriptCbOwner(holder), tree(std::move(tree)) {}
  void call(LorrowObject &closure) override;
  // Owned here, so a tree that is never delivered is freed together with the callback.
  std::unique_ptr<IxBencode> tree;
};

class ScriptCbCalleeVoid : public ScriptCbCallee
{
public:
  // With replace_duplicates false each post adds an entry. With true, a post takes the place of
  // those still waiting for the same holder.
  ScriptCbCalleeVoid(LorrowObject *holder, bool replace_duplicates) : ScriptCbCallee(holder, replace_duplicates) {}
  void call(LorrowObject &closure) override;
};

class ScriptCbCalleeBool : public ScriptCbCallee
{
public:
  ScriptCbCalleeBool(LorrowObject *holder, bool value, bool replace_duplicates) :
    ScriptCbCallee(holder, replace_duplicates), value(value)
  {}
  void call(LorrowObject &closure) override;
  bool value;
};

class ScriptCbCalleeInt : public ScriptCbCallee
{
public:
  ScriptCbCalleeInt(LorrowObject *holder, int32_t value, bool replace_duplicates) :
    ScriptCbCallee(holder, replace_duplicates), value(value)
  {}
  void call(LorrowObject &closure) override;
  // Only the newest number survives among replaced duplicates: if 10 and then 20 are posted with
  // the flag before the queue runs, the script sees just 20.
  int32_t value;
};

class ScriptCbCalleeString : public ScriptCbCallee
{
public:
  ScriptCbCalleeString(LorrowObject *holder, std::string text, bool replace_duplicates) :
    ScriptCbCallee(holder, replace_duplicates), text(std::move(text))
  {}
  void call(LorrowObject &closure) override;
  std::string text;
};
