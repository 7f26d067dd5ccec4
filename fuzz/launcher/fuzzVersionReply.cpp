// Launcher version replies as the package master could send them, through the real query whose request
// the client library's local transport answers in process: the input is the reply's body. Every query
// completes once, before its start returns; a reply empty up to its first zero byte is a failed query,
// and a reply is "current" exactly when its version (up to that byte) is the running one, compared from
// either side.
#include "ixvane/http/ixHttp.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/scriptApi/launcherUpdate.h"
#include "launcher/base/launcherContext.h"
#include "launcher/base/versionCompare.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &reply)
{
  fprintf(stderr, "VERSION REPLY CHECK FAILED: %s: \"%s\"\n", what, reply.c_str());
  abort();
}

const char RUNNING[] = "1.2.3.45";
const char MASTER[] = "http://127.0.0.1:8741";

std::string currentReply;

class CountedCall final : public IScriptCall
{
public:
  void complete(bool ok, int value) override
  {
    result = ok ? value : 2;
    calls++;
  }
  int result = -1, calls = 0;
};

IxHttp::LocalReply answer(const IxHttp::HttpReq &req)
{
  IxHttp::LocalReply r;
  if (req.url.compare(0, strlen(MASTER), MASTER) != 0)
    r.transportCode = 7;
  else if (req.url.compare(strlen(MASTER), std::string::npos, "/launcher/version.php") != 0)
    r.status = 404;
  else
    r.body.assign(currentReply.begin(), currentReply.end());
  return r;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  static bool ready = [] {
    IxHttp::setLocalTransport(answer);
    launcher().values.ixpmasterUrl = MASTER;
    launcherBuildSettings().ixpmasterFailback = MASTER + 7;
    launcher().values.id = "KH";
    launcher().values.settings.launcherVersion = RUNNING;
    return true;
  }();
  (void)ready;
  std::string reply((const char *)data, size);
  currentReply = reply;
  CountedCall call;
  check_launcher_update(&call);
  if (call.calls != 1)
    fail("the query did not complete exactly once", reply);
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
