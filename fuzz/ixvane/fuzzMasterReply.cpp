// Package master replies ("MD5\nURL") as a server could send them, through the real two-step fetch whose
// requests the client library's local transport answers in process: the master's reply is the input,
// and "http://127.0.0.1:{port}/file" is a file with fixed bytes; any other host cannot be reached, any
// other path there is not found. Beyond "no crash": every fetch ends with exactly one outcome (data or
// an error) and one finish before its start returns, and data comes only when the file matched the
// reply's MD5.
#include "ixvane/http/ixHttp.h"
#include "ixvane/http/ixpmaster.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
const char HOST[] = "127.0.0.1:8741"; // what "{port}" of the corpus stands for

struct Outcome : IHttpCallback
{
  int data = 0, errors = 0, finishes = 0;
  std::string body;
  bool onStart(const std::string &) override { return true; }
  void onData(const std::string &, const IxBytes &b) override
  {
    body.assign(b.begin(), b.end());
    data++;
  }
  void onError(const std::string &, int32_t) override { errors++; }
  void onFinish(const std::string &) override { finishes++; }
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }
};

std::string currentReply;

IxHttp::LocalReply answer(const IxHttp::HttpReq &req)
{
  IxHttp::LocalReply r;
  const std::string &u = req.url;
  size_t hostAt = u.compare(0, 7, "http://") == 0 ? 7 : u.compare(0, 8, "https://") == 0 ? 8 : std::string::npos;
  if (hostAt == std::string::npos)
  {
    r.transportCode = 1; // a scheme curl does not speak
    return r;
  }
  size_t pathAt = u.find_first_of("/?#", hostAt);
  std::string host = u.substr(hostAt, pathAt == std::string::npos ? std::string::npos : pathAt - hostAt);
  std::string path = pathAt == std::string::npos ? "/" : u.substr(pathAt, u.find_first_of("?#", pathAt) - pathAt);
  if (host != HOST)
    r.transportCode = 7;
  else if (path == "/master")
    r.body.assign(currentReply.begin(), currentReply.end());
  else if (path == "/file")
    r.body.assign(FILE_BYTES, FILE_BYTES + strlen(FILE_BYTES));
  else
    r.status = 404;
  return r;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  static bool ready = [] {
    IxHttp::setLocalTransport(answer);
    return true;
  }();
  (void)ready;
  std::string reply((const char *)data, size);
  for (size_t at; (at = reply.find("{port}")) != std::string::npos;)
    reply.replace(at, 6, HOST + 10);
  currentReply = reply;
  Outcome cb;
  auto *fetch = new IxpmasterGetFile(1);
  if (!fetch->get(std::string("http://") + HOST + "/master", {}, &cb))
    return 0;
  if (cb.finishes != 1 || cb.data + cb.errors != 1)
    fail("the fetch did not end with one outcome and one finish", reply);
  if (cb.data && (cb.body != FILE_BYTES || reply.size() < 32 || strncasecmp(reply.c_str(), FILE_MD5, 32) != 0))
    fail("data came that does not match the reply's MD5", reply);
  return 0;
}
