// Launcher version replies as the package master could send them, through a real exchange with a
// local server: the input is the reply's body. Every query completes once; a reply empty up to its
// first zero byte is a failed query, and a reply is "current" exactly when its version (up to that
// byte) is the running one, compared from either side. Run it without a network (unshare -n).
#include "ixvane/base/ixSys.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/scriptApi/launcherBuildSettings.h"
#include "launcher/scriptApi/launcherUpdate.h"
#include "launcher/scriptApi/launcherValues.h"
#include "launcher/scriptApi/scriptState.h"
#include "launcher/scriptApi/versionCompare.h"
#include "tools/webstub/webStub.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &reply)
{
  fprintf(stderr, "VERSION REPLY CHECK FAILED: %s: \"%s\"\n", what, reply.c_str());
  abort();
}

const char RUNNING[] = "1.2.3.45";

std::mutex replyLock;
std::string currentReply;

class CountedCall final : public IScriptCall
{
public:
  void complete(bool ok, int value) override
  {
    result = ok ? value : 2;
    calls++;
    done.set();
  }
  std::atomic<int> result{-1}, calls{0};
  IxEvent done;
};

webstub::Server &server()
{
  static webstub::Server *s = [] {
    auto *srv = new webstub::Server;
    srv->route("GET", "/launcher/version.php", webstub::Handler([](const webstub::Recorded &) {
      std::lock_guard<std::mutex> l(replyLock);
      return webstub::Reply::text(currentReply);
    }));
    if (!srv->start())
    {
      fprintf(stderr, "no local server\n");
      abort();
    }
    ixpmasterUrl = "http://127.0.0.1:" + std::to_string(srv->port());
    launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(srv->port());
    launcherId = "KH";
    launcherSettings.launcherVersion = RUNNING;
    return srv;
  }();
  return *s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  server();
  std::string reply((const char *)data, size);
  {
    std::lock_guard<std::mutex> l(replyLock);
    currentReply = reply;
  }
  CountedCall call;
  check_launcher_update(&call);
  if (!call.done.wait(30000))
    fail("the query never completed", reply);
  IxSys::sleepMs(1); // a second completion would come now
  if (call.calls != 1)
    fail("the query completed more than once", reply);
  std::string version = reply.substr(0, strnlen(reply.c_str(), reply.size()));
  if (version.empty() != (call.result == 2))
    fail("an empty reply did not fail the query, or a version did", reply);
  if (!version.empty())
  {
    bool same = compareStrVersion(RUNNING, version.c_str()) == 0;
    if (same != (compareStrVersion(version.c_str(), RUNNING) == 0))
      fail("the versions compare equal from one side only", reply);
    if ((call.result == 0) != same)
      fail("the running version was not current, or another one was", reply);
  }
  return 0;
}
