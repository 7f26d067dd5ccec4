/*
 * Tests three cooperating pieces of global state: the ordered list of base folders, the named
 * mounts written as %name, and the walker that joins both into candidate paths. Tests using the
 * BasePaths fixture get an empty list before and after, while named mounts have no such reset, so
 * a test that registers one has to unset it itself. Log output is caught by a LogLines object,
 * whose lines are copied out before it is destroyed and then compared.
 */
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "tests/testUtil/logLines.h"
#include "tests/testUtil/tempFolder.h"

namespace
{
// The list is global, so it is cleared on both sides: paths left by a test outside the fixture
// would shift the slot numbers expected here.
struct BasePaths : ::testing::Test
{
  void SetUp() override { clear_base_paths(); }
  void TearDown() override { clear_base_paths(); }
};

// Collects the paths by moving a cursor from slot 0 until null comes back. The check on idx proves
// that null meant the slots were used up, not that the walk stopped early.
std::vector<std::string> listed()
{
  std::vector<std::string> r;
  int idx = 0;
  while (const char *p = next_base_path(&idx))
    r.push_back(p);
  EXPECT_EQ(idx, BASE_PATH_SLOTS);
  return r;
}
} // namespace

// "/a/B/" counts as "/A/b/" whether it is appended or prepended, and the refused calls leave the
// first spelling stored. The flag true puts a path in front, which is why "/c/" is listed first
// although it was added later.
TEST_F(BasePaths, DuplicatesIgnoreCase)
{
  EXPECT_TRUE(add_base_path("/A/b/"));
  EXPECT_FALSE(add_base_path("/a/B/"));
  EXPECT_FALSE(add_base_path("/a/B/", true));
  EXPECT_TRUE(add_base_path("/c/", true));
  EXPECT_EQ(listed(), (std::vector<std::string>{"/c/", "/A/b/"}));
  EXPECT_FALSE(add_base_path(nullptr));
}

TEST_F(BasePaths, SixtyFifthPathAndPrependIntoFullList)
{
  char buf[32];
  for (int i = 0; i < 63; i++)
  {
    snprintf(buf, sizeof(buf), "/p%d/", i);
    ASSERT_TRUE(add_base_path(buf));
  }
  // The 63 paths from the loop plus this one fill all 64 slots, so both appending and prepending
  // must fail from here on.
  EXPECT_TRUE(add_base_path("/last/"));
  EXPECT_FALSE(add_base_path("/extra/"));
  EXPECT_FALSE(add_base_path("/new/", true)); // slot 63 occupied
  std::vector<std::string> l = listed();
  ASSERT_EQ(l.size(), 64u);
  EXPECT_EQ(l[0], "/p0/");
  EXPECT_EQ(l[63], "/last/");
}

// Here the string pool runs out before the slots do: one slot is still open, but the single free
// byte cannot hold "/q/", which takes 4 with its terminator. Removing one entry gives back 65
// bytes from the middle of the pool, usable only once the remaining strings are packed together.
TEST_F(BasePaths, FullPoolRefusesUntilRemovalAllowsCompaction)
{
  // 63 strings of 64 characters take 63 * 65 = 4095 of the 4096 pool bytes
  char buf[80];
  for (int i = 0; i < 63; i++)
  {
    snprintf(buf, sizeof(buf), "/%061d/", i);
    ASSERT_EQ(strlen(buf), 63u);
    // The format yields 1 + 61 + 1 = 63 characters. The 'x' replaces the terminator and a new one
    // goes in at index 64, giving 64 characters and 65 bytes.
    buf[63] = 'x', buf[64] = 0;
    ASSERT_TRUE(add_base_path(buf)) << i;
  }
  EXPECT_FALSE(add_base_path("/q/"));
  EXPECT_FALSE(add_base_path("/q/", true));
  EXPECT_EQ(listed().size(), 63u);

  snprintf(buf, sizeof(buf), "/%061d/x", 5);
  const char *removed = remove_base_path(buf);
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed, buf);
  EXPECT_TRUE(add_base_path("/q/"));
  std::vector<std::string> l = listed();
  ASSERT_EQ(l.size(), 63u);
  EXPECT_EQ(l.back(), "/q/");
  snprintf(buf, sizeof(buf), "/%061d/x", 6);
  EXPECT_EQ(l[5], buf); // later slots moved up and survived compaction
}

TEST_F(BasePaths, RemoveAndNextAndDump)
{
  add_base_path("/a/");
  add_base_path("/b/");
  add_base_path("");
  // Removal ignores case too and answers the stored spelling, so asking for "/A/" gives "/a/".
  // Comparing with a std::string compares text instead of pointers.
  EXPECT_EQ(remove_base_path("/A/"), std::string("/a/"));
  EXPECT_EQ(remove_base_path("/zz/"), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::string>{"/b/", ""}));
  EXPECT_TRUE(base_path_has_images(1)); // the empty base path
  EXPECT_FALSE(base_path_has_images(0));
  // A cursor already beyond the 64 slots must simply end the walk.
  int idx = 70;
  EXPECT_EQ(next_base_path(&idx), nullptr);

  // The optional allows the capture to be ended by reset() before the scope closes. The lines have
  // to be copied first, because they are read through the object.
  std::optional<testutil::LogLines> log(std::in_place);
  dump_base_paths();
  const std::vector<std::string> lines = log->lines();
  log.reset();
  EXPECT_EQ(lines, (std::vector<std::string>{"Base path list:", "0: '/b/'", "1: ''", "End of base path list"}));
}

TEST(NamedMounts, ResolveRules)
{
  // The leading % is optional when registering: "%res" here is the same mount that is unset as
  // "res" at the end.
  set_named_mount("%res", ".");
  set_named_mount("abs", "/data/root");
  const char *folder = "?";
  // A mount on "." gives an empty folder and also drops the slash after the name, so the rest
  // stays relative. Other mounts keep that slash, so that "/data/root" and "/x.blk" join directly.
  EXPECT_STREQ(resolve_named_mount("%res/x.blk", &folder), "x.blk");
  EXPECT_STREQ(folder, "");
  EXPECT_STREQ(resolve_named_mount("%abs/x.blk", &folder), "/x.blk");
  EXPECT_STREQ(folder, "/data/root");
  EXPECT_STREQ(resolve_named_mount("%abs", &folder), "");
  EXPECT_STREQ(folder, "/data/root");
  // A path without % comes back as it is, but folder is still written: it must change from
  // "/data/root" to empty.
  EXPECT_STREQ(resolve_named_mount("plain/x", &folder), "plain/x");
  EXPECT_STREQ(folder, "");
  EXPECT_TRUE(is_named_mount_path_valid("%abs/q"));
  EXPECT_TRUE(is_named_mount_path_valid("rel/q"));
  EXPECT_FALSE(is_named_mount_path_valid("%none/q"));
  // The length cuts "absolutely" to "abs", so a name can be looked up inside a longer string.
  EXPECT_STREQ(find_named_mount("absolutely", 3), "/data/root");
  set_named_mount("abs", nullptr);
  EXPECT_EQ(find_named_mount("abs"), nullptr);
  set_named_mount("res", nullptr);
}

// An unset mount is not fatal: the path comes back with its % part, the folder is empty and one
// line is logged per call. Unlike base paths, mount names are case-sensitive, so "Res" does not
// find "res".
TEST(NamedMounts, UnknownAndCaseSensitiveNamesLogAndKeepPath)
{
  set_named_mount("res", ".");
  std::optional<testutil::LogLines> log(std::in_place);
  const char *folder = "?";
  const char *r1 = resolve_named_mount("%nope/x", &folder);
  EXPECT_STREQ(folder, "");
  const char *r2 = resolve_named_mount("%Res/x", &folder);
  const char *r3 = resolve_named_mount("%nope", &folder);
  const std::vector<std::string> lines = log->lines();
  log.reset();
  EXPECT_STREQ(r1, "%nope/x");
  EXPECT_STREQ(r2, "%Res/x");
  EXPECT_STREQ(r3, "%nope");
  EXPECT_EQ(lines, (std::vector<std::string>{"named mount <nope> not set for %nope/x", "named mount <Res> not set for %Res/x",
                     "named mount <nope> not set"}));
  EXPECT_EQ(find_named_mount("Res"), nullptr);
  set_named_mount("res", nullptr);
}

// A name may have up to 63 characters; one of 64 and one with a hyphen are both ignored. The dump
// confirms that only the first was stored, so it is the only one to unset.
TEST(NamedMounts, NameLimits)
{
  std::string n63(63, 'a'), n64(64, 'b');
  set_named_mount(n63.c_str(), "/x");
  set_named_mount(n64.c_str(), "/y");
  set_named_mount("bad-name", "/z");
  EXPECT_STREQ(find_named_mount(n63.c_str()), "/x");
  EXPECT_EQ(find_named_mount(n64.c_str()), nullptr);
  EXPECT_EQ(find_named_mount("bad-name"), nullptr);

  std::optional<testutil::LogLines> log(std::in_place);
  dump_named_mounts();
  const std::vector<std::string> lines = log->lines();
  log.reset();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "registered 1 named mount(s):");
  EXPECT_EQ(lines[1], "  %" + n63 + " = /x");
  set_named_mount(n63.c_str(), nullptr);
}

// Because "." resolves to an empty folder, the name is searched under the base paths in turn: the
// first does not exist and the second holds the file.
TEST(NamedMounts, MountDotOpensUnderEveryBasePath)
{
  clear_base_paths();
  testutil::TempFolder dir("f2_mount");
  ASSERT_FALSE(dir.path.empty());
  std::string base = dir.path + "/";
  std::string file = base + "x.blk";
  FILE *fp = fopen(file.c_str(), "wb");
  fputs("k:i=1", fp);
  fclose(fp);
  add_base_path("/nonexistent_f2_base/");
  add_base_path(base.c_str());
  set_named_mount("res", ".");
  DFileHandle h = dfile_open("%res/x.blk", DF_READ);
  ASSERT_NE(h, nullptr);
  char buf[8] = {};
  EXPECT_EQ(dfile_read(h, buf, 8), 5);
  EXPECT_STREQ(buf, "k:i=1");
  dfile_close(h);
  set_named_mount("res", nullptr);
  clear_base_paths();
}

// The modes differ in how much they clean: None only joins, Whole cleans everything, AfterBase
// leaves the base as given. WholeUnlessBare cleans everything unless base and folder are both
// empty, so "c\\d" stays as it is while a folder "m//" is enough to get "m/c".
TEST(BasePathCandidate, NormalisesAsAsked)
{
  struct Case
  {
    const char *base, *folder, *rest;
    BasePathNorm norm;
    const char *expected;
  } cases[] = {
    {"a//b/", "", "c\\d", BasePathNorm::None, "a//b/c\\d"},
    {"a//b/", "", "c\\d", BasePathNorm::Whole, "a/b/c/d"},
    {"a//b/", "", "c\\d", BasePathNorm::AfterBase, "a//b/c/d"},
    {"a//b/", "", "c\\d", BasePathNorm::WholeUnlessBare, "a/b/c/d"},
    {"", "", "c\\d", BasePathNorm::WholeUnlessBare, "c\\d"},
    {"", "m//", "c", BasePathNorm::WholeUnlessBare, "m/c"},
    {"", "", "c\\d", BasePathNorm::AfterBase, "c/d"},
  };
  for (const Case &c : cases)
  {
    char buf[64];
    EXPECT_STREQ(base_path_candidate(buf, sizeof(buf), c.base, c.folder, c.rest, c.norm), c.expected)
      << c.base << c.folder << c.rest;
  }
  // "base/" and its terminator fill the 6 bytes exactly, so the rest is cut off and the result is
  // still terminated.
  char small[6];
  EXPECT_STREQ(base_path_candidate(small, sizeof(small), "base/", "", "rest", BasePathNorm::None), "base/");
}

// The callback returns true to stop the walk, and the walker then answers that slot; -1 means that
// no callback accepted. An empty base path is visited like the others.
TEST_F(BasePaths, WalkerVisitsInOrderFromTheStartSlotAndAnswersTheHit)
{
  add_base_path("one/");
  add_base_path("two/");
  add_base_path("");
  std::vector<std::string> seen;
  auto record = [&](const char *base, int slot) {
    seen.push_back(std::to_string(slot) + ":" + base);
    return false;
  };
  EXPECT_EQ(walk_base_paths(record), -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"0:one/", "1:two/", "2:"}));
  seen.clear();
  EXPECT_EQ(walk_base_paths(record, 1), -1);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:two/", "2:"}));
  EXPECT_EQ(walk_base_paths([](const char *base, int) { return strcmp(base, "two/") == 0; }), 1);

  set_named_mount("m", "mnt/");
  char buf[64];
  std::vector<std::string> cands;
  // The mount's folder goes between base and rest, as in "one/" + "mnt/" + "x". With the empty
  // base only "mnt/x" remains.
  walk_base_path_candidates("%m/x", buf, sizeof(buf), BasePathNorm::Whole, [&](const char *cand, const char *, int) {
    cands.push_back(cand);
    return false;
  });
  set_named_mount("m", nullptr);
  EXPECT_EQ(cands, (std::vector<std::string>{"one/mnt/x", "two/mnt/x", "mnt/x"}));
}
