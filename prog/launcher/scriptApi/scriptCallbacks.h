#pragma once
// Script callbacks and the main-thread queue through which worker threads reach them.
//
// A closure holder is a LorrowObject allocated on its own that holds one script closure (or null); whoever
// holds the pointer owns it. Holders are deleted on the main thread only: from another thread they go
// through releaseClosureHolder.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixSync.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The MD5 digest of TEXT as 32 lower-case hexadecimal digits; 32 "0" for a missing or empty text.
std::string hash16ToHex(const char *text);

// One quantity of the download-progress table as (value, magnitude): GiB 3, MiB 2, KiB 1, bytes 0,
// truncated to one decimal.
struct ProgressSize
{
  float value;
  int magnitude;
};
ProgressSize progressSize(uint64_t bytes);

// A new holder with a copy of OBJ. Main thread.
LorrowObject *newClosureHolder(const LorrowObject &obj);
// The name the compiler gave the held script closure's function; empty for a holder of anything else.
std::string closureHolderName(const LorrowObject *holder);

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

// Owns its holder: takes it from the creator's pointer, which is left null.
class ScriptCbOwner : public ScriptCbBase
{
public:
  explicit ScriptCbOwner(LorrowObject **holder);
  ~ScriptCbOwner() override;
};

// Borrows a holder that its owner keeps (a project's stored callbacks); the owner removes queued callees
// through releaseScriptClosure / assignScriptClosure before the holder goes.
class ScriptCbCallee : public ScriptCbBase
{
public:
  ScriptCbCallee(LorrowObject *holder, bool replace_duplicates) : ScriptCbBase(holder, replace_duplicates) {}
};

// Calls nothing: carries a holder released off the main thread to its deletion there.
class ScriptCbOwnerFree : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerFree(LorrowObject **holder) : ScriptCbOwner(holder) {}
  void call(LorrowObject &closure) override;
};

class ScriptCbOwnerVoid : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerVoid(LorrowObject **holder) : ScriptCbOwner(holder) {}
  void call(LorrowObject &closure) override;
};

class ScriptCbOwnerBool : public ScriptCbOwner
{
public:
  ScriptCbOwnerBool(LorrowObject **holder, bool value) : ScriptCbOwner(holder), value(value) {}
  void call(LorrowObject &closure) override;
  bool value;
};

class ScriptCbOwnerInt : public ScriptCbOwner
{
public:
  ScriptCbOwnerInt(LorrowObject **holder, int32_t value) : ScriptCbOwner(holder), value(value) {}
  void call(LorrowObject &closure) override;
  int32_t value;
};

class ScriptCbOwnerString : public ScriptCbOwner
{
public:
  ScriptCbOwnerString(LorrowObject **holder, std::string text) : ScriptCbOwner(holder), text(std::move(text)) {}
  void call(LorrowObject &closure) override;
  std::string text;
};

class ScriptCbOwnerStringUint : public ScriptCbOwner
{
public:
  ScriptCbOwnerStringUint(LorrowObject **holder, std::string text, uint32_t value) :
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
  BoolScriptCbOwnerVoid(LorrowObject **holder, bool *result) : ScriptCbOwner(holder), result(result) {}
  void call(LorrowObject &closure) override;
  bool *result;
};

// As its base; its destruction sets DONE, so a waiting thread learns that the script has answered.
class BoolScriptCbOwnerVoidAsync : public BoolScriptCbOwnerVoid
{
public:
  BoolScriptCbOwnerVoidAsync(LorrowObject **holder, bool *result, IxEvent *done) :
    BoolScriptCbOwnerVoid(holder, result), done(done)
  {}
  ~BoolScriptCbOwnerVoidAsync() override;
  IxEvent *done;
};

using CdnConfigMap = std::map<std::string, std::string>;

// What a CDN table callback and its waiting worker share; outlives whichever of the two goes first, so
// the worker giving up and the callback's destruction can meet at any moment.
struct CdnTableShared
{
  IxMutex lock;
  CdnConfigMap *target = nullptr; // the worker's map; written only while not abandoned
  IxEvent done;                   // set when the callback is destroyed, unless abandoned
  bool abandoned = false;
};

// Shows the script a copy of the CDN configuration and writes the returned table back into the worker's
// map; its destruction wakes the worker.
class TableScriptCbOwnerCdnTable : public ScriptCbOwner
{
public:
  TableScriptCbOwnerCdnTable(LorrowObject **holder, const CdnConfigMap &config, std::shared_ptr<CdnTableShared> shared);
  ~TableScriptCbOwnerCdnTable() override;
  void call(LorrowObject &closure) override;
  // The worker stopped waiting: nothing is written back and the done event is left alone.
  void abandon();

  CdnConfigMap config;
  std::shared_ptr<CdnTableShared> shared;
};

// Worker side of the CDN review: posts the callback for CONFIG unless the script side stops, waits for
// the callback's destruction or the script shutdown, and answers whether the script's answer (if any) is
// in CONFIG. Gives up with "CDN config terminated due to application stop". Takes *HOLDER when it posts.
bool reviewCdnConfigWithScript(LorrowObject **holder, CdnConfigMap &config);

// Passes the bencode tree's root dictionary as a table (an empty one without a tree).
class ScriptCbOwnerBdecode : public ScriptCbOwner
{
public:
  ScriptCbOwnerBdecode(LorrowObject **holder, std::unique_ptr<IxBencode> tree) : ScriptCbOwner(holder), tree(std::move(tree)) {}
  void call(LorrowObject &closure) override;
  std::unique_ptr<IxBencode> tree;
};
// The table a bencode tree's root dictionary converts to; empty for none or another root. Main thread.
LorrowObject bencodeRootToTable(const IxParserVal *root);

class ScriptCbCalleeVoid : public ScriptCbCallee
{
public:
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

// The transfer figures the download-progress table is made of (from the project's transfer status).
struct DownloadTransferFigures
{
  uint64_t remaining = 0, total = 0, downloaded = 0;
  uint32_t peerSeeds = 0, httpSeeds = 0;
  uint64_t uploadSpeed = 0, peerDownloadSpeed = 0, httpDownloadSpeed = 0;
  int32_t eta = 0, active = 0;
};

struct DownloadProgressRecord
{
  ProgressSize total, downloaded, speed, uspeed, rest, p2p, http;
  int32_t p2pSeeds, httpSeeds, eta, active;

  explicit DownloadProgressRecord(const DownloadTransferFigures &f);
};

class ScriptCbCalleeNetwork : public ScriptCbCallee
{
public:
  ScriptCbCalleeNetwork(LorrowObject *holder, const DownloadTransferFigures &figures, bool replace_duplicates) :
    ScriptCbCallee(holder, replace_duplicates), record(figures)
  {}
  void call(LorrowObject &closure) override;
  DownloadProgressRecord record;
};
// The download-progress table of RECORD ("total", "total_m", ... "active"). Main thread.
LorrowObject downloadProgressTable(const DownloadProgressRecord &record);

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
  void post(ScriptCbBase *cb);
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
  std::deque<ScriptCbBase *> queue;
  std::vector<ScriptCbBase *> dropped;
};

ScriptCbQueue &scriptCbQueue();
void postScriptCb(ScriptCbBase *cb);

// Calls CB with HOLDER; logs and goes on when the VM is down, the holder is of the wrong kind or the script
// call fails. Main thread.
void callScriptCb(ScriptCbBase &cb, LorrowObject *holder);
// callScriptCb with the callback's own holder; the caller then destroys CB.
void runScriptCb(ScriptCbBase &cb);

// Any thread: deletes *HOLDER at once on the main thread, else sends it there; *HOLDER is null afterwards.
void releaseClosureHolder(LorrowObject **holder);
// Main thread: removes the queued callbacks of *HOLDER, then deletes it; *HOLDER is null afterwards.
void releaseScriptClosure(LorrowObject **holder);
// Main thread: removes the queued callbacks of *HOLDER and replaces it by a new holder of a copy of OBJ.
void assignScriptClosure(LorrowObject **holder, const LorrowObject &obj);
