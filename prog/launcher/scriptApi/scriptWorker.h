#pragma once
// Base of the worker thread of every asynchronous native: the native makes one on the main thread with a
// thread name and the script callback, hands it to startScriptWorker and returns; run() does the work and
// ends with postResult<SomeScriptCbOwner>(values...).
#include "launcher/scriptApi/scriptCallbacks.h"

#include "ixvane/base/ixThread.h"

#include <utility>

class ScriptWorker : public IxBetterThread
{
public:
  // Main thread. The worker's holder gets a copy of CALLBACK; a null CALLBACK gives no holder.
  ScriptWorker(const std::string &thread_name, const LorrowObject &callback);
  // Takes HOLDER (left empty): for a holder made elsewhere.
  ScriptWorker(const std::string &thread_name, ScriptClosure &holder);
  // Stops the thread, waits for it, then releases a holder the worker still has.
  ~ScriptWorker() override;

protected:
  // True once nothing may be posted: the script side is stopping, or this worker was told to stop.
  bool mustNotPost();

  // Posts CB (built from the holder, which it takes, and ARGS) unless mustNotPost(); without a holder logs
  // "Trying to call NULL script callback!". Answers whether it posted; when not, ARGS stay the caller's
  // (pass owned results as unique_ptr rvalues).
  template <class CB, class... A>
  bool postResult(A &&...args)
  {
    if (mustNotPost())
      return false;
    if (!closure)
    {
      logNullCallback();
      return false;
    }
    postScriptCb(std::make_unique<CB>(closure, std::forward<A>(args)...));
    return true;
  }

  ScriptClosure closure;

private:
  static void logNullCallback();
};

// Hands WORKER to the script threads, which deletes finished members, keeps it and starts it. Main thread.
void startScriptWorker(ScriptWorker *worker);
