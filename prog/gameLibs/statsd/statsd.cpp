// The statsd client: one UDP datagram of at most 995 characters per metric, sent without waiting.
// A name or tag holding a separator of the protocol is never sent: it would forge another metric.
#include "gameLibs/statsd/statsd.h"
#include <initializer_list>
#include "engine2/memory/memAlloc.h"
#include "engine2/osApiWrappers/sockets.h"
#include <math.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

namespace statsd
{
namespace
{
constexpr int LINE_BUF = 996; // one datagram: at most 995 characters
// Room for 255 characters and the terminator; each prefix part takes its length plus one for the
// dot.
constexpr int PREFIX_BUF = 256;

// Everything the client remembers between calls. The texts are copies owned here, so callers may
// free their own strings after init_statsd.
struct State
{
  NetSocket socket{SOCK_KIND_IPV4, SOCK_TYPE_DGRAM, false};
  // Borrowed and not freed here, so it must stay alive for as long as the client may log.
  ILogger *logger = nullptr;
  // Used by the plain format only; while it is null, plain metrics are dropped.
  char *prefix = nullptr;
  char *env = nullptr, *circuit = nullptr, *application = nullptr, *platform = nullptr, *project = nullptr, *host = nullptr;
  bool initialized = false;
  // Chooses the line format for counter, gauge and timing; init_statsd sets it last, once the tag
  // texts are in place.
  bool taggedFormat = false;
  bool enabled = true;

  ~State()
  {
    socket.close();
    for (char **p : {&prefix, &env, &circuit, &application, &platform, &project, &host})
      free_text(*p);
  }
  // Takes the pointer by reference and nulls it, so a second call on the same field does nothing.
  static void free_text(char *&t)
  {
    if (t)
      default_allocator->deallocate(t);
    t = nullptr;
  }
  // Stores a copy of v; null and empty text both end up as null. The old text is freed before v is
  // read, so v must not point into it.
  static void set_text(char *&t, const char *v)
  {
    free_text(t);
    if (v && *v)
      t = dup_string(v, default_allocator);
  }
};

// Built on first use, so a call made during static initialisation of another source file still
// finds a constructed state.
State &st()
{
  static State s;
  return s;
}

void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Hands the arguments to the logger as a va_list. Without a logger the message is lost, which is
// why the init steps store the logger before anything that can fail.
void log_error(const char *fmt, ...)
{
  if (!st().logger)
    return;
  va_list ap;
  va_start(ap, fmt);
  st().logger->logError(fmt, ap);
  va_end(ap);
}

void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...)
{
  if (!st().logger)
    return;
  va_list ap;
  va_start(ap, fmt);
  st().logger->logInfo(fmt, ap);
  va_end(ap);
}

const char *nz(const char *s) { return s ? s : ""; }

// Sends len bytes, terminator not counted. There is no retry and no result: a caller cannot tell
// whether the metric left.
void send_line(const char *fn, const char *line, int len)
{
  if (st().socket.send(line, len, 0) >= 0)
    return;
  int e = sock_last_error();
  if (e == SOCK_ERR_WOULDBLOCK)
    return; // full socket buffer: the metric is dropped quietly
  char text[256];
  sock_error_text(e, text, sizeof(text));
  log_info("%s: failed to send batch to statsd: %s", fn, text);
}

// Gives the sign and type texts that surround the number. A gauge with a sign is a relative change
// and one without sets the value: 2.5 as METRIC_GAUGE_INC becomes "+2.5|g", as METRIC_GAUGE
// "2.5|g". An unknown kind leaves both texts empty.
void kind_texts(int kind, const char *&value_prefix, const char *&type)
{
  value_prefix = "";
  type = "";
  switch (kind)
  {
    case METRIC_COUNTER: type = "c"; break;
    case METRIC_TIMING: type = "ms"; break;
    case METRIC_GAUGE: type = "g"; break;
    case METRIC_GAUGE_INC:
      value_prefix = "+";
      type = "g";
      break;
    case METRIC_GAUGE_DEC:
      value_prefix = "-";
      type = "g";
      break;
  }
}

// Appends one formatted piece; false when it does not fit the room left (terminator included).
struct LineBuilder
{
  char buf[LINE_BUF];
  int len = 0;
  // Once false it stays false and later pieces are refused, so callers can add several pieces and
  // check once at the end.
  bool ok = true;

  LineBuilder() { buf[0] = 0; }
  bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
  {
    if (!ok)
      return false;
    // vsnprintf returns the length it wanted to write. With len at 990 the room is 6: a
    // five-character piece fits, while a six-character one returns 6 and is refused.
    int room = LINE_BUF - len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, (size_t)room, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= room)
    {
      buf[len] = 0; // keep only the pieces that fitted
      ok = false;
      return false;
    }
    len += n;
    return true;
  }
};

// Writes the part before the colon, such as "hits,env=prod,circuit=eu,application=app,project=p".
// Those four tags are written even when empty; platform, host and the caller's tags appear only
// when they have text. Returns false when some piece did not fit.
bool build_tagged_head(LineBuilder &b, const char *metric, const MetricTag *tags, int tag_count)
{
  State &s = st();
  b.add("%s,env=%s,circuit=%s,application=%s,project=%s", nz(metric), nz(s.env), nz(s.circuit), nz(s.application), nz(s.project));
  if (s.platform && *s.platform)
    b.add(",platform=%s", s.platform);
  if (s.host && *s.host)
    b.add(",host=%s", s.host);
  // A null tags pointer skips the loop whatever the count says, and a tag lacking its key or value
  // is left out.
  for (int i = 0; tags && i < tag_count; i++)
    if (tags[i].key && *tags[i].key && tags[i].value && *tags[i].value)
      b.add(",%s=%s", tags[i].key, tags[i].value);
  return b.ok;
}

// A name or tag text holding one of the protocol's separators would split the line or forge
// another metric, value, sample rate or tag; such a line is not sent.
bool holds_separator(const char *t) { return t && t[strcspn(t, ":|@#,\n")] != 0; }

// The first text of the line that holds a separator, or null when every one is clean.
const char *unsafe_text(const char *metric, const MetricTag *tags, int tag_count, bool tagged)
{
  State &s = st();
  if (holds_separator(metric))
    return metric;
  // A plain line carries no tags, so only the metric and the prefix matter here.
  if (!tagged)
    return holds_separator(s.prefix) ? s.prefix : nullptr;
  for (const char *t : {s.env, s.circuit, s.application, s.project, s.platform, s.host})
    if (holds_separator(t))
      return t;
  // The same condition as in build_tagged_head: a tag that would be left out of the line must not
  // cause a refusal. Change the two together.
  for (int i = 0; tags && i < tag_count; i++)
    if (tags[i].key && *tags[i].key && tags[i].value && *tags[i].value)
      for (const char *t : {tags[i].key, tags[i].value})
        if (holds_separator(t))
          return t;
  return nullptr;
}

// Returns true when the line must be dropped, and logs the first text at fault.
bool refuse_unsafe(const char *fn, const char *metric, const MetricTag *tags, int tag_count, bool tagged)
{
  const char *bad = unsafe_text(metric, tags, tag_count, tagged);
  if (!bad)
    return false;
  log_error("%s: metric name or tag holds a statsd separator, skipping: '%s'", fn, bad);
  return true;
}

// The switch is tested first, so a disabled client drops metrics without logging. A closed socket
// or the plain format is logged on each call.
bool tagged_ready(const char *fn, const char *metric)
{
  State &s = st();
  if (!s.enabled)
    return false;
  if (!s.socket.isValid())
  {
    log_error("%s: uninitialized socket, init_statsd isn't called yet?", fn);
    return false;
  }
  if (!s.taggedFormat)
  {
    log_error("[STATSD] Tags array support only with new metric format, metric=%s", nz(metric));
    return false;
  }
  return true;
}

// Common path of gauge and timing calls. In the plain format the tags are dropped and the metric
// is sent without them.
void send_kind(const char *metric, const MetricTag *tags, int tag_count, int kind, float value)
{
  if (st().taggedFormat)
  {
    send_internal(metric, tags, tag_count, kind, value);
    return;
  }
  const char *vp, *type;
  kind_texts(kind, vp, type);
  // The minus sign comes from vp, so the number goes in without its own: both 3 and -3 give
  // "-3|g".
  statsd_send(metric, type, vp, kind == METRIC_GAUGE_DEC ? fabsf(value) : value);
}
} // namespace

// Float form of the tagged line: checks first, then head, then value, for example
// "load,env=prod,circuit=eu,application=app,project=p:2.5|g". Nothing is sent unless the whole
// line fits.
void send_internal(const char *metric, const MetricTag *tags, int tag_count, int kind, float value)
{
  if (!tagged_ready("send_internal", metric) || refuse_unsafe("send_internal", metric, tags, tag_count, true))
    return;
  const char *vp, *type;
  kind_texts(kind, vp, type);
  LineBuilder b;
  // %g keeps six significant digits, so 1234567 is written as 1.23457e+06.
  if (build_tagged_head(b, metric, tags, tag_count))
    b.add(":%s%g|%s", vp, (double)value, type);
  if (!b.ok)
  {
    // The buffer holds just the pieces that fitted, so the log shows the line up to where it
    // overflowed.
    log_error("%s: Metric too long for batch, skipping: %s", "send_internal", b.buf);
    return;
  }
  send_line("send_internal", b.buf, b.len);
}

// Integer form, used for counters: the type is fixed to "c" and the digits are written in full.
void send_internal(const char *metric, const MetricTag *tags, int tag_count, int64_t value)
{
  if (!tagged_ready("send_internal", metric) || refuse_unsafe("send_internal", metric, tags, tag_count, true))
    return;
  LineBuilder b;
  if (build_tagged_head(b, metric, tags, tag_count))
    b.add(":%s%ld|%s", "", (long)value, "c");
  if (!b.ok)
  {
    log_error("%s: Metric too long for batch, skipping: %s", "send_internal", b.buf);
    return;
  }
  send_line("send_internal", b.buf, b.len);
}

// A missing prefix or a disabled client drops the metric silently; a closed socket is logged. The
// separator test comes last and logs its own refusal.
static bool plain_ready(const char *metric)
{
  State &s = st();
  if (!s.prefix || !*s.prefix || !s.enabled)
    return false;
  if (!s.socket.isValid())
  {
    log_error("%s: uninitialized socket, init_statsd isn't called yet?", "statsd_send");
    return false;
  }
  return !refuse_unsafe("statsd_send", metric, nullptr, 0, false);
}

// The prefix already ends in a dot, so none is added here: prefix "app.eu." with metric "load",
// value 2.5 and type "g" gives "app.eu.load:2.5|g".
void statsd_send(const char *metric, const char *type, const char *value_prefix, float value)
{
  if (!plain_ready(metric))
    return;
  char line[LINE_BUF];
  int n = snprintf(line, sizeof(line), "%s%s:%s%g|%s", st().prefix, nz(metric), nz(value_prefix), (double)value, nz(type));
  // A length of 995 still fits with its terminator; from 996 on the text was cut and is not sent.
  if (n < 0 || n >= LINE_BUF)
  {
    log_error("%s: failed to format string data for statsd (tag: '%s', metric: '%s', val_pref: '%s', value: %ld, type: '%s'",
      "statsd_send", nz(st().prefix), nz(metric), nz(value_prefix), (long)value, nz(type));
    return;
  }
  send_line("statsd_send", line, n);
}

// Counter form of the plain line, such as "app.eu.hits:1|c".
void statsd_send(const char *metric, int64_t value)
{
  if (!plain_ready(metric))
    return;
  char line[LINE_BUF];
  int n = snprintf(line, sizeof(line), "%s%s:%s%ld|%s", st().prefix, nz(metric), "", (long)value, "c");
  if (n < 0 || n >= LINE_BUF)
  {
    log_error("%s: failed to format string data for statsd (tag: '%s', metric: '%s', val_pref: '%s', value: %ld, type: '%s'",
      "statsd_send", nz(st().prefix), nz(metric), "", (long)value, "c");
    return;
  }
  send_line("statsd_send", line, n);
}

bool init_socket(ILogger *logger)
{
  State &s = st();
  // Stored before the socket is opened, so that a failure below can be reported.
  s.logger = logger;
  s.socket.reopen();
  char text[256];
  if (!s.socket.isValid())
  {
    int e = s.socket.lastError();
    log_error("%s: failed to reinitialize statsd socket: %s (%d)", "init_socket", sock_error_text(e, text, sizeof(text)), e);
    return false;
  }
  if (s.socket.setOption(SOCK_OPT_NONBLOCK, 1) < 0)
  {
    int e = s.socket.lastError();
    log_error("%s: failed to set non-blocking mode for statsd socket: %s (%d)", "init_socket",
      sock_error_text(e, text, sizeof(text)), e);
    // A socket left in blocking mode could make a send wait, so it is closed and not used.
    s.socket.close();
    return false;
  }
  return true;
}

// Joins the parts with a dot after each: "app" and "eu" give "app.eu.". A null or empty list gives
// an empty text, which set_text stores as null, so plain metrics are then dropped.
void set_prefix(const char *const *parts)
{
  State &s = st();
  char buf[PREFIX_BUF];
  int len = 0;
  buf[0] = 0;
  for (int i = 0; parts && parts[i]; i++)
  {
    int room = PREFIX_BUF - len;
    int n = snprintf(buf + len, (size_t)room, "%s.", parts[i]);
    if (n < 0 || n >= room)
    {
      buf[PREFIX_BUF - 1] = 0;
      log_error("%s: too long prefix '%s'", "set_prefix", buf);
      // A prefix that does not fit switches the whole client off and leaves the old prefix in
      // place; set_enabled(true) turns sending on again.
      s.enabled = false;
      return;
    }
    len += n;
  }
  // An unchanged prefix is neither logged nor copied again.
  if (s.prefix && *s.prefix && strcmp(s.prefix, buf) == 0)
    return;
  log_info("%s: setting statsd prefix: '%s'", "set_prefix", buf);
  State::set_text(s.prefix, buf);
}

// Fixes the destination for later sends. On a UDP socket this exchanges no packets, so true does
// not mean that a server is listening. A failure leaves the socket open; init_statsd closes it.
bool connect(const char *server, int port)
{
  State &s = st();
  if (!s.socket.isValid())
  {
    log_error("%s: uninitialized socket", "connect");
    return false;
  }
  log_info("%s: statsd server: %s:%d", "connect", nz(server), port);
  sockaddr_in addr;
  sockaddr *sa = (sockaddr *)&addr;
  // The order matters: addr is uninitialised until the first call has filled it, and only then can
  // the port be set and the kind be read.
  if (!server || sock_addr_from_string(SOCK_KIND_IPV4, server, sa, sizeof(addr)) < 0 ||
      sock_addr_set_port(sa, sizeof(addr), port) < 0 || sock_addr_kind(sa, sizeof(addr)) != SOCK_KIND_IPV4)
  {
    log_error("%s: bad statsd address: %s:%d", "connect", nz(server), port);
    return false;
  }
  if (s.socket.connect(sa) < 0)
  {
    char text[256];
    log_error("%s: connect() call failed: %s", "connect", sock_error_text(s.socket.lastError(), text, sizeof(text)));
    return false;
  }
  return true;
}

// Closes the socket and forgets the prefix, while the logger, tag texts, line format and enabled
// switch keep their values for a later init_statsd.
void shutdown()
{
  State &s = st();
  s.socket.close();
  State::free_text(s.prefix);
  // Pairs sock_shutdown with the sock_init of a successful init, so a second shutdown does not
  // call it again.
  if (s.initialized)
  {
    sock_shutdown();
    s.initialized = false;
  }
}

void set_enabled(bool on) { st().enabled = on; }

// Without tags of its own, the metric still carries env and the other common tags in the tagged
// format.
void counter(const char *metric, int64_t value) { counter(metric, value, nullptr, 0); }
void counter(const char *metric, int64_t value, const MetricTag &tag) { counter(metric, value, &tag, 1); }
void counter(const char *metric, int64_t value, const MetricTag *tags, int tag_count)
{
  if (st().taggedFormat)
    send_internal(metric, tags, tag_count, value);
  else
    statsd_send(metric, value);
}

void gauge(const char *metric, float value) { send_kind(metric, nullptr, 0, METRIC_GAUGE, value); }
// A single tag is passed as an array of one; it is only read during the call.
void gauge(const char *metric, const MetricTag &tag, float value) { send_kind(metric, &tag, 1, METRIC_GAUGE, value); }
void gauge(const char *metric, const MetricTag *tags, int n, float value) { send_kind(metric, tags, n, METRIC_GAUGE, value); }

void gauge_increment(const char *metric, float value) { send_kind(metric, nullptr, 0, METRIC_GAUGE_INC, value); }
void gauge_increment(const char *metric, const MetricTag &tag, float value)
{
  send_kind(metric, &tag, 1, METRIC_GAUGE_INC, value);
}
void gauge_increment(const char *metric, const MetricTag *tags, int n, float value)
{
  send_kind(metric, tags, n, METRIC_GAUGE_INC, value);
}

void gauge_decrement(const char *metric, float value) { send_kind(metric, nullptr, 0, METRIC_GAUGE_DEC, value); }
void gauge_decrement(const char *metric, const MetricTag &tag, float value)
{
  send_kind(metric, &tag, 1, METRIC_GAUGE_DEC, value);
}
void gauge_decrement(const char *metric, const MetricTag *tags, int n, float value)
{
  send_kind(metric, tags, n, METRIC_GAUGE_DEC, value);
}

void timing(const char *metric, float ms) { send_kind(metric, nullptr, 0, METRIC_TIMING, ms); }
void timing(const char *metric, const MetricTag &tag, float ms) { send_kind(metric, &tag, 1, METRIC_TIMING, ms); }
void timing(const char *metric, const MetricTag *tags, int n, float ms) { send_kind(metric, tags, n, METRIC_TIMING, ms); }

bool is_initialized() { return st().initialized; }
bool is_enabled() { return st().enabled; }
bool is_tagged_format() { return st().taggedFormat; }
const char *get_prefix() { return st().prefix; }
int socket_fd() { return st().socket.fd(); }
} // namespace statsd

// Brings the client up in order: socket library, socket, prefix, address, line format. When
// already initialised it returns true at once and ignores the new arguments; call shutdown first
// to change them. Each failure undoes the steps before it, so the call can be repeated.
bool init_statsd(statsd::ILogger *logger, const char *const *prefix_parts, const char *server, int port, const char *env,
  const char *circuit, const char *application, const char *platform, const char *project, const char *host)
{
  using namespace statsd;
  State &s = st();
  if (s.initialized)
    return true;
  if (sock_init() != 0)
  {
    // init_socket, which normally stores the logger, has not run yet.
    s.logger = logger;
    log_error("%s: Fail to init sockets", "init");
    return false;
  }
  if (!init_socket(logger))
  {
    sock_shutdown();
    return false;
  }
  s.initialized = true;
  set_prefix(prefix_parts);
  if (!statsd::connect(server, port))
  {
    s.socket.close();
    State::free_text(s.prefix);
    sock_shutdown();
    s.initialized = false;
    return false;
  }
  if (!env)
  {
    s.taggedFormat = false; // a re-init without env tags speaks the plain format again
    return true;
  }
  // An empty env still selects the tagged format; it is stored as null and written as "env=".
  State::set_text(s.env, env);
  State::set_text(s.circuit, circuit);
  State::set_text(s.application, application);
  State::set_text(s.platform, platform);
  State::set_text(s.project, project);
  State::set_text(s.host, host);
  s.taggedFormat = true;
  return true;
}
