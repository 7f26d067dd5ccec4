/*
 * Checks how localization tables are loaded, searched and exported, and how the current language
 * is chosen. The fixture writes small CSV files into a temporary folder, names them in a settings
 * block, loads them and compares looked-up texts. Loaded tables, text overrides, the store
 * language and the log hook are shared process state, so the fixture installs its hook and a known
 * LANG before a test and shuts localization down after it. The plural rule test needs no files and
 * runs without the fixture.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine2/base/typedFormat.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/startup/coreStartup.h"
#include "engine2/startup/localization.h"
#include "tests/testUtil/tempFolder.h"

namespace
{
// The log hook is a plain function with no user pointer, so the captured lines have to live
// outside the fixture.
std::vector<std::string> log_lines;
// Expands the typed arguments into text and drops the level, so tests compare message wording
// alone.
int capture(int, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[1024];
  format_typed(buf, sizeof(buf), fmt, args, count);
  log_lines.push_back(buf);
  return 1;
}

struct LocTest : ::testing::Test
{
  testutil::TempFolder tmp{"loc_test"};
  std::string dir;
  log_hook_t old = nullptr;
  void SetUp() override
  {
    dir = tmp.path;
    log_lines.clear();
    old = set_log_hook(capture);
    // Gives the tests a known user language, German. As this runs before every fixture test, the
    // "ru" and "ja" values one test sets don't reach the next.
    setenv("LANG", "de_DE.UTF-8", 1);
  }
  void TearDown() override
  {
    // The hook goes back first, so anything logged during shutdown no longer reaches capture.
    set_log_hook(old);
    shutdown_localization();
  }
  // Writes in binary mode so the bytes arrive exactly as given, and returns the full path for use
  // in a settings block.
  std::string file(const char *name, const std::string &body)
  {
    std::string p = dir + "/" + name;
    FILE *f = fopen(p.c_str(), "wb");
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    return p;
  }
  DataBlock settings(const std::string &text)
  {
    DataBlock b;
    EXPECT_TRUE(b.loadText(text.c_str(), (int)text.size()));
    return b;
  }
  static std::string text(const char *key, bool ic = false)
  {
    loc_text_handle_t h = get_loc_text_handle_silent(key, ic);
    return h ? loc_text_of(h) : "<none>";
  }
};
} // namespace

// The pairs are a number and its expected form index. The Russian rows show the last digits
// deciding, with 11 to 14 apart: 21 gives 0 like 1, while 11 and 112 give 2. Language names match
// by exact case, so "english" gets the rule that answers -1, just as an unknown language does.
TEST(LocPlurals, Rules)
{
  struct Case
  {
    const char *lang;
    std::vector<std::pair<int, int>> nf;
  } cases[] = {
    {"Russian", {{1, 0}, {2, 1}, {5, 2}, {11, 2}, {21, 0}, {22, 1}, {112, 2}, {-1, 2}}},
    {"Romanian", {{0, 1}, {1, 0}, {19, 1}, {20, 2}, {101, 1}}},
    {"Polish", {{1, 0}, {3, 1}, {13, 2}, {22, 1}, {21, 2}}},
    {"Czech", {{1, 0}, {4, 1}, {5, 2}, {22, 2}}},
    {"English", {{1, 0}, {0, 1}, {2, 1}}},
    {"english", {{1, -1}}},
    {"Klingon", {{1, -1}}},
  };
  for (const Case &c : cases)
    for (auto [n, form] : c.nf)
      EXPECT_EQ(select_plural_rule(c.lang)(n), form) << c.lang << " " << n;
  // With no localization loaded there is no current plural rule, hence -1.
  EXPECT_EQ(loc_select_plural_form(1), -1);
  EXPECT_STREQ(language_to_locale("russian"), "ru-RU");
  EXPECT_STREQ(language_to_locale("Elvish"), "en-US");
}

TEST_F(LocTest, LoadsLanguageColumnAndLaterFileWins)
{
  // German is the second text column in a.csv and the first in b.csv, so the right answers need
  // the column to be found from each file's own header. Key x is in both files and shows which one
  // wins.
  std::string a = file("a.csv", "key;English;German\nui/OK;Ok;Gut\nx;ax;ay\n");
  std::string b = file("b.csv", "key;German;English\nx;bx;by\n");
  DataBlock s = settings("locTable{ file:t=\"" + a + "\"; file:t=\"" + b + "\" }");
  EXPECT_TRUE(init_localization(s, "German"));
  EXPECT_EQ(text("ui/OK"), "Gut");
  EXPECT_EQ(text("x"), "bx");
  EXPECT_EQ(text("UI/ok", true), "Gut");
  EXPECT_EQ(text("UI/ok"), "<none>");
  EXPECT_TRUE(does_loc_text_exist("ui/ok", true));
  EXPECT_EQ(loc_select_plural_form(1), 0);

  // The first table must go before the same files are loaded again. With reverseLoad the file
  // listed first wins, so x changes from "bx" to "ay".
  shutdown_localization();
  DataBlock r = settings("reverseLoad:b=yes; locTable{ file:t=\"" + a + "\"; file:t=\"" + b + "\" }");
  EXPECT_TRUE(init_localization(r, "German"));
  EXPECT_EQ(text("x"), "ay");
}

TEST_F(LocTest, MissingKeyReportedOnceAndFailedFileLogged)
{
  std::string a = file("a.csv", "key;English\nk1;one\n");
  DataBlock s = settings("locTable{ file:t=\"" + a + "\"; file:t=\"" + dir + "/none.csv\" }");
  EXPECT_FALSE(init_localization(s, "French")); // not in the header, nor the user's German: column 0
  EXPECT_EQ(text("k1"), "one");
  // Drops what the load itself logged, so the count below covers the two lookups alone.
  log_lines.clear();
  EXPECT_EQ(get_loc_text_handle("k"), 0u);
  EXPECT_EQ(get_loc_text_handle("k"), 0u);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0], "[LANG] error: no key 'k' in localization table");
  const char *shown = intern_loc_key("k");
  EXPECT_STREQ(shown, "k");
  // Compares pointers, not text: interning an equal key again must give back the same string.
  EXPECT_EQ(shown, intern_loc_key("k"));
  EXPECT_STREQ(loc_text_of(0), "");
}

TEST_F(LocTest, FullTableTakesRepeatedLanguageOnce)
{
  std::string f = file("full.csv", "key;English;Russian;German\nk;en;ru;de\n");
  // The language list has a duplicate and an integer parameter mixed in. English and Russian are
  // kept; German has a column in the file but isn't listed, so its text is null and its plural
  // form -1.
  DataBlock s = settings("locTableFull{ file:t=\"" + f +
                         "\" }\n"
                         "text_translation{ a:t=\"English\"; b:t=\"English\"; n:i=5; c:t=\"Russian\" }");
  EXPECT_TRUE(init_localization(s, "English"));
  EXPECT_STREQ(getLocTextForLang("k", "English"), "en");
  EXPECT_STREQ(getLocTextForLang("k", "Russian"), "ru");
  EXPECT_EQ(getLocTextForLang("k", "German"), nullptr);
  EXPECT_EQ(get_plural_form_for_lang("Russian", 21), 0);
  EXPECT_EQ(get_plural_form_for_lang("Russian", 5), 2);
  EXPECT_EQ(get_plural_form_for_lang("German", 5), -1);
}

TEST_F(LocTest, MemoryLoadOverridesAndLanguages)
{
  std::string csv = "key;English;German\nk;en;de\n";
  // No language is passed here, so the column comes from LANG, which SetUp made German.
  EXPECT_TRUE(load_localization_from_mem(csv.data(), (int)csv.size()));
  EXPECT_EQ(text("k"), "de"); // user's language
  // An override fills in for a key the table lacks and doesn't replace a table text. The first one
  // added for a key stays, and does_loc_text_exist doesn't count overrides.
  add_loc_override("k", "ignored");
  add_loc_override("o", "first");
  add_loc_override("o", "second");
  EXPECT_EQ(text("k"), "de");
  EXPECT_EQ(text("o"), "first");
  EXPECT_FALSE(does_loc_text_exist("o"));
  clear_loc_overrides();
  EXPECT_EQ(text("o"), "<none>");

  EXPECT_STREQ(resolve_current_language(), "German");
  setenv("LANG", "ru", 1);
  EXPECT_STREQ(resolve_current_language(), "Russian");
  // The user's language is taken if full_translation lists it, ignoring case, so "russian" comes
  // back as "Russian". Japanese isn't listed, so default_lang is used.
  DataBlock s = settings("default_lang:t=\"Polish\"; full_translation{ lang:t=\"russian\" }");
  EXPECT_STREQ(choose_full_translation_language(s), "Russian");
  setenv("LANG", "ja", 1);
  EXPECT_STREQ(choose_full_translation_language(s), "Polish");
  // A store language goes before LANG, which is still "ja" here. An empty string removes it again.
  set_store_language("french");
  EXPECT_TRUE(has_store_language());
  EXPECT_STREQ(resolve_current_language(), "French");
  set_store_language("");
  EXPECT_FALSE(has_store_language());
}

TEST_F(LocTest, StoreLanguageThroughAliases)
{
  install_settings_accessors();
  std::string text = "langAlias{ schinese:t=\"Chinese\" }";
  ASSERT_TRUE(global_settings_blk.loadText(text.c_str(), (int)text.size()));
  // Still English although LANG is German: this getter doesn't look at the environment. After the
  // resolve call below, both it and the "language" setting show the resolved name.
  EXPECT_STREQ(getCurrentLanguage(), "English");
  set_store_language("schinese");
  EXPECT_STREQ(resolve_current_language(), "Chinese");
  EXPECT_STREQ(getCurrentLanguage(), "Chinese");
  EXPECT_STREQ(global_settings_blk.getStr("language", ""), "Chinese");
  set_store_language("korean");
  EXPECT_STREQ(resolve_current_language(), "Korean");
  // Clears the store language and the global settings, which the fixture's TearDown doesn't reset.
  set_store_language(nullptr);
  global_settings_blk.reset();
}

TEST_F(LocTest, ColumnLoadersAndExport)
{
  std::string f = file("c.csv", "key;English;German\nk;en;de\n");
  OAHashNameMap keys;
  DynTab<char *> texts;
  // Columns count from the first one after the key, so 1 is German. The name id of a key is the
  // index of its text.
  EXPECT_TRUE(load_col_from_csv(f.c_str(), 1, keys, texts));
  ASSERT_EQ(texts.size(), 2); // the header is a row here
  EXPECT_STREQ(texts[keys.getNameId("key")], "German");
  EXPECT_STREQ(texts[keys.getNameId("k")], "de");
  // The loaded strings belong to the caller and must be freed one by one.
  for (char *t : texts)
    memfree(t);
  EXPECT_FALSE(load_col_from_csv((dir + "/none.csv").c_str(), 0, keys, texts));

  DataBlock s = settings("locTable{ file:t=\"" + f + "\" } locTableFull{}");
  // The column is given by number, so English is loaded in spite of the German LANG. The
  // locTableFull block is logged and the load still succeeds.
  EXPECT_TRUE(startup_localization(s, 0));
  EXPECT_EQ(log_lines.back(), "locTableFull block not supported for startup_localization");
  EXPECT_EQ(text("k"), "en");
  DynTab<const char *> ek, et;
  export_loc_table(ek, et);
  // The header counts as an entry here too, which puts "k" at index 1.
  ASSERT_EQ(ek.size(), 2);
  EXPECT_STREQ(ek[1], "k");
  EXPECT_STREQ(et[1], "en");
}
