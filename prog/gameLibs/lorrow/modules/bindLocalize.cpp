// loc() fills named placeholders "{key}" first, then plural placeholders "{key=a/b/...}";
// a plural placeholder without its closing brace is left as written.
#include "gameLibs/lorrow/modules/bindLocalize.h"

#include "engine2/coreUtil/dynString.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/startup/localization.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <limits.h>
#include <string.h>
#include <string>

namespace
{
// Looks up localised texts by key for scripts, and fills placeholders in them from the slots of a
// script object. The plain getters return a text or a fallback, while loc sorts its optional
// arguments by type, chooses a text and passes it through two rewriting passes when an object was
// given. Named values go in first, then plural forms chosen by count. The same functions are bound
// either into a module table or into the root table. The localisation tables are shared engine
// state, which scripts can shut down and load again.
const char *loc_text_or(loc_text_handle_t h, const char *fallback) { return h ? loc_text_of(h) : fallback; }

const char *get_loc_text(const char *key) { return loc_text_or(get_loc_text_handle(key), intern_loc_key(key)); }
const char *get_loc_text_for_lang(const char *key, const char *lang) { return getLocTextForLang(key, lang); }
const char *get_current_language() { return getCurrentLanguage(); }

// A third argument switches to the silent lookup, even when it is null or another non-string; the
// key then stands in as the default. With the key alone the ordinary lookup is used.
SQInteger loc_text_ex(SQVM *v, bool ignore_case)
{
  const SQChar *key = nullptr;
  sq_getstring(v, 2, &key);
  const char *text;
  if (sq_gettop(v) >= 3)
  {
    const SQChar *def = nullptr;
    if (sq_gettype(v, 3) != OT_STRING || SQ_FAILED(sq_getstring(v, 3, &def)))
      def = key;
    text = loc_text_or(get_loc_text_handle_silent(key, ignore_case), def);
  }
  else
    text = loc_text_or(get_loc_text_handle(key, ignore_case), key);
  sq_pushstring(v, text, -1);
  return 1;
}
SQInteger get_loc_text_ex(SQVM *v) { return loc_text_ex(v, false); }
SQInteger get_loc_text_ex_ci(SQVM *v) { return loc_text_ex(v, true); }

SQInteger does_loc_text_exist_sq(SQVM *v)
{
  const SQChar *key = nullptr;
  sq_getstring(v, 2, &key);
  sq_pushbool(v, does_loc_text_exist(key) ? SQTrue : SQFalse);
  return 1;
}

SQInteger init_localization_sq(SQVM *v)
{
  // Checked before the shutdown, so a wrong argument leaves the current localisation in place.
  DataBlock *settings = Lorbind::ClassType<DataBlock>::GetInstance(v, 2, false);
  if (!settings)
  {
    Lorbind::raise_arg_type_error(v, 2, "DataBlock");
    return SQ_ERROR;
  }
  const SQChar *lang = nullptr;
  if (sq_gettop(v) >= 3)
    sq_getstring(v, 3, &lang);
  // The old tables go before the new ones load, so after a failed init the previous localisation
  // is not restored. LANG is null when the script gave none.
  shutdown_localization();
  if (!init_localization(*settings, lang))
    return sq_throwerror(v, "Failed to init localization - see log for details");
  return 0;
}

// The plural count of a value: integers, floats truncated, bools 0 or 1; false for others.
bool plural_count(SQVM *v, SQInteger idx, int &count)
{
  int64_t n = 0;
  switch (sq_gettype(v, idx))
  {
    case OT_INTEGER:
    {
      SQInteger i = 0;
      sq_getinteger(v, idx, &i);
      n = i;
      break;
    }
    case OT_FLOAT:
    case OT_BOOL: n = Lorbind::read_int64(v, idx); break;
    default: return false;
  }
  // Clamped, because a plain cast would turn 5000000000 into 705032704 and could select another
  // plural form.
  count = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n);
  return true;
}

// The alternative of FORM among the "/"-separated ALTS: -1 the last, a positive form its
// own (or the last when there are fewer), any other the first.
std::string plural_choice(const std::string &alts, int form)
{
  std::string item;
  int i = 0;
  size_t start = 0;
  for (;;)
  {
    size_t slash = alts.find('/', start);
    item = alts.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // For "a/b/c", form 1 stops at "b", form 5 runs on to "c", and -1 meets neither condition and
    // so also ends at "c". Without a slash the whole text is the one alternative.
    if (slash == std::string::npos || (form >= 0 && i == form) || (form < -1 && i == 0))
      return item;
    start = slash + 1;
    i++;
  }
}

// Handles the placeholders of one key from left to right. The search resumes where the last one
// began, so the inserted alternative is scanned as well.
void rewrite_plurals(DynString &work, const char *key, int count)
{
  std::string head = std::string("{") + key + "=";
  size_t from = 0;
  for (;;)
  {
    const char *text = work.str();
    const char *open = from <= size_t(work.length()) ? strstr(text + from, head.c_str()) : nullptr;
    if (!open)
      return;
    // The first '}' ends the placeholder, so an alternative cannot contain one by this time.
    const char *close = strchr(open, '}');
    if (!close)
      return;
    std::string placeholder(open, size_t(close - open + 1));
    size_t eq = placeholder.find('=');
    // For "{n=item/items}" the size is 14 and eq is 2, so 10 characters from index 3 give
    // "item/items".
    std::string alts = placeholder.substr(eq + 1, placeholder.size() - eq - 2);
    // Kept as an offset, since the pointers into the text may not outlive replaceAll.
    from = size_t(open - text);
    // the chosen alternative is shorter than the placeholder, so the text shrinks every round
    work.replaceAll(placeholder.c_str(), plural_choice(alts, loc_select_plural_form(count)).c_str());
  }
}

// Both passes over the slots of the object at IDX, in its iteration order.
void fill_placeholders(SQVM *v, SQInteger idx, DynString &work)
{
  // Names must be done first: in "{n=one {x}/many {x}}" the inner braces have to be gone before
  // the plural pass looks for its closing brace. A value inserted for one key can itself contain
  // "{other}", which is filled if that key comes later in the iteration.
  for (int pass = 1; pass <= 2; pass++)
  {
    SQInteger top = sq_gettop(v);
    // The null starts the iteration; sq_next then keeps its iterator in this stack slot. IDX has
    // to be an absolute position, as the stack grows above it.
    sq_pushnull(v);
    while (SQ_SUCCEEDED(sq_next(v, idx)))
    {
      const SQChar *key = nullptr;
      if (sq_gettype(v, -2) == OT_STRING && SQ_SUCCEEDED(sq_getstring(v, -2, &key)))
      {
        if (pass == 1)
        {
          const SQChar *value = nullptr;
          if (SQ_SUCCEEDED(sq_tostring(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &value)))
          {
            std::string named = std::string("{") + key + "}";
            // The value points into the string that sq_tostring pushed, so the pop comes after the
            // replacement.
            work.replaceAll(named.c_str(), value);
            sq_poptop(v);
          }
          else
            sq_reseterror(v);
        }
        else
        {
          int count = 0;
          if (plural_count(v, -1, count))
            rewrite_plurals(work, key, count);
        }
      }
      // Drops the key and value but keeps the iterator for the next sq_next.
      sq_settop(v, top + 1);
    }
    sq_settop(v, top);
  }
}

SQInteger loc(SQVM *v)
{
  // The binding mask lets null through as well as strings, and a null key gives null.
  if (sq_gettype(v, 2) != OT_STRING)
  {
    sq_pushnull(v);
    return 1;
  }
  const SQChar *key = nullptr;
  sq_getstring(v, 2, &key);
  bool ignoreCase = false;
  const SQChar *fallback = nullptr;
  SQInteger params = 0;
  SQInteger top = sq_gettop(v);
  // Optional arguments may come in any order; of several with the same role the last one counts.
  // Numbers and arrays, for example, raise an error.
  for (SQInteger i = 3; i <= top; i++)
    switch (SQObjectType t = sq_gettype(v, i))
    {
      case OT_NULL: break;
      case OT_BOOL:
      {
        SQBool b = SQFalse;
        sq_getbool(v, i, &b);
        ignoreCase = b != SQFalse;
        break;
      }
      case OT_STRING: sq_getstring(v, i, &fallback); break;
      case OT_TABLE:
      case OT_CLASS:
      case OT_INSTANCE: params = i; break;
      default: return sqstd_throwerrorf(v, "Unexpected argument #%d type %X for loc(%s)", int(i), unsigned(t), key);
    }
  loc_text_handle_t h = get_loc_text_handle_silent(key, ignoreCase);
  // An empty fallback string still counts as given. The fallback or the key is filled with
  // placeholders just like a found text.
  const char *text = h ? loc_text_of(h) : fallback ? fallback : key;
  if (!params)
  {
    sq_pushstring(v, text, -1);
    return 1;
  }
  DynString work(text);
  fill_placeholders(v, params, work);
  sq_pushstring(v, work.str(), -1);
  return 1;
}

// A template because the target is a Lorbind::Table for the module but a Lorbind::Object for the
// root placement.
template <class T>
void bind_root_set(T &t)
{
  t.BindFunction("getLocText", get_loc_text)
    .BindFunction("getLocTextForLang", get_loc_text_for_lang)
    .BindNative("getLocTextEx", get_loc_text_ex, -2, ".s")
    .BindNative("getLocTextExCI", get_loc_text_ex_ci, -2, ".s")
    .BindFunction("getCurrentLanguage", get_current_language);
}
} // namespace

void bindlorrow::bind_tarsel_localize(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  t.BindNative("loc", loc, -2, ".s|o");
  bind_root_set(t);
  t.BindNative("doesLocTextExist", does_loc_text_exist_sq, 2, ".s")
    .BindNative("initLocalization", init_localization_sq, -2, ".xs");
  module_mgr->addNativeModule("tarsel.localize", t);
}

void bindlorrow::register_loc_functions_in_root(SQVM *vm)
{
  Lorbind::RootTable root(vm);
  root.BindNative("loc", loc, -2, ".s|o");
  Lorbind::Object tarsel = root.GetSlot("tarsel");
  // An existing table keeps its other slots; anything else under that name is replaced.
  if (tarsel.GetType() != OT_TABLE)
  {
    tarsel = Lorbind::Table(vm);
    root.SetSlot("tarsel", tarsel);
  }
  bind_root_set(tarsel);
}
