// Game version checks through the account session; results reach scripts through the callback queue.
#include "launcher/content/gameVersion.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/base/ixTimer.h"
#include "ixvane/session/ixvane2Interfaces.h"
#include "launcher/base/caBundle.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/scriptApi/lorrowFunction.h"
#include "launcher/base/nativeTextBuffer.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptWorker.h"
#include "launcher/base/versionCompare.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <atomic>
#include <string>

namespace
{
const uint32_t OPTION_VERSION_URL = 9, OPTION_IXP_URL = 10;
const int VERSION_CHECK_POLL_MS = 100;
const int BUSY_RETRY_MS = 50;

IIxvane2ItemProc *itemProc() { return launcher().process.session ? launcher().process.session->getItemProc() : nullptr; }

bool given(const char *s) { return s && *s; }

// Completes its call once the session reports: ok when the request worked, value whether a newer version
// (or no local version) was found.
class UpdateCheckCb final : public IIxvane2Cb
{
public:
  UpdateCheckCb(IScriptCall *done, const char *project) : done(done), project(project) {}
  void onResult(int32_t, IxActionHandle, IxStatus code, void *result) override
  {
    // A check that the shutdown stopped has failed nothing: the log says it was stopped, no alarm.
    if (code != IXS_OK && launcher().script.shutdownEvent.isSet())
      debug("Version check of project %s stopped by the shutdown", project.c_str());
    else if (code != IXS_OK)
      debug("Couldn't check version of project %s, status %d", project.c_str(), int(code));
    IScriptCall *call = done;
    bool newer = result != nullptr;
    delete this;
    call->complete(code == IXS_OK, newer);
  }

private:
  ~UpdateCheckCb() = default;
  IScriptCall *done;
  std::string project;
};

// Passes null: the check failed (old scripts read it as "no update").
class ScriptCbOwnerNull final : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerNull(ScriptClosure &holder) : ScriptCbOwner(holder) {}
  void call(LorrowObject &closure) override { LorrowFunction(LorrowVM::GetRootTable(), closure).call(LorrowObject()); }
};

class GameVersionCall final : public IScriptCall
{
public:
  explicit GameVersionCall(const LorrowObject &callback) : holder(callback) {}
  void complete(bool ok, int value) override
  {
    if (!launcher().script.shutdownEvent.isSet())
    {
      if (ok)
        postScriptCb(std::make_unique<ScriptCbOwnerBool>(holder, value != 0));
      else
        postScriptCb(std::make_unique<ScriptCbOwnerNull>(holder));
    }
    holder.reset();
    delete this;
  }

private:
  ~GameVersionCall() = default;
  ScriptClosure holder;
};

// Starts a version check with CB; while the session runs a request of that kind (a version check, a
// package fetch) it answers busy, and WAIT asks again until it takes the check or the launcher stops.
IxStatus askVersion(const char *folder, const char *project, const char *tag, IIxvane2Cb *cb, bool wait, IxEvent *stop = nullptr)
{
  IxAsyncRequest req;
  req.callback = cb;
  for (;;)
  {
    IIxvane2ItemProc *proc = itemProc();
    if (!proc)
      return IXS_ERROR;
    IxStatus s = given(tag) ? proc->checkVersionAsync(folder, project, tag, &req)
                            : proc->checkVersionAsync(folder, project, &req);
    if (s != IXS_BUSY || !wait || launcher().script.shutdownEvent.isSet() || (stop && stop->isSet()))
      return s;
    IxSys::sleepMs(BUSY_RETRY_MS);
  }
}

// A check the session could not take at once waits for it on a thread of its own: failed, it would read
// as "no update" on the page until the next check.
class BusyVersionCheck final : public ScriptWorker
{
public:
  BusyVersionCheck(const char *folder, const char *project, const char *tag, IIxvane2Cb *cb) :
    ScriptWorker("Version check", LorrowObject()), folder(folder), project(project), tag(tag ? tag : ""), cb(cb)
  {}
  ~BusyVersionCheck() override { stopAndJoin(); }

  void run() override
  {
    IxStatus s = askVersion(folder.c_str(), project.c_str(), tag.c_str(), cb, true, &stopEvent);
    if (s != IXS_OK)
      cb->onResult(0, nullptr, s, nullptr); // not started: the callback was never handed over
  }

private:
  std::string folder, project, tag;
  IIxvane2Cb *cb;
};

std::atomic<bool> periodicVersionChecker{false}; // set on the main thread, cleared by the checker

class VersionChecker final : public ScriptWorker
{
public:
  VersionChecker(const char *folder, const char *project, const char *tag, int periodSeconds) :
    ScriptWorker("Periodic version check", LorrowObject()), folder(folder), project(project), tag(tag ? tag : "")
  {
    timer.start(periodSeconds * 1000);
  }
  ~VersionChecker() override { stopAndJoin(); }

  void run() override
  {
    if (!checkUntilUpdate())
      periodicVersionChecker = false; // stopped: a later call may start the checker again
  }

private:
  // True when an update was found (the checker's work is done for good), false when stopped.
  bool checkUntilUpdate()
  {
    if (stopEvent.isSet())
      return false;
    for (;;)
    {
      if (launcher().script.shutdownEvent.isSet())
        return false;
      if (timer.checkFired())
      {
        if (launcher().script.shutdownEvent.isSet())
          return false;
        // Only a found update ends the checker: 2 (the check failed) keeps it checking.
        if (check_game_update(folder.c_str(), project.c_str(), tag.c_str(), nullptr) == 1)
        {
          launcher().values.needRestartLauncher = true;
          return true;
        }
      }
      IxSys::sleepMs(VERSION_CHECK_POLL_MS);
      if (stopEvent.isSet())
        return false;
    }
  }

  IxTimer timer;
  std::string folder, project, tag;
};

class CompareRoutine final : public ScriptWorker, public IIxvane2Cb
{
public:
  CompareRoutine(const LorrowObject &callback, const char *project, const char *tag1, const char *tag2) :
    ScriptWorker("Game versions compare", callback), project(project), tag1(tag1), tag2(tag2)
  {}
  ~CompareRoutine() override { stopAndJoin(); }

  void onResult(int32_t, IxActionHandle, IxStatus code, void *result) override
  {
    auto *text = static_cast<IIxvane2String *>(result);
    if (code == IXS_OK && text)
    {
      (firstRequest ? version1 : version2) = text->getText() ? text->getText() : "";
      text->release();
    }
    replied.set();
  }

  void run() override
  {
    if (launcher().script.shutdownEvent.isSet())
      return;
    int result = 0;
    if (request(tag1))
      replied.wait(-1);
    if (launcher().script.shutdownEvent.isSet())
      return;
    if (version1.empty())
      debug("Couldn't get version for project %s tag %s", project.c_str(), tag1.c_str());
    else
    {
      debug("Project %s tag %s version %s", project.c_str(), tag1.c_str(), version1.c_str());
      firstRequest = false;
      replied.reset();
      if (request(tag2))
        replied.wait(-1);
      if (launcher().script.shutdownEvent.isSet())
        return;
      if (version2.empty())
        debug("Couldn't get version for project %s tag %s", project.c_str(), tag2.c_str());
      else
      {
        debug("Project %s tag %s version %s", project.c_str(), tag2.c_str(), version2.c_str());
        result = compareStrVersion(version1.c_str(), version2.c_str());
      }
    }
    postResult<ScriptCbOwnerInt>(int32_t(result));
  }

private:
  // Starts one version request, waiting while the session runs one of that kind; false when not started.
  bool request(const std::string &tag)
  {
    IIxvane2ItemProc *proc = itemProc();
    if (!proc)
      return false;
    IxAsyncRequest req;
    req.callback = this;
    IxStatus s;
    while ((s = proc->getVersionAsync(project.c_str(), tag.c_str(), &req)) == IXS_BUSY)
    {
      if (launcher().script.shutdownEvent.isSet())
        return false;
      IxSys::sleepMs(BUSY_RETRY_MS);
    }
    return s == IXS_OK;
  }

  std::string project, tag1, tag2, version1, version2;
  bool firstRequest = true;
  IxEvent replied;
};

// "https://HOST[:PORT]" with nothing else: no user part, path, query or fragment.
bool parseMasterUrl(const std::string &url, std::string &host)
{
  static const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    return false;
  std::string rest = url.substr(scheme.size());
  size_t colon = rest.find(':');
  host = rest.substr(0, colon);
  if (host.empty())
    return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  if (colon == std::string::npos)
    return true;
  std::string port = rest.substr(colon + 1);
  if (port.empty() || port.size() > 5)
    return false;
  for (char c : port)
    if (c < '0' || c > '9')
      return false;
  int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}
} // namespace

int check_game_update(const char *folder, const char *project, const char *tag, IScriptCall *completion)
{
  if (!given(folder) || !given(project))
    return 0;
  IxPath path(folder);
  path /= project;
  IxPath::setExtension(path, ".ixp");
  if (!IxFs::exists(path.str()))
  {
    debug("%s not found", path.c_str());
    if (completion)
      completion->complete(true, 1);
    return 1;
  }
  SyncScriptCall sync;
  IScriptCall *done = completion ? completion : &sync;
  auto *cb = new UpdateCheckCb(done, project);
  // A caller that waits for the answer may wait for the session too; one that must not, gets a thread.
  IxStatus s = askVersion(folder, project, tag, cb, completion == nullptr);
  if (s == IXS_BUSY && completion && !launcher().script.shutdownEvent.isSet())
  {
    startScriptWorker(new BusyVersionCheck(folder, project, tag, cb));
    return 0;
  }
  if (s != IXS_OK)
  {
    // Not started: the callback was never handed over.
    cb->onResult(0, nullptr, s, nullptr);
  }
  if (completion)
    return 0;
  sync.done.wait(-1);
  return sync.result;
}

void checkGameVersion(const char *folder, const char *project, const char *tag, const LorrowObject &callback, int period)
{
  if (!given(folder) || !given(project) || callback.IsNull())
    return;
  if (period > 0 && !periodicVersionChecker)
  {
    periodicVersionChecker = true;
    startScriptWorker(new VersionChecker(folder, project, tag, period));
  }
  check_game_update(folder, project, tag, new GameVersionCall(callback));
}

void compareGameVersions(const char *project, const char *tag1, const char *tag2, const LorrowObject &callback)
{
  if (!given(project) || callback.IsNull())
    return;
  std::string a = tag1 ? tag1 : "", b = tag2 ? tag2 : "";
  if (a == b)
  {
    debug("Tags are equal for project %s, nothing to compare", project);
    ScriptClosure holder(callback);
    postScriptCb(std::make_unique<ScriptCbOwnerInt>(holder, 0));
    return;
  }
  startScriptWorker(new CompareRoutine(callback, project, a.c_str(), b.c_str()));
}

const char *getLocalGameVersion(const char *folder, const char *project)
{
  if (!given(folder) || !given(project))
    return "";
  IIxvane2ItemProc *proc = itemProc();
  IIxvane2Binary *bin = nullptr;
  if (!proc || proc->getLocalIxpVersion(folder, project, &bin) != IXS_OK || !bin)
    return "";
  std::string text;
  if (bin->getData() && bin->getSize() > 0 && bin->getData()[0] != 0)
    text.assign((const char *)bin->getData(), bin->getSize());
  bin->release();
  return setNativeText(text.data(), text.size());
}

void overrideIxpmaster(const char *server)
{
  std::string url = server ? server : "";
  if (!url.empty())
  {
    std::string host;
    if (!parseMasterUrl(url, host) || !isAllowedIxpmasterHost(host))
    {
      debug("Couldn't override package master with %s: not an https URL of an allowed host", url.c_str());
      return;
    }
    registerCaBundleForUrl(url.c_str());
  }
  launcher().values.ixpmasterUrl = url;
  if (IIxvane2Session *session = launcher().process.session)
  {
    session->setOptionString(OPTION_VERSION_URL, (url + "/ixitem/get_version.php").c_str());
    session->setOptionString(OPTION_IXP_URL, (url + "/ixitem/get_ixp.php").c_str());
  }
}
