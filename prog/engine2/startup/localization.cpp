// The localization table: loading CSV tables, lookups by key and language, missing-key reports.
#include "engine2/startup/localization.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>

#include "engine2/coreUtil/sortedNameTable.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/critSec.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/osApiWrappers/platformHelpers.h"
#include "engine2/base/platformInfo.h"
#include "engine2/startup/coreStartup.h"


// Loads CSV tables into one process-wide table of texts and answers lookups by key. A load reads a
// whole file, picks a column and hands the buffer to the CSV parser, which stores keys and texts
// through LocTableParserCB; the language-based loads then pack the strings into one block. A
// lookup turns a key into a handle, from the table first and the overrides second, and
// loc_text_of() turns the handle into a string. The loaders share one lock. The language list must
// be filled before full tables load, because its size sets their layout.
LocTable *loc_table = nullptr;

namespace
{
CritSec *loc_mutex = nullptr;
OAHashNameMap loc_missing_keys;
DynTab<uint32_t> loc_reported_misses;
SortedNameTable loc_overrides(false);
OAHashNameMap loc_override_texts;
// Table entries may point inside this block after compact_loc_texts(), and such a pointer must not
// go to memfree().
char *loc_text_block = nullptr;
size_t loc_text_block_size = 0;
char *store_language = nullptr;
char *store_language_resolved = nullptr;
char *forced_default_language = nullptr;
const char *english_variant_columns[3] = {"English", "English", "English"};
char *english_variant_copies[3] = {};

// Loaders that hold this lock call others that take it again, for example init_localization()
// through loc_table_load_column(), so the critical section must allow re-entry by its owner.
CritSec &loc_lock()
{
  // First use comes from the loaders on the main thread, before any worker asks for texts.
  if (!loc_mutex)
  {
    loc_mutex = new CritSec;
    create_critsec(loc_mutex, "loc");
  }
  return *loc_mutex;
}

const DataBlock *global_settings() { return settings_getter_hook ? settings_getter_hook() : nullptr; }

bool in_text_block(const char *p) { return loc_text_block && p >= loc_text_block && p < loc_text_block + loc_text_block_size; }

// A string inside the packed block is left alone; its bytes come back when the whole block is
// freed.
void free_text(char *p)
{
  if (p && !in_text_block(p))
    memfree(p);
}

LocTable *table() { return loc_table ? loc_table : (loc_table = new LocTable); }

char *dup_text(const char *s) { return s ? dup_string(s, default_allocator) : nullptr; }
// Empty input is stored as null, so null means "not set" in both cases. The old string is freed
// before the new one is copied, so s must not point into dst.
void replace_text(char *&dst, const char *s)
{
  if (dst)
    memfree(dst);
  dst = (s && *s) ? dup_text(s) : nullptr;
}

// Whole file, with an extra LF and a terminator when asked.
char *read_file(const char *file, int &len, bool add_lf)
{
  DFileHandle h = dfile_open(file, DF_READ);
  if (!h)
    return nullptr;
  int sz = dfile_length(h);
  if (sz < 0)
  {
    dfile_close(h);
    return nullptr;
  }
  // Two spare bytes cover the optional LF and the terminator: a 10-byte file gets 12 bytes, and
  // len becomes 11 with add_lf.
  char *buf = (char *)memalloc(sz + 2);
  int got = dfile_read(h, buf, sz);
  dfile_close(h);
  if (got != sz)
  {
    memfree(buf);
    return nullptr;
  }
  len = sz;
  if (add_lf)
    buf[len++] = '\n';
  buf[len] = 0;
  return buf;
}

// Tries the requested language, then the current one, and settles for column 0 when the file has
// neither, so the result is not negative.
int lang_column(const char *text, int len, const char *lang)
{
  int col = lang ? find_csv_lang_column(text, len, lang) : -1;
  if (col < 0)
    col = find_csv_lang_column(text, len, resolve_current_language());
  return col < 0 ? 0 : col;
}

// Skips parameters with another name or type. With three parameters, reverse visits indexes 2, 1,
// 0; the order matters because a text stored later replaces an earlier one in the same slot.
template <class F>
void for_each_file(const DataBlock *blk, bool reverse, F f)
{
  if (!blk)
    return;
  int nid = blk->getNameId("file");
  if (nid < 0)
    return;
  int n = blk->getParamCount();
  for (int k = 0; k < n; k++)
  {
    uint32_t i = reverse ? uint32_t(n - 1 - k) : uint32_t(k);
    if (blk->getParamNameId(i) == nid && blk->getParamType(i) == DataBlock::TYPE_STRING)
      f(blk->getStr(i));
  }
}

// Prefers a child block named after the platform and falls back to blk itself, so a per-platform
// split is optional.
const DataBlock *platform_choice(const DataBlock *blk)
{
  if (!blk)
    return nullptr;
  int nid = blk->getNameId(platform_name());
  const DataBlock *c = nid >= 0 ? blk->getBlockByNameId(nid) : nullptr;
  return c ? c : blk;
}

const DataBlock *child(const DataBlock &b, const char *name)
{
  int nid = b.getNameId(name);
  return nid >= 0 ? b.getBlockByNameId(nid) : nullptr;
}

// Pointers into the packed block are cleared before the block is freed, since the loops below
// would otherwise pass interior addresses to memfree().
void destroy_table(LocTable *t)
{
  if (loc_text_block)
  {
    for (char *&p : t->texts)
      if (in_text_block(p))
        p = nullptr;
    for (char *&p : t->fullTexts)
      if (in_text_block(p))
        p = nullptr;
    memfree(loc_text_block);
    loc_text_block = nullptr;
    loc_text_block_size = 0;
  }
  for (char *p : t->texts)
    if (p)
      memfree(p);
  for (char *p : t->fullTexts)
    if (p)
      memfree(p);
  delete t;
}
} // namespace

int LocTableParserCB::keyCount(bool full) { return full ? t.fullKeyMap.nameCount() : t.keyMap.nameCount(); }
char *LocTableParserCB::allocKeyText(int, int size) { return (char *)memalloc(size + 1, default_allocator); }
int LocTableParserCB::findKey(const char *key, bool full)
{
  if (!key)
    return -1;
  return full ? t.fullKeyMap.getNameId(key) : t.keyMap.getNameId(key);
}

// Takes ownership of text and frees it, so the caller must not touch the buffer afterwards. The
// key gets its null text slots here, before allocText() needs them.
bool LocTableParserCB::addKey(int, char *text, bool full)
{
  if (!full)
  {
    int b = t.keyMap.addNameId(text);
    while (t.texts.size() < b + 1)
      t.texts.push_back(nullptr);
    // Lowercasing happens in place, so the original spelling has to be in keyMap before this loop
    // runs.
    for (char *c = text; *c; c++)
      *c = ascii_tolower(*c);
    int e = t.keyMapLower.addNameId(text);
    // A new id means this lowercase form is seen for the first time, so the first spelling wins:
    // "Menu" (id 0) and "MENU" (id 1) share lowercase id 0, and lowerToKey[0] stays 0.
    if (e == t.lowerToKey.size())
      t.lowerToKey.push_back(b);
  }
  else
  {
    int b = t.fullKeyMap.addNameId(text);
    // Texts are laid out key by key with one slot per language. With 3 languages, key id 2 needs 9
    // slots and uses 6 to 8.
    int need = int(t.languageMap.nameCount()) * (b + 1);
    while (t.fullTexts.size() < need)
      t.fullTexts.push_back(nullptr);
  }
  memfree(text, default_allocator);
  return true;
}

// A negative lang selects the single-language table; otherwise key 2 and lang 1 of 3 languages
// give slot 2 * 3 + 1 = 7. The slot's previous text is freed first, which lets a later file
// override an earlier one.
char *LocTableParserCB::allocText(int key_id, int size, int lang)
{
  char **slot = lang < 0 ? &t.texts[key_id] : &t.fullTexts[key_id * int(t.languageMap.nameCount()) + lang];
  free_text(*slot);
  *slot = (char *)memalloc(size + 1, default_allocator);
  return *slot;
}

void LocTableParserCB::reserveRows(int rows) { t.fullTexts.reserve(rows * int(t.languageMap.nameCount())); }

bool loc_table_load_column(LocTable *t, const char *text, int len, int column, bool skip_header)
{
  CritSecLock l(loc_lock());
  LocTableParserCB cb(*t);
  return parse_csv(text, len, column, cb, skip_header);
}

bool loc_table_load_full(LocTable *t, const char *text, int len, const int *columns, int lang_count)
{
  CritSecLock l(loc_lock());
  LocTableParserCB cb(*t);
  return parseCsvV2Full(text, len, columns, lang_count, cb, true);
}

bool load_loc_table_file_for_lang(LocTable *t, const char *file, const char *lang)
{
  int len = 0;
  char *buf = read_file(file, len, true);
  if (!buf)
    return false;
  set_loc_current_file(file);
  bool ok = loc_table_load_column(t, buf, len, lang_column(buf, len, lang), true);
  memfree(buf);
  return ok;
}

bool load_full_loc_table_file(LocTable *t, const char *file)
{
  int len = 0;
  char *buf = read_file(file, len, false);
  if (!buf)
    return false;
  set_loc_current_file(file);
  int n = t->languageMap.nameCount();
  // Filled in id order, so a position in cols is the language id. A language the file lacks keeps
  // its negative lookup result.
  DynTab<int> cols;
  for (int i = 0; i < n; i++)
    cols.push_back(find_csv_lang_column(buf, len, t->languageMap.getName(i)));
  bool ok = loc_table_load_full(t, buf, len, cols.data, n);
  memfree(buf);
  return ok;
}

// Measures the strings, copies them into one allocation and redirects the slots. The slots
// themselves stay where they are, so handles that hold a slot address still work. With no texts
// the block becomes null.
void compact_loc_texts()
{
  LocTable *t = loc_table;
  if (!t)
    return;
  size_t total = 0;
  for (char *p : t->texts)
    if (p)
      total += strlen(p) + 1;
  for (char *p : t->fullTexts)
    if (p)
      total += strlen(p) + 1;
  char *blk = total ? (char *)memalloc(total, default_allocator) : nullptr;
  char *w = blk;
  auto pack = [&](DynTab<char *> &arr) {
    for (char *&p : arr)
      if (p)
      {
        size_t n = strlen(p) + 1;
        memcpy(w, p, n);
        // Released only after the copy. The previous block is still registered at this point, so
        // free_text() can recognise strings inside it and skip them.
        free_text(p);
        p = w;
        w += n;
      }
  };
  pack(t->texts);
  pack(t->fullTexts);
  if (loc_text_block)
    memfree(loc_text_block);
  loc_text_block = blk;
  loc_text_block_size = total;
}

// A file that fails is logged and makes the result false, but loading goes on with the rest, so a
// false return can leave a partly filled table.
bool init_localization(const DataBlock &settings, const char *lang)
{
  CritSecLock l(loc_lock());
  LocTable *t = table();
  replace_text(forced_default_language, settings.getStr("forceDefLang", nullptr));
  const char *language = lang ? lang : choose_full_translation_language(settings);
  set_english_variant_columns(language, &settings);
  bool reverse = settings.getBool("reverseLoad", false);
  bool ok = true;
  for_each_file(child(settings, "locTable"), reverse, [&](const char *f) {
    if (!load_loc_table_file_for_lang(t, f, language))
    {
      logerr("can't load localization table from %s", f);
      ok = false;
    }
  });
  t->pluralRule = select_plural_rule(language);

  const DataBlock *full = child(settings, "locTableFull");
  // Languages are registered before the files are read, because load_full_loc_table_file() looks
  // up one column per registered name and the slot layout depends on their count.
  if (full && full->getParamCount())
  {
    t->languageMap.reset();
    t->languageRules.clear();
    if (const DataBlock *tr = platform_choice(child(settings, "text_translation")))
      for (uint32_t i = 0; i < tr->getParamCount(); i++)
      {
        if (tr->getParamType(i) != DataBlock::TYPE_STRING)
          continue;
        const char *name = tr->getStr(i);
        // A repeated name would shift the later rules away from their language ids.
        if (t->languageMap.getNameId(name) >= 0)
          continue;
        t->languageMap.addNameId(name);
        t->languageRules.push_back(select_plural_rule(name));
      }
    for_each_file(full, reverse, [&](const char *f) {
      if (!load_full_loc_table_file(t, f))
      {
        logerr("can't load full localization table from %s", f);
        ok = false;
      }
    });
  }
  compact_loc_texts();
  return ok;
}

// Expects the caller to hold the lock. On failure, texts already stored stay as separate
// allocations until a later compaction.
static bool load_from_mem_impl(const char *data, int len, const char *lang)
{
  LocTable *t = table();
  const char *language = lang ? lang : resolve_current_language();
  set_english_variant_columns(language, nullptr);
  bool ok = loc_table_load_column(t, data, len, lang_column(data, len, language), true);
  if (ok)
    compact_loc_texts();
  return ok;
}

bool load_localization_from_mem(const char *data, int len, const char *lang)
{
  CritSecLock l(loc_lock());
  return load_from_mem_impl(data, len, lang);
}

bool load_localization_from_file(const char *file, const char *lang)
{
  CritSecLock l(loc_lock());
  LocTable *t = table();
  const char *language = lang ? lang : resolve_current_language();
  set_english_variant_columns(language, nullptr);
  bool ok = load_loc_table_file_for_lang(t, file, language);
  if (ok)
    compact_loc_texts();
  return ok;
}

// Ends the life of slot handles and of pointers from intern_loc_key(). The overrides are separate
// and stay until clear_loc_overrides().
void shutdown_localization()
{
  CritSec *cs = &loc_lock();
  enter_critsec(cs);
  if (loc_table)
    destroy_table(loc_table);
  loc_table = nullptr;
  loc_missing_keys.reset();
  loc_missing_keys.shrinkToFit();
  loc_mutex = nullptr;
  leave_critsec(cs);
  destroy_critsec(cs);
  delete cs;
}

bool load_col_from_csv(const char *file, int column, OAHashNameMap &keys, DynTab<char *> &texts)
{
  CritSecLock l(loc_lock());
  int len = 0;
  char *buf = read_file(file, len, true);
  if (!buf)
    return false;
  LoadColParserCB cb(keys, texts);
  bool ok = parse_csv(buf, len, column, cb, false);
  memfree(buf);
  return ok;
}

// Takes the column as given, without a language lookup, and doesn't compact, so its texts stay
// separate allocations.
bool load_loc_table_file(LocTable *t, const char *file, int column)
{
  CritSecLock l(loc_lock());
  int len = 0;
  char *buf = read_file(file, len, true);
  if (!buf)
    return false;
  LocTableParserCB cb(*t);
  bool ok = parse_csv(buf, len, column, cb, false);
  memfree(buf);
  return ok;
}

bool load_loc_table_file_locked(const char *file, int column)
{
  CritSecLock l(loc_lock());
  return load_loc_table_file(table(), file, column);
}

bool load_loc_table_from_mem_locked(const char *data, int len, int column)
{
  CritSecLock l(loc_lock());
  LocTableParserCB cb(*table());
  return parse_csv(data, len, column, cb, false);
}

// Loads the same column number from the listed files in written order, whatever reverseLoad says.
// A locTableFull block is logged as an error but doesn't change the result.
bool startup_localization(const DataBlock &settings, int column)
{
  CritSecLock l(loc_lock());
  LocTable *t = table();
  bool ok = true;
  for_each_file(child(settings, "locTable"), false, [&](const char *f) {
    if (!load_loc_table_file(t, f, column))
    {
      logerr("can't load localization table from %s", f);
      ok = false;
    }
  });
  if (child(settings, "locTableFull"))
    logerr("%s block not supported for %s", "locTableFull", "startup_localization");
  return ok;
}

static int find_loc_key_id(const char *key, bool ignore_case)
{
  LocTable *t = loc_table;
  if (!ignore_case)
    return t->keyMap.getNameId(key);
  size_t n = strlen(key);
  char small[256];
  // Keys of up to 255 characters fit the stack buffer with their terminator; longer ones go to the
  // heap.
  char *low = n < sizeof(small) ? small : (char *)memalloc(n + 1);
  for (size_t i = 0; i <= n; i++)
    low[i] = ascii_tolower(key[i]);
  int e = t->keyMapLower.getNameId(low);
  if (low != small)
    memfree(low);
  return e >= 0 && e < t->lowerToKey.size() ? t->lowerToKey[e] : -1;
}

// The table is asked before the overrides, so a loaded key hides an override. A found key gives a
// non-zero handle even if its text is null.
loc_text_handle_t get_loc_text_handle_silent(const char *key, bool ignore_case)
{
  if (!key || !*key || !loc_table)
    return 0;
  int id = find_loc_key_id(key, ignore_case);
  if (id >= 0)
    return (loc_text_handle_t)&loc_table->texts[id];
  SortedNameEntry *e = find_sorted_name(loc_overrides, key);
  // Both low bits mark an override, so a text at 0x1000 becomes 0x1003. This relies on the copy
  // being at least 4-byte aligned.
  if (e && e->value)
    return (loc_text_handle_t)e->value | 3;
  return 0;
}

loc_text_handle_t get_loc_text_handle(const char *key, bool ignore_case)
{
  loc_text_handle_t h = get_loc_text_handle_silent(key, ignore_case);
  if (h || !key || !*key || !loc_table)
    return h;
  CritSecLock l(loc_lock());
  // 32-bit FNV-1, multiply then xor, but with bytes sign-extended first: 0xE9 enters as
  // 0xFFFFFFE9. The sorted array holds hashes without keys, so two keys with equal hashes are
  // logged once.
  uint32_t hash = 0x811c9dc5u;
  for (const char *c = key; *c; c++)
    hash = (hash * 16777619u) ^ uint32_t(int32_t(int8_t(*c)));
  uint32_t *pos = std::lower_bound(loc_reported_misses.begin(), loc_reported_misses.end(), hash);
  if (pos == loc_reported_misses.end() || *pos != hash)
  {
    loc_reported_misses.insert(int(pos - loc_reported_misses.begin()), 1, &hash);
    debug("[LANG] error: no key '%s' in localization table", key);
  }
  return 0;
}

bool does_loc_text_exist(const char *key, bool ignore_case)
{
  if (!key || !*key || !loc_table)
    return false;
  return find_loc_key_id(key, ignore_case) >= 0;
}

const char *loc_text_of(loc_text_handle_t h)
{
  if (!h || !loc_table)
    return "";
  // Slot addresses are pointer-aligned and have zero low bits, so 3 identifies an override. Other
  // handles are followed through the slot, which picks up a text replaced since the lookup.
  if ((h & 3) == 3)
    return (const char *)(h & ~uintptr_t(3));
  const char *s = *(const char *const *)h;
  return s ? s : "";
}

const char *intern_loc_key(const char *key)
{
  if (!key)
    return nullptr;
  CritSecLock l(loc_lock());
  int id = loc_missing_keys.addNameId(key);
  return loc_missing_keys.getName(id);
}

// Returns null, not an empty string, when the key, language or text is missing. The index matches
// the layout used by allocText().
const char *getLocTextForLang(const char *key, const char *lang)
{
  if (!key || !*key || !lang || !*lang || !loc_table)
    return nullptr;
  int l = loc_table->languageMap.getNameId(lang);
  int k = loc_table->fullKeyMap.getNameId(key);
  if (l < 0 || k < 0)
    return nullptr;
  int idx = k * int(loc_table->languageMap.nameCount()) + l;
  return idx < loc_table->fullTexts.size() ? loc_table->fullTexts[idx] : nullptr;
}

int loc_select_plural_form(int n) { return loc_table && loc_table->pluralRule ? loc_table->pluralRule(n) : -1; }

int get_plural_form_for_lang(const char *lang, int n)
{
  if (!lang || !*lang || !loc_table)
    return -1;
  int id = loc_table->languageMap.getNameId(lang);
  if (id < 0 || id >= loc_table->languageRules.size())
    return -1;
  return loc_table->languageRules[id](n);
}

// Entry i of both arrays belongs to key id i. The pointers refer to the table's own strings, which
// a compaction moves, and a text can be null.
void export_loc_table(DynTab<const char *> &keys, DynTab<const char *> &texts)
{
  keys.clear();
  texts.clear();
  if (!loc_table)
    return;
  int n = loc_table->texts.size();
  keys.reserve(n);
  texts.reserve(n);
  for (int i = 0; i < n; i++)
  {
    keys.push_back(loc_table->keyMap.getName(i));
    texts.push_back(loc_table->texts[i]);
  }
}

// A store language wins over the platform preference. Its name goes through langAlias, and an
// unaliased name gets its first letter raised, so "german" becomes "German". Without a store
// language, a listed code maps to its language name and another code is returned unchanged.
const char *resolve_current_language()
{
  if (store_language && *store_language)
  {
    const char *name = store_language;
    if (const DataBlock *s = global_settings())
      if (const DataBlock *alias = child(*s, "langAlias"))
        name = alias->getStr(store_language, store_language);
    if (!store_language_resolved || strcmp(store_language_resolved, name) != 0)
      replace_text(store_language_resolved, name);
    if (store_language_resolved && !isupper((unsigned char)store_language_resolved[0]) &&
        strcmp(store_language_resolved, store_language) == 0)
      store_language_resolved[0] = (char)toupper((unsigned char)store_language_resolved[0]);
    return store_language_resolved ? store_language_resolved : "";
  }
  static const char *const codes[][2] = {
    {"ru", "Russian"},
    {"en", "English"},
    {"ja", "Japanese"},
    {"fr", "French"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"pl", "Polish"},
    {"cs", "Czech"},
    {"de", "German"},
    {"ro", "Romanian"},
    {"pt", "Portuguese"},
    {"tr", "Turkish"},
    {"hu", "Hungarian"},
    {"be", "Belarusian"},
    {"uk", "Ukrainian"},
    {"sr", "Serbian"},
    {"zh", "Chinese"},
  };
  const char *pref = get_preferred_language();
  if (!pref)
    return "";
  for (auto &c : codes)
    if (strcmp(pref, c[0]) == 0)
      return c[1];
  return pref;
}

// Not a pure query: with a store language set, it also writes the resolved name into the settings
// and then reads the result back from there.
const char *getCurrentLanguage()
{
  const char *lang = resolve_current_language();
  DataBlock *s = const_cast<DataBlock *>(global_settings());
  if (store_language && *store_language)
  {
    debug("settings language by steam lang: %s", lang);
    if (s)
      s->setStr("language", lang);
  }
  return s ? s->getStr("language", "English") : "English";
}

// The current language is accepted if full_translation lists it, ignoring case; a missing block or
// entry gives default_lang.
const char *choose_full_translation_language(const DataBlock &settings)
{
  const char *lang = resolve_current_language();
  if (const DataBlock *ft = platform_choice(child(settings, "full_translation")))
  {
    int nid = ft->getNameId("lang");
    for (uint32_t i = 0; nid >= 0 && i < ft->getParamCount(); i++)
      if (ft->getParamNameId(i) == nid && ft->getParamType(i) == DataBlock::TYPE_STRING &&
          ascii_stricmp(ft->getStr(i), lang) == 0)
        return lang;
  }
  return settings.getStr("default_lang", "English");
}

const char *set_english_variant_columns(const char *lang, const DataBlock *settings)
{
  if (settings)
  {
    static const char *const keys[3] = {"english_us", "english_gb", "english_other"};
    for (int i = 0; i < 3; i++)
    {
      replace_text(english_variant_copies[i], settings->getStr(keys[i], "English"));
      english_variant_columns[i] = english_variant_copies[i] ? english_variant_copies[i] : "";
    }
  }
  return lang;
}

int plural_form_one_other(int n) { return n == 1 ? 0 : 1; }
// Excluding 10 to 19 within each hundred rejects 12 to 14 and 112 to 114, while 22 to 24 pass.
static bool few(int n) { return (n % 10 >= 2 && n % 10 <= 4) && !(n % 100 >= 10 && n % 100 <= 19); }
// 1 and 21 give form 0, 3 and 22 give 1, and 5, 11 and 12 give 2.
int plural_form_ru(int n)
{
  if (n % 10 == 1 && n % 100 != 11)
    return 0;
  return few(n) ? 1 : 2;
}
// Form 0 is for 1 itself, so 21 gives 2 here while 22 gives 1.
int plural_form_pl(int n) { return n == 1 ? 0 : few(n) ? 1 : 2; }
// Compares the whole number, not its last digit, so 22 gives form 2.
int plural_form_cs(int n) { return n == 1 ? 0 : (n >= 2 && n <= 4) ? 1 : 2; }
// Zero needs its own test because 0 % 100 lies outside 1 to 19 and would give 2. 19 and 101 give
// form 1, 20 and 100 give 2.
int plural_form_ro(int n)
{
  if (n == 0)
    return 1;
  if (n == 1)
    return 0;
  return (n % 100 >= 1 && n % 100 <= 19) ? 1 : 2;
}
int plural_form_none(int) { return -1; }

// Names must match exactly, case included. The result is never null, so get_plural_form_for_lang()
// can call a stored rule without a test.
loc_plural_rule_t select_plural_rule(const char *lang)
{
  static const char *const one_other[] = {"English", "French", "Italian", "German", "Spanish", "Turkish", "Portuguese",
    "Hungarian", "Georgian", "Greek"};
  static const char *const ru[] = {"Russian", "Serbian", "Ukrainian", "Belarusian", "Croatian"};
  if (!lang)
    return plural_form_none;
  for (const char *l : one_other)
    if (strcmp(l, lang) == 0)
      return plural_form_one_other;
  for (const char *l : ru)
    if (strcmp(l, lang) == 0)
      return plural_form_ru;
  if (strcmp(lang, "Polish") == 0)
    return plural_form_pl;
  if (strcmp(lang, "Czech") == 0)
    return plural_form_cs;
  if (strcmp(lang, "Romanian") == 0)
    return plural_form_ro;
  return plural_form_none;
}

const char *language_to_locale(const char *lang)
{
  static const char *const tab[][2] = {
    {"Spanish", "es-ES"},
    {"English", "en-US"},
    {"German", "de-DE"},
    {"French", "fr-FR"},
    {"Dutch", "nl-NL"},
    {"Portuguese", "pt-PT"},
    {"Chinese", "zh-CN"},
    {"TChinese", "zh-SG"},
    {"Danish", "da-DK"},
    {"Finnish", "fi-FI"},
    {"Italian", "it-IT"},
    {"Japanese", "ja-JP"},
    {"Norwegian", "no-NO"},
    {"Polish", "pl-PL"},
    {"Russian", "ru-RU"},
    {"Korean", "ko-KR"},
    {"Swedish", "sv-SE"},
    {"Turkish", "tr-TR"},
    {"HChinese", "zh-CN"},
    {"Czech", "cs-CZ"},
    {"Ukrainian", "uk-UA"},
    {"Serbian", "sr-RS"},
    {"Hungarian", "hu-HU"},
    {"Belarusian", "be-BY"},
    {"Romanian", "ro-RO"},
    {"Hebrew", "he-IL"},
  };
  if (lang)
    for (auto &e : tab)
      if (ascii_stricmp(lang, e[0]) == 0)
        return e[1];
  return "en-US";
}

// A null or empty name clears the setting, after which has_store_language() returns false.
void set_store_language(const char *name) { replace_text(store_language, name); }
bool has_store_language() { return store_language != nullptr; }
const char *get_forced_default_language() { return forced_default_language; }

// The first text given for a key stays, and a key already in the table is refused. The entry gets
// its own copy because clear_loc_overrides() frees values one by one.
void add_loc_override(const char *key, const char *text)
{
  if (!key || !text)
    return;
  CritSecLock l(loc_lock());
  LocTable *t = table();
  if (t->keyMap.getNameId(key) >= 0)
    return;
  int tid = loc_override_texts.addNameId(text);
  SortedNameEntry *e = find_sorted_name(loc_overrides, key);
  if (e)
  {
    if (e->value)
      return;
    e->value = (uint64_t)(uintptr_t)dup_text(loc_override_texts.getName(tid));
    return;
  }
  SortedNameEntry ne{loc_overrides.copyName(key), (uint64_t)(uintptr_t)dup_text(loc_override_texts.getName(tid))};
  insert_sorted_name(loc_overrides, ne);
}

void add_loc_overrides_from_blk(const DataBlock &blk)
{
  for (uint32_t i = 0; i < blk.getParamCount(); i++)
    if (blk.getParamType(i) == DataBlock::TYPE_STRING)
      add_loc_override(blk.getName(blk.getParamNameId(i)), blk.getStr(i));
}

// Texts are freed before the entries holding their addresses are dropped. Override handles are
// unusable afterwards.
void clear_loc_overrides()
{
  CritSecLock l(loc_lock());
  for (SortedNameEntry &e : loc_overrides.entries)
    if (e.value)
      memfree((void *)(uintptr_t)e.value);
  loc_overrides.clear();
  loc_override_texts.reset();
  loc_override_texts.shrinkToFit();
}
