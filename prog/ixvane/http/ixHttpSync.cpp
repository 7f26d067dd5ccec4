// The synchronous family of the HTTP client: each call runs one request on the calling thread and
// blocks until it ends; the output is only written on success.
#include "ixvane/http/ixHttp.h"

namespace
{
// Stand for the inputs a call does not use. Being const at namespace scope, they are private to
// this source.
const IxStringMap noMap;
const IxFormParts noParts;
const IxBytes noBytes;

template <class Cb>
bool runSync(Cb &cb, int32_t method, const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
  const IxFormParts &parts, const IxBytes &body, int32_t connect, int32_t total)
{
  // The request lives on this stack and is not added to the context's group, so cancel() and
  // wait() cannot reach it. A time-out of 0 takes the context's value.
  IxHttp &ctx = IxHttp::instance();
  IxHttp::HttpReqSync req(method, url, fields, headers, parts, body, &cb, connect ? connect : ctx.getConnectTimeout(),
    total ? total : ctx.getRequestTimeout(), 10);
  // The same protocol as in HttpReqAsync::run: onFinish follows even when onStart declines.
  if (cb.onStart(url))
    req.perform();
  cb.onFinish(url);
  // Read from the concrete callback type, which is why this is a template, and only after
  // onFinish.
  return cb.success;
}

// Shared by all calls with a byte result. A null status means the caller does not want the error
// code.
bool bytesSync(int32_t method, const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
  const IxFormParts &parts, const IxBytes &body, int32_t connect, int32_t total, IxBytes &out, int32_t *status)
{
  // The reply is collected here and swapped into out only on success, so a failed call leaves the
  // caller's old bytes in place. It is declared before cb, which holds its address.
  IxBytes got;
  IxHttpSimpleCb cb(&got);
  bool ok = runSync(cb, method, url, fields, headers, parts, body, connect, total);
  if (ok)
    out.swap(got);
  // Written on success and on failure alike: 0 for success, otherwise the callback's error. It is
  // therefore not the HTTP code of a good reply.
  if (status)
    *status = ok ? 0 : cb.error;
  return ok;
}

// The text twin of bytesSync. It always uses the context's time-outs and reports failure by the
// result alone.
bool textSync(int32_t method, const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
  const IxFormParts &parts, const IxBytes &body, std::string &out)
{
  std::string got;
  IxHttpSimpleCbString cb(&got);
  bool ok = runSync(cb, method, url, fields, headers, parts, body, 0, 0);
  if (ok)
    out.swap(got);
  return ok;
}
} // namespace

using H = IxHttp;

// Neither fields nor body are given, so the request goes out with the shared empty ones.
bool H::postSync(const std::string &u, IxBytes &o)
{
  return bytesSync(POST, u, noMap, noMap, noParts, noBytes, 0, 0, o, nullptr);
}
bool H::postSync(const std::string &u, std::string &o) { return textSync(POST, u, noMap, noMap, noParts, noBytes, o); }
bool H::postFormSync(const std::string &u, const IxStringMap &f, IxBytes &o)
{
  return bytesSync(POST, u, f, noMap, noParts, noBytes, 0, 0, o, nullptr);
}
// s is written whatever the outcome, while o changes only on success; test the result before using
// o.
bool H::postFormSync(const std::string &u, const IxStringMap &f, IxBytes &o, int32_t &s)
{
  return bytesSync(POST, u, f, noMap, noParts, noBytes, 0, 0, o, &s);
}
bool H::postFormSync(const std::string &u, const IxStringMap &f, std::string &o)
{
  return textSync(POST, u, f, noMap, noParts, noBytes, o);
}
// Each part is sent as a file or as a plain field, depending on whether it has a file name.
bool H::postMultipartSync(const std::string &u, const IxFormParts &p, IxBytes &o)
{
  return bytesSync(POST, u, noMap, noMap, p, noBytes, 0, 0, o, nullptr);
}
bool H::postMultipartSync(const std::string &u, const IxFormParts &p, IxBytes &o, int32_t &s)
{
  return bytesSync(POST, u, noMap, noMap, p, noBytes, 0, 0, o, &s);
}
bool H::postMultipartSync(const std::string &u, const IxFormParts &p, std::string &o)
{
  return textSync(POST, u, noMap, noMap, p, noBytes, o);
}
// b goes in as the ready body, with no fields or parts beside it.
bool H::postBodySync(const std::string &u, const IxBytes &b, IxBytes &o)
{
  return bytesSync(POST, u, noMap, noMap, noParts, b, 0, 0, o, nullptr);
}
bool H::postBodySync(const std::string &u, const IxBytes &b, std::string &o)
{
  return textSync(POST, u, noMap, noMap, noParts, b, o);
}
// h carries the caller's own headers for this one request; the context's settings are not changed.
bool H::postFormHeadersSync(const std::string &u, const IxStringMap &f, const IxStringMap &h, IxBytes &o)
{
  return bytesSync(POST, u, f, h, noParts, noBytes, 0, 0, o, nullptr);
}
bool H::postFormHeadersSync(const std::string &u, const IxStringMap &f, const IxStringMap &h, std::string &o)
{
  return textSync(POST, u, f, h, noParts, noBytes, o);
}
bool H::postMultipartHeadersSync(const std::string &u, const IxFormParts &p, const IxStringMap &h, IxBytes &o)
{
  return bytesSync(POST, u, noMap, h, p, noBytes, 0, 0, o, nullptr);
}
bool H::postMultipartHeadersSync(const std::string &u, const IxFormParts &p, const IxStringMap &h, std::string &o)
{
  return textSync(POST, u, noMap, h, p, noBytes, o);
}
bool H::postBodyHeadersSync(const std::string &u, const IxBytes &b, const IxStringMap &h, IxBytes &o)
{
  return bytesSync(POST, u, noMap, h, noParts, b, 0, 0, o, nullptr);
}
bool H::postBodyHeadersSync(const std::string &u, const IxBytes &b, const IxStringMap &h, std::string &o)
{
  return textSync(POST, u, noMap, h, noParts, b, o);
}
// c and t are the connect and total time-outs, and each falls back by itself: c = 0 with t = 20
// keeps the configured connect time-out and limits the whole to 20.
bool H::postFormTimeoutSync(const std::string &u, const IxStringMap &f, int32_t c, int32_t t, IxBytes &o)
{
  return bytesSync(POST, u, f, noMap, noParts, noBytes, c, t, o, nullptr);
}
bool H::postFormTimeoutSync(const std::string &u, const IxStringMap &f, int32_t c, int32_t t, IxBytes &o, int32_t &s)
{
  return bytesSync(POST, u, f, noMap, noParts, noBytes, c, t, o, &s);
}
bool H::getSync(const std::string &u, IxBytes &o) { return bytesSync(GET, u, noMap, noMap, noParts, noBytes, 0, 0, o, nullptr); }
// The overload to choose when the caller must tell one failure from another; the others return
// only false.
bool H::getSync(const std::string &u, IxBytes &o, int32_t &s)
{
  return bytesSync(GET, u, noMap, noMap, noParts, noBytes, 0, 0, o, &s);
}
bool H::getSync(const std::string &u, std::string &o) { return textSync(GET, u, noMap, noMap, noParts, noBytes, o); }
bool H::getFormSync(const std::string &u, const IxStringMap &f, IxBytes &o)
{
  return bytesSync(GET, u, f, noMap, noParts, noBytes, 0, 0, o, nullptr);
}
bool H::getFormSync(const std::string &u, const IxStringMap &f, IxBytes &o, int32_t &s)
{
  return bytesSync(GET, u, f, noMap, noParts, noBytes, 0, 0, o, &s);
}
// The type of o selects the overload: a string goes through textSync, bytes through bytesSync.
bool H::getFormSync(const std::string &u, const IxStringMap &f, std::string &o)
{
  return textSync(GET, u, f, noMap, noParts, noBytes, o);
}
// Combines both extras: time-outs where 0 means the configured value, and a status that is 0 on
// success.
bool H::getFormTimeoutSync(const std::string &u, const IxStringMap &f, int32_t c, int32_t t, IxBytes &o, int32_t &s)
{
  return bytesSync(GET, u, f, noMap, noParts, noBytes, c, t, o, &s);
}
