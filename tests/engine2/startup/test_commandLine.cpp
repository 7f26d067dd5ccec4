/*
 * Checks how the command line is stored and searched, how argument memory is reused for the
 * process title, and what core startup sets up. store_command_line_args fills the global
 * command_line_args, and find_arg_value_by_name walks it from an index that the caller keeps, so
 * repeated calls return repeated options in turn. The tests share these globals, so each lookup
 * test stores its own words first. The check for the "n/a" processor text holds only as long as
 * startup_core_init has not run in the process.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/startup/commandLine.h"
#include "engine2/startup/coreStartup.h"

namespace
{
// Stores WORDS (program path first) as the command line.
void set_args(std::vector<std::string> words)
{
  // Static so that the characters outlive this call, since the process title functions go on using
  // the caller's argument memory.
  static std::vector<std::string> keep;
  keep = std::move(words);
  std::vector<char *> v;
  for (std::string &w : keep)
    v.push_back(w.data());
  v.push_back(nullptr);
  store_command_line_args(int(keep.size()), v.data());
}
std::string val(const char *v) { return v ? v : "<null>"; }
} // namespace

TEST(CommandLine, CpuTextBeforeStartup) { EXPECT_STREQ(cpu_features_text, "n/a"); }

TEST(CommandLine, LookupSequenceWithIterator)
{
  set_args({"prog", "-name", "-other", "-name=a=b"});
  // The match at 1 has no value because word 2 is an option itself, yet the index moves past both,
  // to 3. The match at 3 is split at its first '=', giving "a=b" and index 4. After that the
  // default comes back and the index stays at 4.
  int it = 1;
  EXPECT_EQ(val(find_arg_value_by_name("name", it, "def")), "");
  EXPECT_EQ(it, 3);
  EXPECT_EQ(val(find_arg_value_by_name("name", it, "def")), "a=b");
  EXPECT_EQ(it, 4);
  EXPECT_EQ(val(find_arg_value_by_name("name", it, "def")), "def");
  EXPECT_EQ(it, 4);
}

TEST(CommandLine, OptionWordsAndValues)
{
  // Names match whole and with case. The word after an option is its value unless it looks like an
  // option: "/other" does, but "/usr/bin" has a second slash and counts as a path, and a bare "-"
  // or "--" is a value too. A slash after the ':' does not make a path, so "/config:a/b:i=1" is
  // still an option.
  struct Case
  {
    std::vector<std::string> words;
    const char *name;
    const char *want;
  } cases[] = {
    {{"/usr/bin/prog", "-name"}, "name", ""},
    {{"p", "--name:x"}, "name", "x"},
    {{"p", "/name=y"}, "name", "y"},
    {{"p", "-Name:x"}, "name", "<null>"},
    {{"p", "-namex:x"}, "name", "<null>"},
    {{"p", "-name:"}, "name", ""},
    {{"p", "-name", "-"}, "name", "-"},
    {{"p", "-name", "--"}, "name", "--"},
    {{"p", "-name", "value"}, "name", "value"},
    {{"p", "-name", "/usr/bin"}, "name", "/usr/bin"},
    {{"p", "-name", "/other"}, "name", ""},
    {{"p", "-addpath:/games/x"}, "addpath", "/games/x"},
    {{"p", "-rootdir", "/Users/me/game"}, "rootdir", "/Users/me/game"},
    {{"p", "-config:graphics/quality:t=high"}, "config", "graphics/quality:t=high"},
    {{"p", "/config:a/b:i=1"}, "config", "a/b:i=1"},
    {{"p", "/usr/bin"}, "usr", "<null>"},
    {{"p", "", "-", "--", "/"}, "", "<null>"},
    {{"/Applications/x.app/Contents/MacOS/x"}, "Applications", "<null>"},
  };
  for (const Case &c : cases)
  {
    set_args(c.words);
    int it = 1;
    // The last case has only the program path, so the failure message falls back to word 0.
    EXPECT_EQ(val(find_arg_value_by_name(c.name, it, nullptr)), c.want) << c.words[1 < c.words.size() ? 1 : 0];
  }
  // entry 0 is never an option even when the search starts there
  set_args({"/usr/bin/x", "-a"});
  int it = 0;
  EXPECT_EQ(val(find_arg_value_by_name("usr", it, nullptr)), "<null>");
}

TEST(CommandLine, RepeatedOptionsAndStoredCopies)
{
  set_args({"p", "-addpath:a", "", "-addpath:b", "-name", "value", "-x"});
  ASSERT_EQ(command_line_args.argc, 7);
  EXPECT_STREQ(command_line_args.argv[2], "");
  EXPECT_EQ(command_line_args.argv[7], nullptr);
  int it = 1;
  EXPECT_EQ(val(find_arg_value_by_name("addpath", it, nullptr)), "a");
  EXPECT_EQ(val(find_arg_value_by_name("addpath", it, nullptr)), "b");
  EXPECT_EQ(val(find_arg_value_by_name("addpath", it, nullptr)), "<null>");
  it = 1;
  EXPECT_EQ(val(find_arg_value_by_name("name", it, nullptr)), "value");
  // The match at 4 took word 5 as its value, so the search goes on at 6.
  EXPECT_EQ(it, 6);
  // a shorter second command line frees the tail
  set_args({"q"});
  EXPECT_EQ(command_line_args.argc, 1);
  EXPECT_STREQ(command_line_args.argv[0], "q");
  EXPECT_EQ(command_line_args.argv[1], nullptr);
}

TEST(CommandLine, ProcessTitleAreaAndEnvironment)
{
  // a contiguous argument run as the system lays it out
  char area[] = "prog\0-a\0-bb";
  // The words start at offsets 0, 5 and 8, and the last terminator is at 11. After storing,
  // argv[1] and argv[2] point at that terminator and read as empty, while command_line_args keeps
  // its own copies. This frees the whole area for a title of up to 10 characters.
  char *argv[] = {area, area + 5, area + 8, nullptr};
  store_command_line_args(3, argv);
  EXPECT_EQ(argv[1], area + 11);
  EXPECT_EQ(argv[2], area + 11);
  EXPECT_STREQ(command_line_args.argv[1], "-a");
  EXPECT_EQ(get_process_title(), area);
  EXPECT_EQ(set_process_title("a very long title"), 10);
  EXPECT_EQ(std::string(area, 10), "a very lon");
  // A shorter title must also clear what is left of the longer one, so ten zero bytes follow the
  // 'x'.
  EXPECT_EQ(set_process_title("x"), 1);
  EXPECT_EQ(std::string(area, 11), std::string("x\0\0\0\0\0\0\0\0\0\0", 11));
  extern char **environ;
  // After storing, the process uses command_line_env as its environment, and setenv must still be
  // able to add to it.
  EXPECT_EQ(environ, command_line_env);
  setenv("SK_TEST_VAR", "1", 1);
  EXPECT_STREQ(getenv("SK_TEST_VAR"), "1");
}

TEST(CoreStartup, SeedCpuTextAndSettingsHooks)
{
  startup_core_init();
  EXPECT_STRNE(cpu_features_text, "n/a");
  EXPECT_EQ(cpu_features_text[0], '<');
  EXPECT_NE(strstr(cpu_features_text, "SSE"), nullptr);

  engine_random_seed = 1;
  int r = engine_rnd();
  // From seed 1 the new seed is 1103527590. Shifted right by 16 that is 16838, which already fits
  // in 15 bits and is the number returned.
  EXPECT_EQ(engine_random_seed, 1103515245u + 12345u);
  EXPECT_EQ(r, int(((1103515245u + 12345u) >> 16) & 0x7FFF));
  init_random_seed();

  EXPECT_EQ(settings_getter_hook, nullptr);
  install_settings_accessors();
  ASSERT_NE(settings_getter_hook, nullptr);
  EXPECT_EQ(settings_getter_hook(), &global_settings_blk);
  EXPECT_EQ(params_getter_hook(), &global_params_blk);
  // Gives the block one parameter, so that the count of 0 after the release means it was really
  // emptied.
  global_settings_blk.addInt("x", 1);
  release_settings_shared_names();
  EXPECT_EQ(global_settings_blk.getParamCount(), 0u);
}
