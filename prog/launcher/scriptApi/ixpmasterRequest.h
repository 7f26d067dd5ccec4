#pragma once
// The launcher's own package master requests: a GET repeated once at the fail-back address, and the
// completion through which a worker hands a result to a script callback or to a waiting caller.
// The fail-back keeps the URL: only the connection goes to the fail-back address, so the TLS name check,
// SNI and the Host header stay the URL's host and verification is never switched off.
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/http/ixHttp.h"

#include <string>
#include <vector>

// Completes one pending call, at most once, on any thread. No virtual destructor: a heap
// implementation deletes itself at the end of complete().
class IScriptCall
{
public:
  virtual void complete(bool ok, int value) = 0;

protected:
  ~IScriptCall() = default;
};

// Lives on the waiting caller's stack: result is the value when ok, 2 when not; written before done is set.
class SyncScriptCall : public IScriptCall
{
public:
  void complete(bool ok, int value) override
  {
    result = ok ? value : 2;
    done.set();
  }
  int result = 0;
  IxEvent done;
};

// The package master's fail-back address, "HOST" or "HOST:PORT" (build setting SK_IXPMASTER_FAILBACK).
std::string ixpmasterFailbackAddress();

// Whether HOST may serve as package master (build setting SK_IXPMASTER_HOSTS; compared without case).
bool isAllowedIxpmasterHost(const std::string &host);

// One GET to the package master and at most one fail-back. Made on the heap by the sender, which starts it
// with start(); the object deletes itself after the finish of the last request it sent. Every operation runs
// on the thread of the request that reports; the fail-back is started from the first request's finish, so the
// first request is done with the object before the second can release it.
class IxpmasterFailbackCb : public IHttpCallback
{
public:
  IxpmasterFailbackCb(const std::string &url, const IxStringMap &fields);
  virtual ~IxpmasterFailbackCb() = default;

  // Sends the first request; false when none could be made (the object is deleted then).
  static bool start(IxpmasterFailbackCb *cb);

  bool onStart(const std::string &url) override;
  void onData(const std::string &url, const IxBytes &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onFinish(const std::string &url) override;
  void onProgress(const std::string &url, int32_t percent) override;
  bool onHeaders(const std::string &url, const IxStringMap &headers) override;

  // The request failed for good (a cancelled first request, or any error of the fail-back).
  virtual void onFailure(const std::string &url, int code) = 0;
  virtual bool isValidReply(const IxBytes &body) = 0;
  virtual void onReply(const IxBytes &body) = 0;

protected:
  bool inFailback = false;
  std::string url;
  IxStringMap fields;

private:
  bool failbackWanted = false; // set by the data or error step, acted on at the finish
};
