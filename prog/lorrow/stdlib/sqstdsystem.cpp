// System (environment, shell, files) and time libraries.
#include "lorrow/stdlib/sqstdlib.h"
#include <stdlib.h>
#include <time.h>

namespace
{
// Wraps C library calls as script functions: arguments are read from stack index 2 upward, and the
// number returned says how many results were pushed. An unset environment variable gives null,
// while failed file operations raise a script error. The two registration functions expect the
// target table on top of the stack, and the argument vector goes into the root table instead.
SQInteger sys_getenv(SQVM *v)
{
  const SQChar *s;
  if (SQ_FAILED(sq_getstring(v, 2, &s)))
    return 0;
  const char *val = getenv(s);
  if (val)
    sq_pushstring(v, val, -1);
  else
    sq_pushnull(v);
  return 1;
}

SQInteger sys_system(SQVM *v)
{
  const SQChar *s;
  if (SQ_FAILED(sq_getstring(v, 2, &s)))
    return sq_throwerror(v, "wrong param");
  // The result of system() is passed on undecoded. On Linux it is a wait status, so a command that
  // exits with 1 gives 256.
  sq_pushinteger(v, system(s));
  return 1;
}

SQInteger sys_remove(SQVM *v)
{
  const SQChar *s = "";
  sq_getstring(v, 2, &s);
  if (remove(s) == -1)
    return sq_throwerror(v, "remove() failed");
  return 0;
}

SQInteger sys_rename(SQVM *v)
{
  const SQChar *from = "", *to = "";
  sq_getstring(v, 2, &from);
  sq_getstring(v, 3, &to);
  if (rename(from, to) == -1)
    return sq_throwerror(v, "rename() failed");
  return 0;
}

// Processor time used by the process, not elapsed time: 2,500,000 ticks become 2.5 seconds.
SQInteger time_clock(SQVM *v)
{
  sq_pushfloat(v, (SQFloat)((double)clock() / 1000000.0));
  return 1;
}

SQInteger time_time(SQVM *v)
{
  sq_pushinteger(v, (SQInteger)time(nullptr));
  return 1;
}

// Expects the table on top of the stack and leaves it there; after the two pushes it is at -3.
void setIntSlot(SQVM *v, const SQChar *name, SQInteger val)
{
  sq_pushstring(v, name, -1);
  sq_pushinteger(v, val);
  sq_rawset(v, -3);
}

// Takes an optional time and an optional format code. Without a time the current one is used; the
// character code of 'u' selects UTC and any other value local time.
SQInteger time_date(SQVM *v)
{
  time_t t;
  SQInteger it = 0, format = 'l';
  if (sq_gettop(v) > 1)
  {
    sq_getinteger(v, 2, &it);
    if (sq_gettop(v) > 2)
      sq_getinteger(v, 3, &format);
    t = (time_t)it;
  }
  else
    time(&t);
  struct tm tmv, *date;
  // The _r variants fill tmv on this stack instead of a static buffer shared by the process.
  date = format == 'u' ? gmtime_r(&t, &tmv) : localtime_r(&t, &tmv);
  if (!date)
    return sq_throwerror(v, "crt api failure");
  sq_newtable(v);
  setIntSlot(v, "sec", date->tm_sec);
  setIntSlot(v, "min", date->tm_min);
  setIntSlot(v, "hour", date->tm_hour);
  setIntSlot(v, "day", date->tm_mday);
  // Months count from 0, as do wday (0 is Sunday) and yday, while day counts from 1. Only the year
  // is adjusted: 124 becomes 2024.
  setIntSlot(v, "month", date->tm_mon);
  setIntSlot(v, "year", date->tm_year + 1900);
  setIntSlot(v, "wday", date->tm_wday);
  setIntSlot(v, "yday", date->tm_yday);
  return 1;
}

const SQRegFunction systemlib_funcs[] = {
  {"getenv", sys_getenv, 2, ".s"},
  {"system", sys_system, 2, ".s"},
  {"remove", sys_remove, 2, ".s"},
  {"rename", sys_rename, 3, ".ss"},
  {nullptr, nullptr, 0, nullptr},
};

// A count of 0 turns the argument check off for "clock"; -1 lets "date" be called with no
// arguments at all.
const SQRegFunction timelib_funcs[] = {
  {"clock", time_clock, 0, nullptr},
  {"time", time_time, 1, nullptr},
  {"date", time_date, -1, ".nn"},
  {nullptr, nullptr, 0, nullptr},
};
} // namespace

SQRESULT sqstd_registersystemlib(SQVM *v)
{
  sqstd_registerfuncs(v, systemlib_funcs);
  return SQ_OK;
}

SQRESULT sqstd_registertimelib(SQVM *v)
{
  sqstd_registerfuncs(v, timelib_funcs);
  return SQ_OK;
}

// Stores the arguments as the array `__argv` in the root table, including argv[0] if argc counts
// it. The stack is left as it was.
SQRESULT sqstd_setargv(SQVM *v, SQInteger argc, char **argv)
{
  sq_pushroottable(v);
  sq_pushstring(v, "__argv", -1);
  sq_newarray(v, 0);
  for (SQInteger i = 0; i < argc; i++)
  {
    sq_pushstring(v, argv[i], -1);
    sq_arrayappend(v, -2);
  }
  // Root table, name and array are on the stack; this takes the last two, and the pop below
  // removes the root table.
  sq_newslot(v, -3, SQFalse);
  sq_pop(v, 1);
  return SQ_OK;
}
