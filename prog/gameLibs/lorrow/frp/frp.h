// Observable values of one script VM: the per-VM graph that propagates changes
// in dependency order and calls subscribers through a bounded queue, the
// observables behind "Watched" and "Computed", and the "frp" module. Main thread only.
#pragma once

#include "engine2/coreUtil/dynString.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"

#include <stdint.h>
#include <string>
#include <unordered_set>
#include <vector>

class SqModules;

namespace sqfrp
{
class BaseObservable;
class IStateWatcher;

struct SubscriberCall
{
  Lorbind::FunctionRef func;
  Lorbind::Object value;
};

class ObservablesGraph
{
public:
  // Limits of one propagation: pending calls at once, calls of one outermost propagation.
  static constexpr int MAX_SUBSCRIBERS_QUEUE = 200;
  static constexpr int MAX_SUBSCRIBER_CALLS = 2000;

  SQVM *vm;
  std::unordered_set<BaseObservable *> allObservables;
  bool allObservablesChanged = false;
  std::vector<BaseObservable *> notifyQueue; // sorted by address, no duplicates
  std::vector<SubscriberCall> subscriberCallsQueue;
  std::vector<SubscriberCall> curSubscriberCalls;
  int32_t generation = 0;
  bool checkNestedObservables = false;
  bool forceImmutable = false;
  int32_t subscriberCallsCount = 0;
  int32_t triggerNestDepth = 0;
  bool vmClosing = false; // set by the VM-closing hook: no more calls into the VM's registry

  explicit ObservablesGraph(SQVM *vm);
  ~ObservablesGraph();
  ObservablesGraph(const ObservablesGraph &) = delete;
  ObservablesGraph &operator=(const ObservablesGraph &) = delete;

  static ObservablesGraph *getFromVm(SQVM *vm);

  void addObservable(BaseObservable *o);
  void removeObservable(BaseObservable *o);
  void addToNotifyQueue(BaseObservable *o);
  void onEnterTrigger();
  void onExitTrigger();
  bool triggerRoot(BaseObservable *root, DynString &error);
  void queueSubscribers(BaseObservable *o, std::vector<SubscriberCall> &queue);
  bool callSubscribers(BaseObservable *root, DynString &error);
  void dumpSubscribersQueue(const std::vector<SubscriberCall> &queue);
  void shutdown(bool exiting);
  SQRESULT dumpUnreachable();
  void checkLeaks();
  // For hosts: observables made from now on belong to a new generation (checkLeaks).
  void nextGeneration() { generation++; }
};

class IStateWatcher
{
public:
  virtual void collectTriggerList(std::vector<IStateWatcher *> &list) = 0;
  virtual bool onSourceChanged() = 0;
  virtual void onSourceReleased(BaseObservable *src) = 0;
  virtual bool onTriggerBegin() = 0;
  virtual bool onTriggerEnd() = 0;

protected:
  ~IStateWatcher() = default;
};

class BaseObservable
{
public:
  std::vector<IStateWatcher *> watchers;
  int32_t generation = -1;
  ObservablesGraph *graph = nullptr;
  std::vector<Lorbind::FunctionRef> scriptSubscribers;
  bool inTrigger = false;

  explicit BaseObservable(ObservablesGraph *g);
  virtual ~BaseObservable();
  BaseObservable(const BaseObservable &) = delete;
  BaseObservable &operator=(const BaseObservable &) = delete;

  virtual Lorbind::Object getValue() = 0;
  virtual void onGraphShutdown(bool exiting, std::vector<Lorbind::Object> &cleared_objects);
  virtual void fillInfo(Lorbind::Table &table) = 0;
  virtual void describe(DynString &text) { text.clear(); }
  virtual Lorbind::Object getExtraDebugInfo();
  virtual Lorbind::Object getScriptInstance();

  void addWatcher(IStateWatcher *w);
  void removeWatcher(IStateWatcher *w);
  SQVM *getVM() const { return graph ? graph->vm : nullptr; }
};

struct InitInfo
{
  std::string name, sourceFile;
  int64_t line = -1;
};

class ScriptValueObservable : public BaseObservable
{
public:
  bool checkNestedObservable = true;
  Lorbind::Object value;
  InitInfo initInfo;
  int32_t timeChangeReq = 0;
  int32_t timeChanged = 0;
  std::vector<Lorbind::Object> mutatorWhitelist;

  ScriptValueObservable(SQVM *vm, const Lorbind::Object &v);
  // A clone: the value, subscribers, whitelist and stamps; an empty watcher list.
  ScriptValueObservable(const ScriptValueObservable &src);
  ~ScriptValueObservable() override;

  Lorbind::Object getValue() override;
  void onGraphShutdown(bool exiting, std::vector<Lorbind::Object> &cleared_objects) override;
  void fillInfo(Lorbind::Table &table) override;
  void describe(DynString &text) override;
  Lorbind::Object getExtraDebugInfo() override;
  Lorbind::Object getScriptInstance() override;

  bool setNativeValue(const Lorbind::Object &v, DynString &error);
  void reportNestedOnChange(const tagSQObject &v);

  // Natives of the script class.
  static SQInteger sqSetValue(SQVM *v, SQInteger value_idx);
  static SQInteger sqUpdate(SQVM *v);
  static SQInteger sqCall(SQVM *v);
  static SQInteger sqMutate(SQVM *v);
  static SQInteger sqNewSlot(SQVM *v);
  static SQInteger sqDelSlot(SQVM *v);
  static SQInteger sqTrigger(SQVM *v);
  static SQInteger sqToString(SQVM *v);
  SQInteger mutateByCallback(SQVM *v, SQInteger closure_idx);
  SQInteger checkMutationAccess(SQVM *v);
  SQInteger finishChange(SQVM *v);

  const Lorbind::Object &getValueRef() const { return value; }
  int32_t getTimeChangeReq() const { return timeChangeReq; }
  int32_t getTimeChanged() const { return timeChanged; }
  void trace() {}
  void whiteListMutatorClosure(Lorbind::Object closure) { mutatorWhitelist.push_back(std::move(closure)); }

protected:
  void freezeValue();
};

struct SourceRef
{
  DynString name;
  BaseObservable *observable;
};

class ComputedValue final : public ScriptValueObservable, public IStateWatcher
{
public:
  Lorbind::FunctionRef func;
  std::vector<SourceRef> sources;
  bool needRecompute = false;
  bool isShuttingDown = false;
  bool usePrevValue = false;

  ComputedValue(const Lorbind::FunctionRef &f, const Lorbind::Object &initial, bool use_prev_value);
  // A clone follows the same sources as a watcher of its own.
  ComputedValue(const ComputedValue &src);
  ~ComputedValue() override;

  void onGraphShutdown(bool exiting, std::vector<Lorbind::Object> &cleared_objects) override;
  Lorbind::Object getScriptInstance() override;
  void describe(DynString &text) override { ScriptValueObservable::describe(text); }

  void collectTriggerList(std::vector<IStateWatcher *> &list) override;
  bool onTriggerBegin() override;
  bool onTriggerEnd() override;
  bool onSourceChanged() override;
  void onSourceReleased(BaseObservable *src) override;

  static SQInteger sqGetSources(SQVM *v);
  static SQInteger sqToString(SQVM *v);

private:
  void collectSources();
};

// Nested-observable check of a value about to be stored in an observable.
bool check_nested_observable(const Lorbind::Object &value, DynString &message, DynString &path);
bool scan_nested_observable(const Lorbind::Object &value, const char *kind, DynString &message, std::vector<std::string> &path);

// Registers the module "frp" in the manager's VM.
void bind_frp(SqModules *module_mgr);

// Marker constants of the module (compared by address).
SQUserPointer frp_initial_marker();
SQUserPointer frp_dont_check_nested_marker();
} // namespace sqfrp
