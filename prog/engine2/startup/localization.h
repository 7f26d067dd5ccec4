/*
 * Declares a table of texts with loaders that fill it and lookups that read it. Set-up code calls
 * init_localization(), or startup_localization() for a fixed column, and callers then turn keys
 * into handles and handles into strings. Overrides supply texts for keys the table lacks, and
 * shutdown_localization() releases the table.
 */
#pragma once
// Process-wide localization table: texts by key in the current language, and by key and language.

#include <stdint.h>

#include "engine2/coreUtil/csvParser.h"
#include "engine2/coreUtil/dynTab.h"
#include "engine2/coreUtil/oaHashNameMap.h"

class DataBlock;

// Maps a count to a plural form index; -1 means that no rule applies.
typedef int (*loc_plural_rule_t)(int n);
// Address of a table slot, or of an override text with the low two bits set to 3.
typedef uintptr_t loc_text_handle_t;

// Arrays run parallel to the maps: an id from a map leads to its array entry, so names and slots
// must be added together.
struct LocTable
{
  // Indexed by keyMap id; an entry is null until a text is stored.
  DynTab<char *> texts;
  OAHashNameMap keyMap;
  // Null until init_localization() selects a rule; loc_select_plural_form() returns -1 till then.
  loc_plural_rule_t pluralRule = nullptr;
  OAHashNameMap keyMapLower;
  // Turns a keyMapLower id into the keyMap id of the first spelling added.
  DynTab<int32_t> lowerToKey;
  // One row per fullKeyMap id with a column per languageMap id, so a different language count
  // would change where each text belongs.
  DynTab<char *> fullTexts;
  OAHashNameMap fullKeyMap;
  OAHashNameMap languageMap;
  // Entry i is the rule for language id i.
  DynTab<loc_plural_rule_t> languageRules;
};

// Receives keys and texts from the CSV parser and writes them straight into t, which must outlive
// this object.
struct LocTableParserCB : ICsvParserCB
{
  LocTable &t;
  explicit LocTableParserCB(LocTable &tab) : t(tab) {}
  void reserveKeys(int) override {}
  int keyCount(bool full) override;
  char *allocKeyText(int key_id, int size) override;
  int findKey(const char *key, bool full) override;
  bool addKey(int key_id, char *text, bool full) override;
  char *allocText(int key_id, int size, int lang) override;
  void addText(int, const char *) override {}
  void reserveRows(int rows) override;
};

extern LocTable *loc_table;

bool loc_table_load_column(LocTable *t, const char *text, int len, int column, bool skip_header);
bool loc_table_load_full(LocTable *t, const char *text, int len, const int *columns, int lang_count);
bool load_loc_table_file_for_lang(LocTable *t, const char *file, const char *lang);
bool load_full_loc_table_file(LocTable *t, const char *file);
void compact_loc_texts();

bool init_localization(const DataBlock &settings, const char *lang = nullptr);
bool load_localization_from_mem(const char *data, int len, const char *lang = nullptr);
void shutdown_localization();
bool load_col_from_csv(const char *file, int column, OAHashNameMap &keys, DynTab<char *> &texts);
bool startup_localization(const DataBlock &settings, int column);
bool load_loc_table_file(LocTable *t, const char *file, int column);
bool load_loc_table_file_locked(const char *file, int column);
bool load_loc_table_from_mem_locked(const char *data, int len, int column);
bool load_localization_from_file(const char *file, const char *lang = nullptr);

loc_text_handle_t get_loc_text_handle(const char *key, bool ignore_case = false);
loc_text_handle_t get_loc_text_handle_silent(const char *key, bool ignore_case = false);
bool does_loc_text_exist(const char *key, bool ignore_case = false);
const char *loc_text_of(loc_text_handle_t h);
const char *intern_loc_key(const char *key);
const char *getLocTextForLang(const char *key, const char *lang);
int loc_select_plural_form(int n);
int get_plural_form_for_lang(const char *lang, int n);
void export_loc_table(DynTab<const char *> &keys, DynTab<const char *> &texts);

const char *resolve_current_language();
const char *getCurrentLanguage();
const char *choose_full_translation_language(const DataBlock &settings);
const char *set_english_variant_columns(const char *lang, const DataBlock *settings);
loc_plural_rule_t select_plural_rule(const char *lang);
const char *language_to_locale(const char *lang);
void set_store_language(const char *name);
bool has_store_language();
const char *get_forced_default_language();

void add_loc_override(const char *key, const char *text);
void add_loc_overrides_from_blk(const DataBlock &blk);
void clear_loc_overrides();

int plural_form_one_other(int n);
int plural_form_ru(int n);
int plural_form_pl(int n);
int plural_form_cs(int n);
int plural_form_ro(int n);
int plural_form_none(int n);
