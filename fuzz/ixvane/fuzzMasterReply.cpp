// Package master replies ("MD5\nURL") as a server could send them, through a real exchange with a
// local server: the first reply of the master is the input, a file URL on that server is served
// with fixed bytes. Beyond "no crash": every fetch ends with exactly one outcome (data or an error)
// and one finish, and data comes only when the file matched the reply's MD5. Run it without a
// network (unshare -n): a reply may name any host.
#include "ixvane/base/ixSys.h"
#include "ixvane/http/ixHttp.h"
#include "ixvane/http/ixpmaster.h"
#include "tools/webstub/webStub.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <strings.h>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &reply)
{
  fprintf(stderr, "MASTER REPLY CHECK FAILED: %s: \"%s\"\n", what, reply.c_str());
  abort();
}

const char FILE_BYTES[] = "the package bytes";
const char FILE_MD5[] = "e14d887eb65168fc2a3a694fcfb71de0";

struct Outcome : IHttpCallback
{
  std::atomic<int> data{0}, errors{0}, finishes{0};
  std::string body;
  IxEvent done;
  bool onStart(const std::string &) override { return true; }
  void onData(const std::string &, const IxBytes &b) override
  {
    body.assign(b.begin(), b.end());
    data++;
  }
  void onError(const std::string &, int32_t) override { errors++; }
  void onFinish(const std::string &) override
  {
    finishes++;
    done.set();
  }
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }
};

std::mutex replyLock;
std::string currentReply;

webstub::Server &server()
{
  static webstub::Server *s = [] {
    auto *srv = new webstub::Server;
    srv->route("*", "/master", webstub::Handler([](const webstub::Recorded &) {
      std::lock_guard<std::mutex> l(replyLock);
      return webstub::Reply::text(currentReply);
    }));
    srv->route("GET", "/file", webstub::Reply::text(FILE_BYTES));
    if (!srv->start())
    {
      fprintf(stderr, "no local server\n");
      abort();
    }
    return srv;
  }();
  return *s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  webstub::Server &srv = server();
  std::string reply((const char *)data, size);
  // "{port}" lets the corpus name a file on the local server
  for (size_t at; (at = reply.find("{port}")) != std::string::npos;)
    reply.replace(at, 6, std::to_string(srv.port()));
  {
    std::lock_guard<std::mutex> l(replyLock);
    currentReply = reply;
  }
  Outcome cb;
  auto *fetch = new IxpmasterGetFile(1);
  if (!fetch->get(srv.url("/master"), {}, &cb))
    return 0;
  if (!cb.done.wait(30000))
    fail("the fetch never finished", reply);
  IxSys::sleepMs(1); // a second finish would come now
  if (cb.finishes != 1 || cb.data + cb.errors != 1)
    fail("the fetch did not end with one outcome and one finish", reply);
  if (cb.data && (cb.body != FILE_BYTES || reply.size() < 32 || strncasecmp(reply.c_str(), FILE_MD5, 32) != 0))
    fail("data came that does not match the reply's MD5", reply);
  return 0;
}
