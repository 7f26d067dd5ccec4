// "tarsel.http": request tables checked and turned into client requests; results
// built as tables in the delivering VM.
#include "gameLibs/lorrow/http/sqHttpClient.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/timeUtil.h"
#include "gameLibs/lorrow/bindLorrowEx/crossVm.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/http/httpRequests.h"
#include "gameLibs/lorrow/modules/sqEventBus.h"
#include "gameLibs/lorrow/modules/sqJson.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string.h>
#include <unordered_set>

namespace
{
// A request table's "timeout_ms": the whole request's limit when none is given, and the most one may ask.
constexpr int32_t DEFAULT_TIMEOUT_MS = 10000;
constexpr int32_t MAX_TIMEOUT_MS = 20000;

// FNV-1a over the bytes in 32 bits: the running value is xored with a byte, then multiplied by the
// prime, and unsigned overflow simply wraps. Host names must already be in lower case when they
// get here, as the hash tells cases apart.
struct Fnv1a
{
  size_t operator()(const std::string &s) const
  {
    uint32_t h = 2166136261u;
    // Read as unsigned char so that a byte above 127 enters as 128 to 255; a signed char would be
    // extended with one bits and change the upper part of the hash.
    for (unsigned char c : s)
      h = (h ^ c) * 16777619u;
    return h;
  }
};

std::string lower_ascii(std::string s)
{
  // Works on A to Z alone and ignores the locale: 'H' is 72, 72 - 65 + 97 = 104, which is 'h'.
  // Bytes of UTF-8 sequences pass unchanged.
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return s;
}

// Host names kept in lower case: compared without ASCII case.
using HostSet = std::unordered_set<std::string, Fnv1a>;

// Lives from http_request until deliver removes it. The pending list owns it, while the client's
// callback holds a bare pointer to it, so it must not be destroyed before that callback has run.
struct HttpScriptRequest
{
  httprequests::RequestHandle request = nullptr;
  Lorbind::FunctionRef callback;
  Lorbind::Object context;
  std::string respEventId;
  // Makes wait_http_requests and sync mode block until this request is delivered; others are left
  // to finish in the background.
  bool waitable = false;
};

struct ModuleState
{
  std::vector<std::unique_ptr<HttpScriptRequest>> pending; // in issue order
  // A VM without an entry may reach any host, whereas one with an empty set may reach none. The
  // order by VM is what the binary searches rely on.
  std::vector<std::pair<SQVM *, HostSet>> allowLists;       // sorted by VM
  bool syncMode = false;

  // Null means no restriction, not an empty list. The pointer goes into the vector, so adding or
  // erasing an entry makes it stale.
  HostSet *allowList(SQVM *vm)
  {
    auto it = std::lower_bound(allowLists.begin(), allowLists.end(), vm, [](const auto &e, SQVM *v) { return e.first < v; });
    return it != allowLists.end() && it->first == vm ? &it->second : nullptr;
  }
};

// Never destroyed: the client's own teardown at process exit may still hand back requests.
ModuleState &state()
{
  static ModuleState *s = new ModuleState;
  return *s;
}

bool any_waitable()
{
  for (auto &r : state().pending)
    if (r->waitable)
      return true;
  return false;
}

// Why URL may not be requested under HOSTS; empty when it may.
std::string url_refusal(const char *url, const HostSet &hosts)
{
  // Length of the scheme with its colon, 5 for "http:" and 6 for "https:", so url + schemeLen is
  // where "//" has to begin.
  size_t schemeLen = 0;
  if (strncasecmp(url, "http:", 5) == 0)
    schemeLen = 5;
  else if (strncasecmp(url, "https:", 6) == 0)
    schemeLen = 6;
  else
    return "Unknown scheme (only http and https are supported)";
  if (strncmp(url + schemeLen, "//", 2) != 0 || strchr("/?#", url[schemeLen + 2]))
    return "Host name / address required"; // also an empty host, which the parser would skip over
  // The host to compare comes from curl's own URL parser. The strings it hands out are freed below
  // with curl_free, which accepts the ones still null.
  CURLU *u = curl_url();
  std::string refusal;
  char *host = nullptr, *user = nullptr, *password = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK || curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host)
    refusal = "Host name / address required";
  else
  {
    bool credentials = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK || curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
    if (credentials || !hosts.count(lower_ascii(host)))
      refusal = std::string("Request to host '") + host + "' is forbidden";
  }
  curl_free(host);
  curl_free(user);
  curl_free(password);
  curl_url_cleanup(u);
  return refusal;
}

// Raw slot of the table at index 2 (no delegate); false when missing.
bool raw_slot(SQVM *v, const char *key)
{
  sq_pushstring(v, key, -1);
  if (SQ_SUCCEEDED(sq_rawget(v, 2)))
    return true;
  return false;
}

// Like raw_slot, but sq_get also looks in the table's delegate, so "headers" and "context" can be
// inherited. On success the value stays on the stack and the caller must restore the top.
bool delegated_slot(SQVM *v, const char *key)
{
  sq_pushstring(v, key, -1);
  if (SQ_SUCCEEDED(sq_get(v, 2)))
    return true;
  // A missing slot is normal here, so the error left by the failed sq_get is cleared.
  sq_reseterror(v);
  return false;
}

// Gives a handle to a stack value, which callers go on using after they have dropped the value
// from the stack.
Lorbind::Object stack_object(SQVM *v, SQInteger idx)
{
  tagSQObject o;
  sq_getstackobj(v, idx, &o);
  return Lorbind::Object(o, v);
}

// A blob of SIZE bytes pushed on VM through its registered blob class, called with the
// root table as `this` (an idle VM may have nothing on its stack); null and nothing
// pushed without the class.
SQUserPointer push_new_blob(SQVM *vm, SQInteger size)
{
  SQInteger top = sq_gettop(vm);
  sq_pushregistrytable(vm);
  sq_pushstring(vm, "std_blob", -1);
  if (SQ_SUCCEEDED(sq_rawgetnoerror(vm, -2)))
  {
    // Drops the registry table and leaves the class. The root table and the size go on top,
    // sq_call replaces those two with the instance, and removing the class then leaves just the
    // blob.
    sq_remove(vm, -2);
    sq_pushroottable(vm);
    sq_pushinteger(vm, size);
    if (SQ_SUCCEEDED(sq_call(vm, 2, SQTrue, SQFalse)))
    {
      sq_remove(vm, -2);
      SQUserPointer data = nullptr;
      // The caller copies SIZE bytes into the result, so a blob of another size or without a
      // buffer counts as a failure.
      if (SQ_SUCCEEDED(sqstd_getblob(vm, -1, &data)) && sqstd_getblobsize(vm, -1) == size && data)
        return data;
    }
  }
  // Every failure ends here, whatever it left on the stack.
  sq_settop(vm, top);
  return nullptr;
}

// Finds the record by address and keeps the others in issue order. REC dangles afterwards, so this
// has to be the last use of it.
void remove_record(HttpScriptRequest *rec)
{
  auto &list = state().pending;
  for (size_t i = 0; i < list.size(); i++)
    if (list[i].get() == rec)
    {
      list.erase(list.begin() + ptrdiff_t(i)); // destroys it
      return;
    }
}

// Runs once the client reports the outcome: one result table is built, passed to the callback,
// then posted as an event, and the record goes last. A callback may issue new requests meanwhile,
// since growing the list moves the owning pointers and not the records.
void deliver(HttpScriptRequest *rec, httprequests::RequestStatus status, int http_code, std::span<const char> body,
  const httprequests::ResponseHeaders &headers)
{
  if (httprequests::is_shutting_down()) // the process ends: no script runs any more
  {
    remove_record(rec);
    return;
  }
  SQVM *vm = nullptr;
  // The callback's VM decides where the table is built. Without a callback, for instance after its
  // VM was closed, the event bus's first VM is used; with neither, nothing is built and the record
  // is just removed.
  if (!rec->callback.IsNull())
    vm = rec->callback.GetVM();
  else if (!rec->respEventId.empty())
    vm = sqeventbus::first_vm();
  if (vm)
  {
    SQInteger top = sq_gettop(vm);
    sq_newtable(vm);
    Lorbind::Object result = stack_object(vm, -1);
    // Pushes the key alone. The value must follow, so that sq_newslot finds the table at -3 and
    // pops both.
    auto slot = [&](const char *key) { sq_pushstring(vm, key, -1); };
    slot("status");
    sq_pushinteger(vm, SQInteger(status));
    sq_newslot(vm, -3, SQFalse);
    slot("http_code");
    sq_pushinteger(vm, http_code);
    sq_newslot(vm, -3, SQFalse);
    slot("context");
    // A null context needs no copying, so it is pushed directly whichever VM it belongs to.
    if (rec->context.GetVM() == vm || rec->context.IsNull())
      sq_pushobject(vm, rec->context.GetHandle());
    else
    {
      // a context of another VM reaches this one as a copy
      SQVM *from = rec->context.GetVM();
      sq_pushobject(from, rec->context.GetHandle());
      cross_push_value(from, -1, vm);
      sq_poptop(from);
    }
    sq_newslot(vm, -3, SQFalse);
    // Scripts see no "headers" slot when there are none, and likewise no "body" slot for an empty
    // body. A repeated header name keeps its last value.
    if (!headers.empty())
    {
      slot("headers");
      sq_newtable(vm);
      for (auto &h : headers)
      {
        sq_pushstring(vm, h.first.data(), SQInteger(h.first.size()));
        sq_pushstring(vm, h.second.data(), SQInteger(h.second.size()));
        sq_newslot(vm, -3, SQFalse);
      }
      sq_newslot(vm, -3, SQFalse);
    }
    if (!body.empty())
    {
      slot("body");
      if (SQUserPointer data = push_new_blob(vm, SQInteger(body.size())))
      {
        memcpy(data, body.data(), body.size());
        sq_newslot(vm, -3, SQFalse);
      }
      else
        sq_poptop(vm);
    }
    // The table stays alive through the result handle, so the stack can be restored before any
    // script runs.
    sq_settop(vm, top);
    // A failing callback is logged and does not stop the event below from being posted.
    if (!rec->callback.IsNull() && !rec->callback.Call(result))
    {
      log_set_source("prog/gameLibs/lorrow/http/sqHttpClient", 237);
      logerr("Failed to call HTTP request callback");
    }
    if (!rec->respEventId.empty())
      sqeventbus::post_event_object(rec->respEventId.c_str(), result, "native");
  }
  remove_record(rec);
}

// Reads the options one by one, restoring the stack after each, and makes the record only when
// they have all been accepted, so a thrown error leaves nothing pending. Returns the request
// handle as an integer, which "abort" takes.
SQInteger http_request(SQVM *v)
{
  if (sq_gettype(v, 2) != OT_TABLE)
    return sq_throwerror(v, "First (and only) argument shall be table");
  SQInteger top = sq_gettop(v);
  // Errors can occur with values still pushed, such as in the middle of the header loop, so the
  // stack is reset before throwing.
  auto fail = [&](const char *msg) {
    sq_settop(v, top);
    return sq_throwerror(v, msg);
  };

  std::string url;
  // Null is excluded first because sq_tostring would turn it into text, which would then pass the
  // check for an empty URL.
  if (raw_slot(v, "url") && sq_gettype(v, -1) != OT_NULL && SQ_SUCCEEDED(sq_tostring(v, -1)))
  {
    const SQChar *s = nullptr;
    SQInteger n = 0;
    sq_getstringandsize(v, -1, &s, &n);
    // Copied while the value is on the stack; the pointer is not to be relied on after sq_settop.
    url.assign(s, size_t(n));
  }
  sq_settop(v, top);
  if (url.empty())
    return fail("No url provided");

  HostSet *allow = state().allowList(v);
  if (allow)
  {
    std::string refusal = url_refusal(url.c_str(), *allow);
    if (!refusal.empty())
      return sqstd_throwerrorf(v, "%s", refusal.c_str());
  }

  httprequests::AsyncRequestParams p;
  p.url = url;
  // POST is the default even without "data". A "method" that is not a string is ignored, but a
  // string must match exactly, so "get" throws.
  p.method = httprequests::HTTP_POST;
  if (raw_slot(v, "method") && sq_gettype(v, -1) == OT_STRING)
  {
    const SQChar *m = nullptr;
    sq_getstring(v, -1, &m);
    if (strcmp(m, "GET") == 0)
      p.method = httprequests::HTTP_GET;
    else if (strcmp(m, "HEAD") == 0)
      p.method = httprequests::HTTP_HEAD;
    else if (strcmp(m, "POST") != 0)
      return fail("Only GET, POST and HEAD methods are supported");
  }
  sq_settop(v, top);

  std::string userAgent;
  bool hasUserAgent = false;
  if (raw_slot(v, "userAgent") && sq_gettype(v, -1) == OT_STRING)
  {
    const SQChar *s = nullptr;
    sq_getstring(v, -1, &s);
    userAgent = s;
    hasUserAgent = true;
  }
  sq_settop(v, top);
  p.reqTimeoutMs = DEFAULT_TIMEOUT_MS;
  if (raw_slot(v, "timeout_ms") && sq_gettype(v, -1) == OT_INTEGER)
  {
    SQInteger t = 0;
    sq_getinteger(v, -1, &t);
    // Clamped before narrowing, so a huge value cannot wrap: 30000 gives 20000 and -5 gives 0. A
    // value that is not an integer leaves the default of 10000.
    p.reqTimeoutMs = int32_t(std::clamp<SQInteger>(t, 0, MAX_TIMEOUT_MS));
  }
  sq_settop(v, top);

  std::string body;
  // hasBody tells an empty string, sent as a body of length 0, from no "data" at all. jsonBody
  // later decides on the default content type.
  bool hasBody = false, jsonBody = false;
  if (raw_slot(v, "data"))
  {
    SQObjectType t = sq_gettype(v, -1);
    if (t == OT_STRING)
    {
      const SQChar *s = nullptr;
      SQInteger n = 0;
      sq_getstringandsize(v, -1, &s, &n);
      body.assign(s, size_t(n));
      hasBody = true;
    }
    else if (t == OT_TABLE || t == OT_CLASS || t == OT_INSTANCE)
    {
      body = json_write_text(script_root_to_json(v, -1), false);
      hasBody = jsonBody = true;
    }
    else if (t != OT_NULL)
    {
      sq_settop(v, top);
      return sqstd_throwerrorf(v, "Unsupported 'data' type %#X, only string, table, class and instance are supported", unsigned(t));
    }
  }
  sq_settop(v, top);

  bool contentType = false;
  if (delegated_slot(v, "headers") && sq_gettype(v, -1) == OT_TABLE)
  {
    // Kept as an absolute index, since sq_next pushes values and would shift a relative one.
    SQInteger headersIdx = sq_gettop(v);
    sq_pushnull(v);
    while (SQ_SUCCEEDED(sq_next(v, headersIdx)))
    {
      if (sq_gettype(v, -2) != OT_STRING)
        return fail("Header name is not a string");
      const SQChar *name = nullptr;
      sq_getstring(v, -2, &name);
      std::string value;
      // The converted text lies above the key and value and is popped again below, so the key is
      // back at -2. If conversion fails the header is sent with an empty value.
      if (SQ_SUCCEEDED(sq_tostring(v, -1)))
      {
        const SQChar *s = nullptr;
        SQInteger n = 0;
        sq_getstringandsize(v, -1, &s, &n);
        value.assign(s, size_t(n));
        sq_poptop(v);
      }
      if (strcasecmp(name, "Content-Type") == 0)
        contentType = true;
      p.headers.emplace_back(name, value);
      // Removes key and value but leaves the iterator, which the next sq_next needs on top.
      sq_pop(v, 2);
    }
  }
  sq_settop(v, top);
  // Applies to a body made from a table, class or instance. A string body gets no type here, and
  // the script's own header wins in whatever case it is written.
  if (jsonBody && !contentType)
    p.headers.emplace_back("Content-Type", "application/json");

  Lorbind::Object callback;
  if (raw_slot(v, "callback"))
  {
    SQObjectType t = sq_gettype(v, -1);
    if (t != OT_NULL && t != OT_CLOSURE && t != OT_NATIVECLOSURE && t != OT_CLASS && t != OT_INSTANCE)
      return fail("Provided callback is not of callable type");
    callback = stack_object(v, -1);
  }
  sq_settop(v, top);
  std::string respEventId;
  if (raw_slot(v, "respEventId"))
  {
    SQObjectType t = sq_gettype(v, -1);
    if (t != OT_NULL && t != OT_STRING)
      return fail("'respEventId' must be a string");
    if (t == OT_STRING)
    {
      const SQChar *s = nullptr;
      sq_getstring(v, -1, &s);
      respEventId = s;
    }
  }
  sq_settop(v, top);

  auto rec = std::make_unique<HttpScriptRequest>();
  if (!callback.IsNull())
  {
    // The callback is bound to the root table as its `this`.
    sq_pushroottable(v);
    rec->callback = Lorbind::FunctionRef(v, stack_object(v, -1).GetHandle(), callback.GetHandle());
    sq_poptop(v);
  }
  rec->respEventId = respEventId;
  if (raw_slot(v, "waitable") && sq_gettype(v, -1) == OT_BOOL)
  {
    SQBool b = SQFalse;
    sq_getbool(v, -1, &b);
    rec->waitable = b != SQFalse;
  }
  sq_settop(v, top);
  // Starts as a null tied to this VM, which is what the result carries when the request has no
  // "context".
  rec->context = Lorbind::Object(v);
  if (delegated_slot(v, "context"))
    rec->context = stack_object(v, -1);
  sq_settop(v, top);

  // These parameters are bare pointers into the locals above, which therefore have to outlive
  // send_request.
  if (hasUserAgent)
    p.userAgent = userAgent.c_str();
  if (hasBody)
  {
    p.data = body.data();
    p.dataLen = int64_t(body.size());
  }
  p.verifyCert = p.verifyHost = true;
  p.callbackOnMainThread = true;
  p.protocols = "http,https";
  if (allow)
  {
    // The set is copied into the check, so a request under way keeps the hosts it started with
    // even if the list is changed or the VM closes.
    HostSet hosts = *allow;
    p.redirectAllowed = [hosts](const char *target) { return url_refusal(target, hosts).empty(); };
  }
  // Taken before the unique_ptr is moved into the list; the record's address stays the same when
  // the list grows.
  HttpScriptRequest *r = rec.get();
  p.callback = httprequests::make_http_callback(
    [r](httprequests::RequestStatus status, int code, std::span<const char> data, const httprequests::ResponseHeaders &headers) {
      deliver(r, status, code, data, headers);
    });
  state().pending.push_back(std::move(rec));
  r->request = httprequests::send_request(p);
  sq_pushinteger(v, SQInteger(intptr_t(r->request)));
  // Blocks until no waitable request is pending, earlier ones included. The callbacks run on this
  // thread, so it is poll that delivers them and lets the loop end.
  if (state().syncMode)
    while (any_waitable())
    {
      httprequests::poll();
      sleep_ms(10);
    }
  return 1;
}

// Leaves the pending list alone: the record goes away when the request's callback reaches deliver.
SQInteger http_abort(SQVM *v)
{
  SQInteger id = 0;
  sq_getinteger(v, 2, &id);
  httprequests::abort_request((httprequests::RequestHandle)intptr_t(id));
  return 0;
}

void on_vm_close(SQVM *vm) { bindlorrow::release_http_requests_of_vm(vm); }
} // namespace

void bindlorrow::bind_tarsel_http(SqModules *module_mgr)
{
  state();
  Lorbind::Table t(module_mgr->getVM());
  // The count 2 includes `this`; the masks demand a table for "request" and an integer for
  // "abort", so http_abort can read its argument unchecked.
  t.BindNative("request", http_request, 2, ".t").BindNative("abort", http_abort, 2, ".i");
  t.SetSlot("SUCCESS", SQInteger(httprequests::SUCCESS)).SetSlot("FAILED", SQInteger(httprequests::FAILED)).SetSlot("ABORTED", SQInteger(httprequests::ABORTED));
  module_mgr->addNativeModule("tarsel.http", t);
  add_vm_close_hook(on_vm_close);
}

// Replaces the VM's whole list and does not add to it. Requests already sent keep their own copy.
void bindlorrow::set_http_allowed_hosts(SQVM *vm, const std::vector<std::string> &hosts)
{
  ModuleState &s = state();
  HostSet *set = s.allowList(vm);
  if (!set)
  {
    // Inserted at its sorted place, without which allowList would miss entries.
    auto it = std::lower_bound(s.allowLists.begin(), s.allowLists.end(), vm, [](const auto &e, SQVM *v) { return e.first < v; });
    set = &s.allowLists.insert(it, {vm, HostSet()})->second;
  }
  set->clear();
  for (const std::string &h : hosts)
    set->insert(lower_ascii(h));
}

void bindlorrow::release_http_requests_of_vm(SQVM *vm)
{
  ModuleState &s = state();
  // Records are emptied but not erased, because the client's callback still points at them. A
  // request with an event id can therefore still be delivered through another VM.
  for (auto &r : s.pending)
  {
    if (r->callback.GetVM() == vm)
      r->callback.Release();
    if (r->context.GetVM() == vm)
      r->context = Lorbind::Object();
  }
  s.allowLists.erase(std::remove_if(s.allowLists.begin(), s.allowLists.end(), [vm](const auto &e) { return e.first == vm; }), s.allowLists.end());
}

void bindlorrow::wait_http_requests(int timeout_ms)
{
  uint32_t start = getCurTime();
  // Unsigned subtraction survives a wrap of the clock: from 4294967290 to 10 is 16 ms. A timeout
  // of zero or less waits without limit.
  while (any_waitable() && (timeout_ms <= 0 || int(getCurTime() - start) < timeout_ms))
  {
    httprequests::poll();
    sleep_ms(10);
  }
}

// Takes effect at the next request; turning it on does not wait for those already pending.
void bindlorrow::set_http_sync_mode(bool on) { state().syncMode = on; }

// Counts requests that are not waitable too, and the one whose callback is running, since its
// record is removed afterwards.
int bindlorrow::http_requests_pending() { return int(state().pending.size()); }
