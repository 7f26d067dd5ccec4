/*
 * Checks the folder lookup functions against the real file system and the log. One test compares
 * the executable, working and temp directories with what the system reports. The other follows the
 * table of named locations from before folders_initialize through adding, re-adding, loading from
 * a block and removing. That test points HOME at a scratch folder first, because the game data
 * path is built from it, and puts HOME back at the end. Messages arrive through a log hook in a
 * global vector, which is cleared before the steps whose output is checked.
 */
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/folders.h"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "tests/testUtil/tempFolder.h"

namespace
{
std::vector<std::string> g_lines;
int line_hook(int, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  std::string f = fmt;
  for (int i = 0; i < count; i++)
  {
    // Meant for two-character specifiers such as %s or %d: each round replaces the first '%' still
    // left and the character after it.
    size_t p = f.find('%');
    if (p == std::string::npos || p + 1 >= f.size())
      break;
    std::string v = args[i].kind == FmtArg::TYPE_STR ? (args[i].value.s ? args[i].value.s : "") : std::to_string(args[i].value.i);
    f.replace(p, 2, v);
  }
  g_lines.push_back(f);
  return 0;
}

bool is_dir(const std::string &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Minimal block with the interface folders_load_locations reads.
struct FakeBlock
{
  enum
  {
    TYPE_STRING = 1,
    TYPE_INT = 2
  };
  struct P
  {
    const char *name;
    int type;
    const char *text;
  };
  std::vector<P> params;
  uint32_t getParamCount() const { return (uint32_t)params.size(); }
  int getParamType(uint32_t i) const { return params[i].type; }
  // The index doubles as the name id, so getName can look straight into params.
  int getParamNameId(uint32_t i) const { return (int)i; }
  const char *getName(int id) const { return params[id].name; }
  const char *getStr(uint32_t i) const { return params[i].text; }
};
} // namespace

TEST(Folders, ExecutablePathKeepsTrailingSlash)
{
  char buf[4096];
  // readlink does not terminate its result, so one byte is held back and the terminator is written
  // by hand.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  std::string want(buf);
  // Cuts after the last slash and keeps it: "/a/b/prog" has it at index 4, so 5 characters stay,
  // "/a/b/".
  want.resize(want.rfind('/') + 1);
  EXPECT_EQ(std::string(folders_get_exe_path().str()), want);
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  EXPECT_STREQ(folders_get_game_dir().str(), cwd);
  EXPECT_STREQ(folders_get_temp_dir().str(), "/tmp/");
}

TEST(Folders, LocationsLifecycle)
{
  testutil::TempFolder tmp("sk_folders");
  ASSERT_FALSE(tmp.path.empty());
  const char *t = tmp.path.c_str();
  std::string home = tmp.path + "/";
  const char *old_home = getenv("HOME");
  // Copied, because the pointer from getenv may no longer hold the old value once setenv has run.
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);

  // before initialisation the block is ignored and the app name is empty
  folders_set_app_name(nullptr);
  EXPECT_STREQ(folders_get_gamedata_dir().str(), "");
  FakeBlock blk;
  blk.params = {{"shots", FakeBlock::TYPE_STRING, "{GameDataDir}/screenshots"}, {"num", FakeBlock::TYPE_INT, nullptr}};
  folders_load_locations(blk);
  EXPECT_EQ(folders_get_location("shots"), nullptr);

  g_lines.clear();
  log_hook_t prev = set_log_hook(line_hook);
  folders_initialize("Game");
  std::string gamedata = home + "/My Games/Game"; // HOME ends in '/': the format keeps the double slash
  EXPECT_STREQ(folders_get_location("gamedatadir"), gamedata.c_str());
  EXPECT_TRUE(is_dir(home + "My Games/Game/downloads"));
  bool created_logged = false;
  // Initialisation may log other lines too, so the exact message is looked for among all of them.
  for (auto &l : g_lines)
    created_logged |= l == "Folders: Creating " + gamedata;
  EXPECT_TRUE(created_logged);
  EXPECT_STREQ(folders_get_location("tempdir"), "/tmp/");
  EXPECT_STREQ(folders_get_location("exedir"), folders_get_exe_path().str());

  struct
  {
    const char *name, *path, *want;
  } cases[] = {
    {"shots1", "{GameDataDir}/screenshots", "/My Games/Game/screenshots"},
    {"shots2", "{GAMEDATADIR}\\/saves", "/My Games/Game/saves"},
    {"plain", "no/braces/here", ""},
    {"unknown", "{nosuchdir}/x", ""},
  };
  for (auto &c : cases)
  {
    folders_add_location(c.name, c.path, false);
    // An empty want means the location exists with an empty path, which differs from the null of
    // an unknown name. The other paths have single slashes although the game data path contains a
    // double one, and "\\/" must also come out as one '/'.
    std::string want = *c.want ? std::string(t) + c.want : "";
    EXPECT_STREQ(folders_get_location(c.name), want.c_str()) << c.name;
  }

  // a second add keeps the first path but still logs and creates
  g_lines.clear();
  folders_add_location("shots1", "{tempdir}sk_folder_second", true);
  EXPECT_EQ(std::string(folders_get_location("shots1")), std::string(t) + "/My Games/Game/screenshots");
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.back(), "Added location: shots1 -> /tmp/sk_folder_second, create flag: 1");
  EXPECT_TRUE(is_dir("/tmp/sk_folder_second"));
  // This folder lies outside the scratch folder, so it is removed by hand.
  rmdir("/tmp/sk_folder_second");

  // The same block that was ignored before initialisation now registers "shots" and creates its
  // folder, while the integer parameter is skipped.
  folders_load_locations(blk);
  EXPECT_EQ(std::string(folders_get_location("shots")), std::string(t) + "/My Games/Game/screenshots");
  EXPECT_TRUE(is_dir(std::string(t) + "/My Games/Game/screenshots"));
  EXPECT_EQ(folders_get_location("num"), nullptr);
  set_log_hook(prev);

  folders_remove_location("shots");
  EXPECT_STREQ(folders_get_location("shots", "dflt"), "dflt");
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}
