// Calendar conversions use the process's time zone (localtime_r, mktime) and UTC
// (gmtime_r, timegm); the platform normalises out-of-range fields.
#include "gameLibs/lorrow/modules/bindTime.h"

#include "engine2/base/timeUtil.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{
constexpr size_t FORMAT_BUF = 64; // bytes of the formatted texts, terminator included

// Integer unchanged, float truncated to 32 bits, bool 0 or 1, else 0.
int64_t number_arg(SQVM *v, SQInteger idx)
{
  switch (sq_gettype(v, idx))
  {
    case OT_INTEGER:
    {
      SQInteger i = 0;
      sq_getinteger(v, idx, &i);
      return i;
    }
    case OT_FLOAT:
    case OT_BOOL: return Lorbind::read_int32(v, idx);
    default: return 0;
  }
}

int table_field(SQVM *v, SQInteger table_idx, const char *key, int def)
{
  SQInteger top = sq_gettop(v);
  sq_pushstring(v, key, -1);
  int r = def;
  if (SQ_SUCCEEDED(sq_get(v, table_idx)))
  {
    SQObjectType t = sq_gettype(v, -1);
    r = (t == OT_INTEGER || t == OT_FLOAT || t == OT_BOOL) ? Lorbind::read_int32(v, -1) : 0;
  }
  sq_settop(v, top);
  return r;
}

void push_timetbl(SQVM *v, const struct tm &t)
{
  sq_newtable(v);
  const std::pair<const char *, int> fields[] = {{"year", t.tm_year + 1900}, {"month", t.tm_mon}, {"day", t.tm_mday},
    {"hour", t.tm_hour}, {"min", t.tm_min}, {"sec", t.tm_sec}, {"dayOfWeek", t.tm_wday}};
  for (auto &f : fields)
  {
    sq_pushstring(v, f.first, -1);
    sq_pushinteger(v, f.second);
    sq_newslot(v, -3, SQFalse);
  }
}

struct tm timetbl_arg(SQVM *v, SQInteger idx, bool local)
{
  struct tm t;
  memset(&t, 0, sizeof(t));
  t.tm_year = table_field(v, idx, "year", 1970) - 1900;
  t.tm_mon = table_field(v, idx, "month", 0);
  t.tm_mday = table_field(v, idx, "day", 1);
  t.tm_hour = table_field(v, idx, "hour", 0);
  t.tm_min = table_field(v, idx, "min", 0);
  t.tm_sec = table_field(v, idx, "sec", 0);
  t.tm_isdst = local ? -1 : 0;
  return t;
}

SQInteger get_time_msec(SQVM *v)
{
  sq_pushinteger(v, SQInteger(int32_t(getCurTime())));
  return 1;
}

SQInteger get_local_unixtime(SQVM *v)
{
  sq_pushinteger(v, SQInteger(time(nullptr)));
  return 1;
}

// Checked as a bound function's arguments are (no type mask).
SQInteger format_unixtime(SQVM *v)
{
  if (!Lorbind::check_args<const char *, int64_t>(v, 2))
    return SQ_ERROR;
  const char *fmt = "";
  sq_getstring(v, 2, &fmt);
  time_t t = time_t(number_arg(v, 3));
  struct tm tmv;
  char buf[FORMAT_BUF];
  // strftime gives 0 when the text does not fit: the result is then empty
  size_t n = localtime_r(&t, &tmv) ? strftime(buf, sizeof(buf), fmt, &tmv) : 0;
  buf[n] = 0;
  sq_pushstring(v, buf, SQInteger(n));
  return 1;
}

SQInteger to_timetbl(SQVM *v, bool local)
{
  SQInteger i = 0;
  sq_getinteger(v, 2, &i);
  time_t t = time_t(i);
  struct tm tmv;
  if (!(local ? localtime_r(&t, &tmv) : gmtime_r(&t, &tmv)))
    memset(&tmv, 0, sizeof(tmv));
  push_timetbl(v, tmv);
  return 1;
}
SQInteger unixtime_to_local_timetbl(SQVM *v) { return to_timetbl(v, true); }
SQInteger unixtime_to_utc_timetbl(SQVM *v) { return to_timetbl(v, false); }

SQInteger local_timetbl_to_unixtime(SQVM *v)
{
  struct tm t = timetbl_arg(v, 2, true);
  sq_pushinteger(v, SQInteger(mktime(&t)));
  return 1;
}

SQInteger utc_timetbl_to_unixtime(SQVM *v)
{
  struct tm t = timetbl_arg(v, 2, false);
  sq_pushinteger(v, SQInteger(timegm(&t)));
  return 1;
}

// The argument as text by the language's conversion; null when it cannot be made.
bool text_arg(SQVM *v, SQInteger idx, std::string &out)
{
  SQInteger top = sq_gettop(v);
  const char *s = nullptr;
  bool ok = SQ_SUCCEEDED(sq_tostring(v, idx)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s;
  if (ok)
    out = s;
  sq_settop(v, top);
  return ok;
}

SQInteger parse_msec(SQVM *v)
{
  std::string text;
  int64_t ms = 0;
  if (text_arg(v, 2, text) && bindlorrow::iso8601_parse_msec(text.c_str(), ms))
    sq_pushinteger(v, ms);
  else
    sq_pushnull(v);
  return 1;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b) != 0 && ((a < 0) != (b < 0))); }

SQInteger parse_unix_time(SQVM *v)
{
  std::string text;
  int64_t ms = 0;
  if (text_arg(v, 2, text) && bindlorrow::iso8601_parse_msec(text.c_str(), ms))
    sq_pushinteger(v, floor_div(ms, 1000));
  else
    sq_pushnull(v);
  return 1;
}

SQInteger format_msec(SQVM *v)
{
  char buf[FORMAT_BUF];
  sq_pushstring(v, bindlorrow::iso8601_format_msec(number_arg(v, 2), buf, sizeof(buf)), -1);
  return 1;
}

SQInteger format_unix_time(SQVM *v)
{
  char buf[FORMAT_BUF];
  sq_pushstring(v, bindlorrow::iso8601_format_msec(number_arg(v, 2) * 1000, buf, sizeof(buf)), -1);
  return 1;
}
} // namespace

// Minutes east of UTC of the zone at P: "Z" or "z" is 0, "+hh:mm" or "-hh:mm" (hours 00-23, minutes 00-59)
// its offset, an end of text 0 (no zone is UTC), other text 0 as well (read as before). False for a zone
// designator that is no zone: "+01:00Z", "-24:00", "+1", "Zx".
static bool zone_offset(const char *p, int &minutes)
{
  minutes = 0;
  if (*p == 'Z' || *p == 'z')
    return p[1] == 0;
  if (*p != '+' && *p != '-')
    return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(p[1]) || !digit(p[2]) || p[3] != ':' || !digit(p[4]) || !digit(p[5]) || p[6] != 0)
    return false;
  int hh = (p[1] - '0') * 10 + (p[2] - '0'), mm = (p[4] - '0') * 10 + (p[5] - '0');
  if (hh > 23 || mm > 59)
    return false;
  minutes = (*p == '-' ? -1 : 1) * (hh * 60 + mm);
  return true;
}

bool bindlorrow::iso8601_parse_msec(const char *text, int64_t &msec)
{
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, used = 0;
  char sep = 0;
  if (!text || sscanf(text, "%4d-%2d-%2d%c%2d:%2d:%n", &year, &month, &day, &sep, &hour, &minute, &used) < 6 ||
      (sep != 'T' && sep != 't') || used == 0)
    return false;
  // The seconds as %lf reads them, any fraction; then the zone.
  const char *secText = text + used;
  char *end = nullptr;
  double sec = strtod(secText, &end);
  int offset = 0;
  if (end == secText || !zone_offset(end, offset))
    return false;
  if (!(sec >= 0 && sec < 60) || unsigned(minute) > 59 || unsigned(hour) > 23 || day < 1 || day > 31 || year < 1900 ||
      month < 1 || month > 12)
    return false;
  int whole = int(sec);
  // a hair over the truncation: 5.678 is stored as 5.67799999..., still 678 ms
  int ms = int((sec - whole) * 1000 + 1e-6);
  struct tm t;
  memset(&t, 0, sizeof(t));
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = whole;
  msec = (int64_t(timegm(&t)) - int64_t(offset) * 60) * 1000 + ms;
  return true;
}

const char *bindlorrow::iso8601_format_msec(int64_t msec, char *out, size_t size)
{
  int64_t secs = floor_div(msec, 1000);
  int ms = int(msec - secs * 1000);
  time_t t = time_t(secs);
  struct tm tmv;
  if (!gmtime_r(&t, &tmv))
    memset(&tmv, 0, sizeof(tmv));
  if (ms)
    snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
      tmv.tm_min, tmv.tm_sec, ms);
  else
    snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
      tmv.tm_min, tmv.tm_sec);
  return out;
}

void bindlorrow::bind_tarsel_time(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  t.BindNative("get_time_msec", get_time_msec, 1)
    .BindNative("get_local_unixtime", get_local_unixtime, 1)
    .BindNative("format_unixtime", format_unixtime, 3)
    .BindNative("unixtime_to_local_timetbl", unixtime_to_local_timetbl, 2, ".i")
    .BindNative("local_timetbl_to_unixtime", local_timetbl_to_unixtime, 2, ".t")
    .BindNative("unixtime_to_utc_timetbl", unixtime_to_utc_timetbl, 2, ".i")
    .BindNative("utc_timetbl_to_unixtime", utc_timetbl_to_unixtime, 2, ".t");
  module_mgr->addNativeModule("tarsel.time", t);
}

void bindlorrow::bind_tarsel_iso8601(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  // each reads its first argument and ignores any more; at least one keeps a call from reading past its frame
  t.BindNative("parse_msec", parse_msec, -2)
    .BindNative("parse_unix_time", parse_unix_time, -2)
    .BindNative("format_msec", format_msec, -2)
    .BindNative("format_unix_time", format_unix_time, -2);
  module_mgr->addNativeModule("tarsel.iso8601", t);
}
