#pragma once
// The action framework of the session: the base, the HTTP action, the one-time fail-back,
// the login base, and the two calling forms. `completion` is the hand-over point: after a
// request thread has set it, nothing of the action is touched by that thread again.
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/http/ixHttp.h"
#include "ixvane/session/ixSession.h"
#include <string>

class IxParserVal;

// Arguments of the public calls: a text is given when it is neither null nor empty.
inline bool given(const char *s) { return s && *s; }
inline std::string orEmpty(const char *s) { return s ? std::string(s) : std::string(); }

// Per-kind constants: event id, login needed, fail-back row.
struct IxActionKindInfo
{
  enum Failback : uint8_t
  {
    NONE,
    ACCOUNT, // once against failbackIp while failbackEnabled
    MASTER,  // once against masterFailbackIp while masterFailbackEnabled
    FETCH,   // left to the package master fetch
    OFF,     // a fail-back action that never fails back
  };
  int32_t eventId;
  bool needsLogin;
  Failback failback;
};
extern const IxActionKindInfo ixActionKinds[IxSession::ACTION_KINDS];

class IxSession::AsyncAction
{
public:
  AsyncAction(IxSession *session, int32_t kind, IIxvane2Cb *callback);
  virtual ~AsyncAction();
  virtual void cancel() = 0;

  // First step of every send: completion reset, started set, under sessionLock.
  void begin();
  // Stores the outcome and notifies the callback. `drop` releases a result object that
  // nobody received; a second finish is ignored.
  void finish(IxStatus code, void *result, void (*drop)(void *) = nullptr);
  // Under sessionLock: started and no request in flight. A never started action counts as
  // finished for release.
  bool isFinished() { return started && completion.isSet(); }
  bool isRunning() { return started && !completion.isSet(); }
  // The waiting caller takes the result: it is no longer the action's to release.
  void *takeResult();

  template <class T>
  static void dropAs(void *p)
  {
    static_cast<T *>(p)->release();
  }

  IxSession *session;
  int32_t kind;
  int32_t eventId;
  IxEvent completion;
  bool started = false; // written and read under sessionLock
  void *result = nullptr;
  IIxvane2Cb *callback;
  IxStatus code = IXS_ERROR;
  std::string errorText; // of the transfer failure that decides the outcome, if one does

  // The starting thread (until its send has returned) or a waiting caller owns it, so no
  // reap deletes it; set and read under sessionLock.
  bool held = true;
  bool done = false; // finish ran
  void (*dropResult)(void *) = nullptr;
};

class IxSession::AsyncHttpAction : public IxSession::AsyncAction, public IHttpCallback
{
public:
  using AsyncAction::AsyncAction;
  ~AsyncHttpAction() override = default;
  void cancel() override;

  bool onStart(const std::string &) override { return true; }
  void onData(const std::string &url, const IxBytes &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onErrorText(const std::string &url, int32_t code, const std::string &text) override;
  void onProgress(const std::string &, int32_t) override {}
  void onFinish(const std::string &url) override;
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }

  // expectRequest() before a request is made, setRequest() with it (or null) after: the
  // request may run to its end before its factory returns, so the launching thread counts
  // as live until it has recorded it. With no request, completion is set when nothing runs.
  void expectRequest();
  bool setRequest(IxHttp::Handle h);
  bool sendForm(const std::string &url, const IxStringMap &fields);
  bool sendMultipart(const std::string &url, const IxFormParts &parts);
  bool sendFormHeaders(const std::string &url, const IxStringMap &fields, const IxStringMap &headers);
  bool sendBody(const std::string &url, const IxBytes &body);

  IxHttp::HttpReqAsync *request = nullptr;
  IxMutex requestLock;

protected:
  // Requests made and not yet ended (guarded by requestLock): a superseded request's end
  // must not set completion while the fail-back request still runs.
  int liveRequests = 0;
  // Ends a request; true when it was the last one.
  bool endRequest();
};

class IxSession::FailbackAction : public IxSession::AsyncHttpAction
{
public:
  FailbackAction(IxSession *session, int32_t kind, IIxvane2Cb *callback);
  void onData(const std::string &url, const IxBytes &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onFinish(const std::string &url) override;

  // The first request as a form POST or a GET with query fields and the two time-outs.
  bool sendFirst(const std::string &url);

  bool failbackActive = false;
  bool failbackAllowed = false;
  const std::string *failbackAddress = nullptr; // a field of the session, read under sessionLock
  std::string path;
  IxStringMap fields;
  IxFormParts parts;
  bool usePost = true;
  int32_t connectTimeout = 0;
  int32_t requestTimeout = 0;
};

class IxSession::CommonLoginAction : public IxSession::FailbackAction
{
public:
  CommonLoginAction(IxSession *session, int32_t kind, IIxvane2Cb *callback);
  void onData(const std::string &url, const IxBytes &body) override;
  virtual IxStatus parseReply(const IxBytes &body);
  virtual IxStatus mapFailure(const IxParserVal &reply, IxStatus status);
  virtual void readExtras(const IxParserVal &reply);

  bool checkPsnRestricted = false;
};

class IxSession::CommonVersionAction
{
public:
  // The version of a local package file: "ixp" / "version" as text, empty when unreadable.
  static std::string readLocalIxpVersion(const std::string &path);
  // A status word ends with its code and differs false; else 0 and whether the texts differ.
  static IxStatus compareWithLocal(const IxBytes &reply, const std::string &localIxpPath, bool &differs);
};

template <class A>
IxStatus IxSession::startAction(int kind, IxAsyncRequest *req, A *&out)
{
  reapFinishedActions();
  IxMutexLock l(sessionLock);
  if (actions[kind])
    return IXS_BUSY;
  if (ixActionKinds[kind].needsLogin && !(flags & FLAG_LOGGED_IN))
    return IXS_NOTLOGGEDIN;
  A *a = new A(this, kind, req ? req->callback : nullptr);
  actions[kind] = a;
  out = a;
  return IXS_OK;
}

template <class A, class Send>
IxStatus IxSession::startAndSend(int kind, IxAsyncRequest *req, Send &send, A *&a)
{
  IxStatus s = startAction(kind, req, a);
  if (s != IXS_OK)
    return s;
  if (!send(a))
  {
    {
      IxMutexLock l(sessionLock);
      actions[kind] = nullptr;
    }
    delete a;
    a = nullptr;
    return IXS_ERROR;
  }
  return IXS_OK;
}

// Waiting form: send(A *) -> bool; the result (if any) goes to *result on code 0.
template <class A, class Send>
IxStatus IxSession::runWaiting(int kind, Send send, void **result)
{
  A *a = nullptr;
  IxStatus s = startAndSend(kind, nullptr, send, a);
  if (s != IXS_OK)
    return s;
  a->completion.wait(-1);
  {
    IxMutexLock l(sessionLock);
    actions[kind] = nullptr;
  }
  IxStatus code = a->code;
  if (result)
    *result = a->takeResult();
  delete a; // releases a result nobody took
  return code;
}

template <class A, class Send>
IxStatus IxSession::runAsync(int kind, IxAsyncRequest *req, Send send)
{
  A *a = nullptr;
  IxStatus s = startAndSend(kind, req, send, a);
  if (s != IXS_OK)
    return s;
  // The send has returned: from here a reap may release the action once it is finished.
  IxMutexLock l(sessionLock);
  req->action = static_cast<AsyncAction *>(a);
  a->held = false;
  return IXS_OK;
}
