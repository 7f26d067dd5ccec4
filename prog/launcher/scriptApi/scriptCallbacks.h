#pragma once
// Script callbacks and the main-thread queue through which worker threads reach them.
//
// A closure holder is a LorrowObject allocated on its own that holds one script closure (or null); a
// ScriptClosure owns it, or the owner callback it was handed to. Holders are deleted on the main thread
// only: from another thread they are sent there.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixSync.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// The name the compiler gave the held script closure's function; empty for a holder of anything else.
std::string closureHolderName(const LorrowObject *holder);

// Owns one closure holder (or none); move-only. Destroyed or reset off the main thread, the holder is sent
// to the main thread to be deleted there; on the main thread it goes at once.
class ScriptClosure
{
public:
  ScriptClosure() = default;
  // A holder of a copy of OBJ. Main thread.
  explicit ScriptClosure(const LorrowObject &obj);
  ScriptClosure(ScriptClosure &&other) noexcept : holder(other.holder) { other.holder = nullptr; }
  ScriptClosure &operator=(ScriptClosure &&other) noexcept;
  ScriptClosure(const ScriptClosure &) = delete;
  ScriptClosure &operator=(const ScriptClosure &) = delete;
  ~ScriptClosure() { reset(); }

  LorrowObject *get() const { return holder; }
  explicit operator bool() const { return holder != nullptr; }
  // Any thread: lets the holder go (deferred to the main thread when called elsewhere).
  void reset();
  // Main thread: removes the queued callbacks that borrow the holder, then deletes it.
  void release();
  // Main thread: as release, then holds a copy of OBJ.
  void assign(const LorrowObject &obj);
  // Hands the holder to a new owner (an owner callback); this one is left empty.
  LorrowObject *take()
  {
    LorrowObject *h = holder;
    holder = nullptr;
    return h;
  }

private:
  LorrowObject *holder = nullptr;
};

class ScriptCbBase
{
public:
  ScriptCbBase(LorrowObject *closure, bool replace_duplicates) : replaceDuplicates(replace_duplicates), closure(closure) {}
  virtual ~ScriptCbBase() = default;
  ScriptCbBase(const ScriptCbBase &) = delete;
  ScriptCbBase &operator=(const ScriptCbBase &) = delete;

  // Calls the script function that CLOSURE holds with this callback's values. Main thread; a failed script
  // call raises LorrowError.
  virtual void call(LorrowObject &closure) = 0;
  LorrowObject *getFunction() const { return closure; }

  bool replaceDuplicates;

protected:
  LorrowObject *closure;
};

// Owns its holder: takes it from the creator's ScriptClosure, which is left empty.
class ScriptCbOwner : public ScriptCbBase
{
public:
  explicit ScriptCbOwner(ScriptClosure &holder) : ScriptCbBase(holder.take(), false) {}
  ~ScriptCbOwner() override;

protected:
  explicit ScriptCbOwner(LorrowObject *taken) : ScriptCbBase(taken, false) {}
};

// Borrows a holder that its owner keeps (a project's stored callbacks); the owner removes queued callees
// through ScriptClosure::release / assign before the holder goes.
class ScriptCbCallee : public ScriptCbBase
{
public:
  ScriptCbCallee(LorrowObject *holder, bool replace_duplicates) : ScriptCbBase(holder, replace_duplicates) {}
};

// Calls nothing: carries a holder released off the main thread to its deletion there.
class ScriptCbOwnerFree : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerFree(LorrowObject *taken) : ScriptCbOwner(taken) {}
  void call(LorrowObject &closure) override;
};

// The process-wide queue of callbacks for the main thread. post from any thread; the rest on the main thread.
class ScriptCbQueue
{
public:
  ScriptCbQueue() = default;
  ~ScriptCbQueue();
  ScriptCbQueue(const ScriptCbQueue &) = delete;
  ScriptCbQueue &operator=(const ScriptCbQueue &) = delete;

  // Takes CB. A callback with replaceDuplicates takes the place of the queued ones of its holder. Into an
  // inactive queue it is kept aside (never run) and deleted by the next main-thread operation or at exit.
  void post(std::unique_ptr<ScriptCbBase> cb);
  // Runs the oldest callback and deletes it; answers whether callbacks remain (false when empty).
  bool processOne();
  // Deletes, uncalled, the queued callbacks of HOLDER (matched by identity).
  void removeByOwner(const LorrowObject *holder);
  // Deletes every queued callback uncalled.
  void clear();
  void deactivate();
  void activate();
  bool isActive();
  size_t size();

private:
  // Deletes the callbacks posted while inactive. Main thread.
  void deleteDropped();

  IxMutex lock;
  bool active = true;
  std::deque<std::unique_ptr<ScriptCbBase>> queue;
  std::vector<std::unique_ptr<ScriptCbBase>> dropped;
};

ScriptCbQueue &scriptCbQueue();
void postScriptCb(std::unique_ptr<ScriptCbBase> cb);

// Calls CB with HOLDER; logs and goes on when the VM is down, the holder is of the wrong kind or the script
// call fails. Main thread.
void callScriptCb(ScriptCbBase &cb, LorrowObject *holder);
// callScriptCb with the callback's own holder; the caller then destroys CB.
void runScriptCb(ScriptCbBase &cb);
