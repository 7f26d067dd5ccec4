// The base of every asynchronous native's worker thread. A worker posts nothing once the script
// shutdown or its own stop has begun.
#include "launcher/scriptApi/scriptWorker.h"

#include "launcher/base/launcherContext.h"

#include "engine2/base/debugLog.h"

ScriptWorker::ScriptWorker(const std::string &thread_name, const LorrowObject &callback) : IxBetterThread(thread_name)
{
  if (!callback.IsNull())
    closure = ScriptClosure(callback);
}

ScriptWorker::ScriptWorker(const std::string &thread_name, ScriptClosure &holder) :
  IxBetterThread(thread_name), closure(std::move(holder))
{}

ScriptWorker::~ScriptWorker()
{
  stopAndJoin();
  closure.reset();
}

bool ScriptWorker::mustNotPost() { return launcher().script.shutdownEvent.isSet() || stopEvent.isSet(); }

void ScriptWorker::logNullCallback() { debug("Trying to call NULL script callback!"); }

void startScriptWorker(ScriptWorker *worker) { launcher().script.threads.add(worker); }
