// Version and package actions (package master service, local package files) and the
// operations of the item face that start them. The session writes no file.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/http/ixpmaster.h"
#include "ixvane/session/ixSessionActions.h"
#include "ixvane/session/ixSessionResults.h"
#include "ixvane/session/ixSessionStatus.h"

#include <cstring>

// Attempts of a package file fetch through the master service.
static constexpr int32_t IXP_FETCH_ATTEMPTS = 5;

// Shared by the two actions that ask for a bare version text; the package actions take their whole
// address from the session instead.
static const char VERSION_PATH[] = "/ixitem/get_version.php";

// The result of a check whose versions differ: only ever compared with null.
static char differsMarker;

// Returns the text found under "ixp", then "version" in the package's dictionary. Each failure on
// the way gives an empty string, and the callers read that differently: GetIxpVersionAction
// reports IXS_NOTFOUND, compareWithLocal sees a version unlike the remote one, and
// CheckNewerIxpAction sends it on as an empty "ver".
std::string IxSession::CommonVersionAction::readLocalIxpVersion(const std::string &path)
{
  IxBytes data;
  std::string why;
  // Filled in for readDictFile's sake and not consulted: whatever the cause of a failed read, the
  // result here is the same empty string, and only the reason text reaches the log.
  bool unreadable = false;
  // Junk in place of the package is judged by its first bytes and size, not read whole.
  if (!IxBencode::readDictFile(path, IxBencode::PACKAGE_MAX_BYTES, data, why, unreadable))
  {
    IxLog::printf("Couldn't read the version of %s: %s", path.c_str(), why.c_str());
    return std::string();
  }
  IxBencode b;
  if (!b.parse(data))
    return std::string();
  return b.root.get("ixp").get("version").asString();
}

// Judges a version reply in a fixed order: status word, then empty body, then comparison with the
// package on disk. Only a reply that passes the first two steps reaches the comparison, so differs
// can be true only together with IXS_OK.
IxStatus IxSession::CommonVersionAction::compareWithLocal(const IxBytes &reply, const std::string &localIxpPath, bool &differs)
{
  // Set before the first return, because CheckVersionAction::onData looks at the flag whatever the
  // code is.
  differs = false;
  // A status word ends the check with its code, also "DONE" whose code is 0: that reply
  // carries no version, so it must not read as one that differs.
  IxStatus word = IxSessionStatus::parsePlainStatusWord(reply);
  if (word != IxSessionStatus::NO_WORD)
    return word;
  std::string remote;
  // The returned status is dropped on purpose: a reply made of a status word has already left
  // above, so only the text matters here.
  IxSessionStatus::parsePlainReply(reply, remote);
  // An empty reply is no version: read as one, every check would report an update.
  if (reply.empty())
    return IXS_ERROR;
  // Tests inequality, not order: remote "1.1.9" against local "1.2.0" also gives true. A local
  // package that can't be read yields an empty string and so differs from any non-empty remote
  // text.
  differs = remote != readLocalIxpVersion(localIxpPath);
  return IXS_OK;
}

// Asks the service for a project's version and hands it over as a string object.
// CheckVersionAction sends to the same path but keeps the text to itself and reports only whether
// it differs.
class IxSession::GetVersionAction final : public IxSession::FailbackAction, public IxSession::CommonVersionAction
{
public:
  using FailbackAction::FailbackAction;

  // The timeouts arrive as arguments because getVersion and getVersionAsync have already copied
  // them under sessionLock; nothing here has to take that lock for them.
  bool send(const std::string &project, const std::string &tag, uint32_t connect, uint32_t total)
  {
    begin();
    path = VERSION_PATH;
    fields["proj"] = project;
    // An empty tag leaves the field out of the request altogether, whereas CheckVersionAction
    // sends the field even when it is empty.
    if (!tag.empty())
      fields["tag"] = tag;
    connectTimeout = int32_t(connect);
    requestTimeout = int32_t(total);
    usePost = false;
    return sendFirst(session->field(&IxSession::versionUrl));
  }

  void onData(const std::string &, const IxBytes &body) override
  {
    failbackActive = false;
    std::string version;
    IxStatus s = IxSessionStatus::parsePlainReply(body, version);
    if (body.empty())
      s = IXS_ERROR; // an empty reply is no version
    // Covers both a code found in the reply and the empty body mapped to IXS_ERROR above; no
    // result object is created on this path, so there is none to release.
    if (s != IXS_OK)
    {
      finish(s, nullptr);
      return;
    }
    // Held as the interface pointer before it becomes void*, because getVersion casts the void*
    // back to IIxvane2String*. Passing an IxSessionString* instead would make that cast rely on
    // both pointers having the same address.
    IIxvane2String *r = new IxSessionString(version);
    finish(IXS_OK, r, dropAs<IIxvane2String>);
  }
};

// Reports through two channels: the code says whether the check worked, the result whether the
// versions differ. Code 0 with a null result therefore means that the two texts are equal.
class IxSession::CheckVersionAction final : public IxSession::FailbackAction, public IxSession::CommonVersionAction
{
public:
  using FailbackAction::FailbackAction;

  bool send(const std::string &localPath, const std::string &project, const std::string &tag)
  {
    begin();
    path = VERSION_PATH;
    // Kept in the action because the comparison happens in onData, after send has returned. The
    // package is read at that moment, so one replaced while the request was running is compared in
    // its new state.
    localIxpPath = localPath;
    fields["proj"] = project;
    fields["tag"] = tag;
    usePost = false;
    return sendFirst(session->field(&IxSession::versionUrl));
  }

  void onData(const std::string &, const IxBytes &body) override
  {
    failbackActive = false;
    bool differs = false;
    IxStatus s = compareWithLocal(body, localIxpPath, differs);
    // No drop function goes with the marker: it has static storage and must never be released or
    // deleted like the result objects of the other actions.
    finish(s, differs ? &differsMarker : nullptr);
  }

  std::string localIxpPath;
};

// Runs one package fetch through an IxpmasterGetFile and turns the reply into a binary result. A
// derived send() calls begin(), then fetch(), and falls back to refuse() if nothing started; after
// a successful start, onData settles the result and onFinish the completion. The fetcher pointer
// is shared between threads and is touched only under requestLock.
class IxSession::IxpmasterAction : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;

  void cancel() override
  {
    // Held across stop() as well: onFinish needs the same lock to forget the fetcher, which
    // destroys itself afterwards, so the object can't vanish in the middle of this call. With
    // neither pointer set, cancelling does nothing.
    IxMutexLock l(requestLock);
    if (fetcher)
      fetcher->stop();
    else if (request)
      IxHttp::cancel(request);
  }

  bool fetch(const std::string &url, const IxStringMap &query)
  {
    std::string failbackHost;
    {
      // Copies the switch and the address together, and lets go before requestLock is taken, so
      // the two locks are never nested here. With failback off, the host stays empty.
      IxMutexLock l(session->sessionLock);
      if (session->masterFailbackEnabled)
        failbackHost = session->masterFailbackIp;
    }
    IxpmasterGetFile *f;
    {
      IxMutexLock l(requestLock);
      if (fetcher || fetched)
        return false; // an action fetches once
      // Published under the lock so that cancel() can reach the fetcher from the moment it exists.
      // The local copy serves the calls below, which run without the lock.
      f = fetcher = new IxpmasterGetFile(IXP_FETCH_ATTEMPTS, failbackHost);
      // a package larger than any, or junk, is turned down as it comes, not held whole
      f->takeOnlyPackages(IxBencode::PACKAGE_MAX_BYTES);
      // Stays set even if the start fails below, so the same action can't be started a second
      // time.
      fetched = true;
    }
    // The fetch may run to its end, and this action be reaped, before get() returns: touch
    // nothing of the action after a successful start.
    if (f->get(url, query, this))
      return true;
    {
      IxMutexLock l(requestLock);
      // Cleared under the lock before the delete; in the other order, cancel() could call stop()
      // on a destroyed object. Deleting is this method's job only when get() did not start.
      fetcher = nullptr;
    }
    delete f;
    return false;
  }

  // Sorts the reply as compareWithLocal does: status word, empty body, then content. A "DONE" word
  // finishes with code 0 and a null result, so a receiver of a package must be ready for success
  // without an object.
  void onData(const std::string &, const IxBytes &body) override
  {
    IxStatus s = IxSessionStatus::parsePlainStatusWord(body);
    if (s != IxSessionStatus::NO_WORD)
      finish(s, nullptr);
    else if (body.empty())
      finish(IXS_ERROR, nullptr);
    else
    {
      IIxvane2Binary *r = new IxBinary(body.data(), body.size());
      finish(IXS_OK, r, dropAs<IIxvane2Binary>);
    }
  }

  // The fetch ends here once; it destroys itself right after, so it is forgotten first.
  void onFinish(const std::string &) override
  {
    {
      IxMutexLock l(requestLock);
      fetcher = nullptr;
      request = nullptr;
    }
    // Comes last and outside the lock, since the action may be reaped once completion is set;
    // locking or touching a member after it could hit freed memory.
    completion.set();
  }

  // Fails without a request: completion set, false.
  bool refuse()
  {
    // Stands in for the onFinish that will not come, so that whoever waits on completion is not
    // left waiting.
    completion.set();
    return false;
  }

  // Non-null from its creation until onFinish or a failed start. After a successful get() the
  // fetcher ends its own life, so this pointer does not own it.
  IxpmasterGetFile *fetcher = nullptr;
  // Separate from fetcher because that pointer returns to null when the fetch ends, and a null
  // pointer alone would permit a second fetch.
  bool fetched = false;
};

class IxSession::GetIxpAction final : public IxSession::IxpmasterAction
{
public:
  using IxpmasterAction::IxpmasterAction;

  bool send(const std::string &project, const std::string &tag)
  {
    begin();
    IxStringMap query{{"proj", project}, {"tag", tag}, {"consist", "1"}};
    // refuse() runs only when fetch() returned false, and its own false then becomes the result of
    // send().
    return fetch(session->field(&IxSession::ixpUrl), query) || refuse();
  }
};

// Sends the local version along as "ver" and leaves the judgement to the service; unlike in
// CheckVersionAction, nothing is compared here. The reply goes through the inherited onData.
class IxSession::CheckNewerIxpAction final : public IxSession::IxpmasterAction
{
public:
  using IxpmasterAction::IxpmasterAction;

  bool send(const std::string &localPath, const std::string &project, const std::string &tag)
  {
    begin();
    std::string local;
    // A missing package is an ordinary case here: "ver" is then sent empty. Testing first also
    // keeps readLocalIxpVersion from logging a read failure for it.
    if (IxFs::exists(localPath))
      local = CommonVersionAction::readLocalIxpVersion(localPath);
    IxStringMap query{{"proj", project}, {"tag", tag}, {"ver", local}};
    return fetch(session->field(&IxSession::ixpVersionUrl), query) || refuse();
  }
};

class IxSession::GetIxpVersionAction final : public IxSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  // Nothing to stop: send() has finished its work by the time it returns.
  void cancel() override {}

  // Runs whole on the caller's thread.
  bool send(const std::string &localPath)
  {
    begin();
    std::string version = CommonVersionAction::readLocalIxpVersion(localPath);
    // One code covers a package that can't be read, one that can't be parsed and one without a
    // version entry.
    if (version.empty())
      finish(IXS_NOTFOUND, nullptr);
    else
    {
      IIxvane2Binary *r = new IxBinary(version.data(), version.size());
      finish(IXS_OK, r, dropAs<IIxvane2Binary>);
    }
    // Set by hand after finish(), because no transport takes part that would call onFinish.
    completion.set();
    // True even after IXS_NOTFOUND: it says that the action ran, while the outcome went through
    // finish().
    return true;
  }
};

// Operations of the item face

namespace
{
// Each number names one operation, and its waiting and asynchronous forms pass the same one to
// runWaiting and runAsync.
enum
{
  KIND_CHECK_VERSION = 3,
  KIND_GET_IXP = 4,
  KIND_IXP_VERSION = 5,
  KIND_GET_VERSION = 22,
  KIND_CHECK_NEWER_IXP = 28,
};

// A project name becomes a file name: it must not lead out of the folder.
bool isFileName(const char *project)
{
  // Both separators are refused on every platform, so "a/b" and "a\b" fail everywhere. The dot
  // names are compared whole: ".." fails, while "..a" passes as a plain name. The argument must
  // not be null.
  return !strchr(project, '/') && !strchr(project, '\\') && strcmp(project, ".") != 0 && strcmp(project, "..") != 0;
}
} // namespace

// 0 with the package file's path, 2 for a bad argument, 7 when it must exist and does not.
IxStatus IxSession::versionLocalPath(const char *folder, const char *project, std::string &out, bool mustExist)
{
  // isFileName comes last because strchr and strcmp need a real text, which the given() tests have
  // to settle first.
  if (!given(folder) || !given(project) || !isFileName(project))
    return IXS_WRONG;
  IxPath p(folder);
  p /= project;
  IxPath::setExtension(p, "ixp");
  // Written before the existence test, so the caller has the path even when IXS_NOTFOUND is
  // returned. Folder "games" and project "demo" lead to demo.ixp inside games.
  out = p.str();
  if (mustExist && !IxFs::exists(p))
    return IXS_NOTFOUND;
  return IXS_OK;
}

// Common body of the four checkVersion forms. A non-null req selects the asynchronous run; newer
// may be null only in that case, which the public forms ensure before calling.
IxStatus IxSession::runCheckVersion(const char *folder, const char *project, const std::string &tag, IxAsyncRequest *req,
  bool *newer)
{
  std::string path;
  IxStatus s = versionLocalPath(folder, project, path, true);
  if (s != IXS_OK)
    return s;
  std::string proj = project;
  // Captures the locals by reference, so it must not be kept and called after this function has
  // returned.
  auto send = [&](CheckVersionAction *a) { return a->send(path, proj, tag); };
  if (req)
    return runAsync<CheckVersionAction>(KIND_CHECK_VERSION, req, send);
  void *r = nullptr;
  s = runWaiting<CheckVersionAction>(KIND_CHECK_VERSION, send, &r);
  // The pointer is the static marker or null, so it is turned into a bool and not released. On any
  // other code the caller's variable keeps its value.
  if (s == IXS_OK)
    *newer = r != nullptr;
  return s;
}

IxStatus IxSession::checkVersionAsync(const char *folder, const char *project, IxAsyncRequest *req)
{
  if (!req)
    return IXS_WRONG;
  return runCheckVersion(folder, project, std::string(), req, nullptr);
}

IxStatus IxSession::checkVersion(const char *folder, const char *project, bool *newer)
{
  if (!newer)
    return IXS_WRONG;
  return runCheckVersion(folder, project, std::string(), nullptr, newer);
}

// A tagged form insists on a tag; callers without one use the overload above, which passes an
// empty string.
IxStatus IxSession::checkVersionAsync(const char *folder, const char *project, const char *tag, IxAsyncRequest *req)
{
  if (!req || !given(tag))
    return IXS_WRONG;
  return runCheckVersion(folder, project, tag, req, nullptr);
}

IxStatus IxSession::checkVersion(const char *folder, const char *project, const char *tag, bool *newer)
{
  if (!newer || !given(tag))
    return IXS_WRONG;
  return runCheckVersion(folder, project, tag, nullptr, newer);
}

IxStatus IxSession::getLocalIxpVersionAsync(const char *folder, const char *project, IxAsyncRequest *req)
{
  if (!req)
    return IXS_WRONG;
  std::string path;
  // A missing file is answered right here by the return value, without starting an action; a file
  // that exists but yields no version gets the same code from the action.
  IxStatus s = versionLocalPath(folder, project, path, true);
  if (s != IXS_OK)
    return s;
  return runAsync<GetIxpVersionAction>(KIND_IXP_VERSION, req, [&](GetIxpVersionAction *a) { return a->send(path); });
}

IxStatus IxSession::getLocalIxpVersion(const char *folder, const char *project, IIxvane2Binary **out)
{
  if (!out)
    return IXS_WRONG;
  std::string path;
  IxStatus s = versionLocalPath(folder, project, path, true);
  if (s != IXS_OK)
    return s;
  void *r = nullptr;
  s = runWaiting<GetIxpVersionAction>(
    KIND_IXP_VERSION, [&](GetIxpVersionAction *a) { return a->send(path); }, &r);
  // Casts back to exactly the interface type that send() stored; the reference then belongs to the
  // caller.
  if (s == IXS_OK)
    *out = static_cast<IIxvane2Binary *>(r);
  return s;
}

IxStatus IxSession::getIxpAsync(const char *project, IxAsyncRequest *req)
{
  if (!given(project) || !req)
    return IXS_WRONG;
  std::string proj = project;
  return runAsync<GetIxpAction>(KIND_GET_IXP, req, [&](GetIxpAction *a) { return a->send(proj, std::string()); });
}

IxStatus IxSession::getIxp(const char *project, IIxvane2Binary **out)
{
  if (!given(project) || !out)
    return IXS_WRONG;
  std::string proj = project;
  void *r = nullptr;
  IxStatus s = runWaiting<GetIxpAction>(
    KIND_GET_IXP, [&](GetIxpAction *a) { return a->send(proj, std::string()); }, &r);
  // The pointer may be null although the code is 0, when the service answered with a status word
  // of code 0 instead of a package.
  if (s == IXS_OK)
    *out = static_cast<IIxvane2Binary *>(r);
  return s;
}

IxStatus IxSession::getIxpAsync(const char *project, const char *tag, IxAsyncRequest *req)
{
  if (!given(project) || !given(tag) || !req)
    return IXS_WRONG;
  std::string proj = project, t = tag;
  return runAsync<GetIxpAction>(KIND_GET_IXP, req, [&](GetIxpAction *a) { return a->send(proj, t); });
}

IxStatus IxSession::getIxp(const char *project, const char *tag, IIxvane2Binary **out)
{
  if (!given(project) || !given(tag) || !out)
    return IXS_WRONG;
  std::string proj = project, t = tag;
  void *r = nullptr;
  IxStatus s = runWaiting<GetIxpAction>(
    KIND_GET_IXP, [&](GetIxpAction *a) { return a->send(proj, t); }, &r);
  if (s == IXS_OK)
    *out = static_cast<IIxvane2Binary *>(r);
  return s;
}

IxStatus IxSession::checkNewerIxpAsync(const char *folder, const char *project, const char *tag, IxAsyncRequest *req)
{
  std::string path;
  // The package need not exist, but folder and project are still checked. This has to precede the
  // copy of project below, since building a std::string from null is undefined.
  IxStatus s = versionLocalPath(folder, project, path, false);
  if (s != IXS_OK)
    return s;
  std::string proj = project, t = orEmpty(tag);
  auto send = [&](CheckNewerIxpAction *a) { return a->send(path, proj, t); };
  if (!req)
    return runWaiting<CheckNewerIxpAction>(KIND_CHECK_NEWER_IXP, send, nullptr); // the result is released unread
  return runAsync<CheckNewerIxpAction>(KIND_CHECK_NEWER_IXP, req, send);
}

IxStatus IxSession::checkNewerIxp(const char *folder, const char *project, const char *tag, IIxvane2Binary **out)
{
  // Null is refused here, whereas the asynchronous form accepts a null request and drops the
  // result.
  if (!out)
    return IXS_WRONG;
  std::string path;
  IxStatus s = versionLocalPath(folder, project, path, false);
  if (s != IXS_OK)
    return s;
  std::string proj = project, t = orEmpty(tag);
  void *r = nullptr;
  s = runWaiting<CheckNewerIxpAction>(
    KIND_CHECK_NEWER_IXP, [&](CheckNewerIxpAction *a) { return a->send(path, proj, t); }, &r);
  if (s == IXS_OK)
    *out = static_cast<IIxvane2Binary *>(r);
  return s;
}

IxStatus IxSession::getVersionAsync(const char *project, const char *tag, IxAsyncRequest *req)
{
  if (!given(project) || !req)
    return IXS_WRONG;
  std::string proj = project, t = orEmpty(tag);
  uint32_t connect, total;
  {
    // Both timeouts are read under one lock so that they belong to the same setting; the lock is
    // released before the action starts.
    IxMutexLock l(sessionLock);
    connect = versionConnectTimeout;
    total = versionRequestTimeout;
  }
  return runAsync<GetVersionAction>(KIND_GET_VERSION, req, [&](GetVersionAction *a) { return a->send(proj, t, connect, total); });
}

IxStatus IxSession::getVersion(const char *project, const char *tag, IIxvane2String **out)
{
  if (!given(project) || !out)
    return IXS_WRONG;
  std::string proj = project, t = orEmpty(tag);
  uint32_t connect, total;
  {
    IxMutexLock l(sessionLock);
    connect = versionConnectTimeout;
    total = versionRequestTimeout;
  }
  void *r = nullptr;
  IxStatus s = runWaiting<GetVersionAction>(
    KIND_GET_VERSION, [&](GetVersionAction *a) { return a->send(proj, t, connect, total); }, &r);
  if (s == IXS_OK)
    *out = static_cast<IIxvane2String *>(r);
  return s;
}

// Wraps the object form: copies the text by its length, then releases the object, so the caller
// has nothing to free. The string stays as it was unless the code is 0.
IxStatus IxSession::getVersion(const char *project, const char *tag, std::string &out)
{
  IIxvane2String *v = nullptr;
  IxStatus s = getVersion(project, tag, &v);
  if (s == IXS_OK && v)
  {
    out.assign(v->getText(), v->getLength());
    v->release();
  }
  return s;
}
