/*
 * Checks how a settings block is built up from its file, a platform patch, a linked file, caller
 * overrides and command line arguments, and which overrides are let through. The first tests apply
 * overrides to blocks parsed from text, and the last one runs the whole load on real files. Stored
 * command line arguments and global_settings_blk outlive a test, so the tests that touch them put
 * them back to empty at the end.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine2/coreUtil/oaHashNameMap.h"
#include "engine2/base/typedFormat.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/base/debugLog.h"
#include "engine2/startup/commandLine.h"
#include "engine2/startup/coreStartup.h"
#include "engine2/base/platformInfo.h"
#include "engine2/startup/settingsLoader.h"
#include "tests/testUtil/tempFolder.h"

namespace
{
DataBlock blk(const std::string &text)
{
  DataBlock b;
  EXPECT_TRUE(b.loadText(text.c_str(), (int)text.size()));
  return b;
}

// Joins the values of every parameter with this name in block order, so "7,8," shows the count and
// the order as well as the values. A name the block doesn't know gives an empty string.
std::string ints(const DataBlock &b, const char *name)
{
  std::string s;
  int nid = b.getNameId(name);
  for (uint32_t i = 0; i < b.getParamCount(); i++)
    if (b.getParamNameId(i) == nid)
      s += std::to_string(b.getInt(i)) + ",";
  return s;
}

// Puts a program name in front, as in a real argument array. An empty list therefore leaves just
// "prog" and clears earlier options.
void set_args(std::vector<const char *> args)
{
  args.insert(args.begin(), "prog");
  store_command_line_args((int)args.size(), const_cast<char **>(args.data()));
}
} // namespace

TEST(ConfigOverrides, MergeAndReplace)
{
  struct Case
  {
    const char *target, *ov;
    bool merge;
    const char *want_a, *want_b;
  } cases[] = {
    {"a:i=1; a:i=2; a:i=3", "a:i=7", true, "7,", ""},
    {"a:i=1; a:i=2", "a:i=7; a:i=8; a:i=9; a:i=10", true, "7,8,9,10,", ""},
    {"a:i=1; b:i=5; a:i=2; a:i=3", "a:i=7; a:i=8", true, "7,8,", "5,"},
    {"a:i=1; b:i=5; a:i=2", "a:i=7", false, "7,", "5,"},
  };
  for (const Case &c : cases)
  {
    // This key lets overrides through without an allow list; without it the target would keep its
    // old values.
    DataBlock t = blk(std::string("__allow_force_apply_all:b=yes; ") + c.target);
    DataBlock o = blk(c.ov);
    apply_config_overrides(t, o, false, false, c.merge);
    EXPECT_EQ(ints(t, "a"), c.want_a) << c.target << " | " << c.ov;
    EXPECT_EQ(ints(t, "b"), c.want_b) << c.target << " | " << c.ov;
  }
  // There is no force key in this block; the third argument of the call does that work. The old a
  // is removed and the new one added last, so the order becomes x, y, a and a has index 2.
  DataBlock t = blk("x:i=1; a:i=1; y:i=2");
  DataBlock o = blk("a:i=7");
  apply_config_overrides(t, o, true, false, false);
  EXPECT_EQ(t.getParamNameId(2), t.getNameId("a")); // appended after the others
}

TEST(ConfigOverrides, AllowLists)
{
  // Allows width at the top and, inside video, everything but vsync. Height isn't listed and audio
  // has no entry, so height keeps its value and no audio block is created.
  const char *allow = "__allowedConfigOverrides{ width:i=0; video{ __allow_all_params:b=yes; __exclude_allow{ vsync:b=no } } }";
  DataBlock t = blk(std::string(allow) + " width:i=1; height:i=1; video{ mode:t=\"a\"; vsync:b=no }");
  DataBlock o = blk("width:i=2; height:i=2; video{ mode:t=\"b\"; vsync:b=yes } audio{ vol:i=3 }");
  apply_config_overrides(t, o, false, true, false);
  EXPECT_EQ(t.getInt("width", 0), 2);
  EXPECT_EQ(t.getInt("height", 0), 1);
  const DataBlock *v = t.getBlockByNameId(t.getNameId("video"));
  ASSERT_TRUE(v);
  EXPECT_STREQ(v->getStr("mode", ""), "b");
  EXPECT_FALSE(v->getBool("vsync", true));
  EXPECT_EQ(t.getNameId("audio") >= 0 ? t.getBlockByNameId(t.getNameId("audio")) : nullptr, nullptr);
  // The fourth argument asks for a copy of the overrides. It holds the refused ones too, so height
  // is 2 here while the target still has 1.
  const DataBlock *orig = t.getBlockByNameId(t.getNameId("originalConfigBlk"));
  ASSERT_TRUE(orig);
  EXPECT_EQ(orig->getInt("height", 0), 2);

  // With neither an allow list nor a force flag, nothing is applied.
  DataBlock none = blk("width:i=1");
  DataBlock o2 = blk("width:i=2");
  apply_config_overrides(none, o2, false, false, false);
  EXPECT_EQ(none.getInt("width", 0), 1);

  // An exclusion is stronger than the force key: width stays at 1 while h, which isn't excluded,
  // becomes 2.
  DataBlock forced = blk(
    "__allow_force_apply_all:b=yes; __allowedConfigOverrides{ __exclude_allow{ width:i=0 } } width:i=1; h:i=1");
  DataBlock o3 = blk("width:i=2; h:i=2");
  apply_config_overrides(forced, o3, false, false, false);
  EXPECT_EQ(forced.getInt("width", 0), 1);
  EXPECT_EQ(forced.getInt("h", 0), 2);
}

TEST(ConfigOverrides, CommandLineArguments)
{
  // One good argument, one without an equals sign, one with an unknown type letter q, and one the
  // filter below forbids.
  set_args({"-config:video/mode:t=windowed", "-config:noequals", "-config:bad/x:q=1", "-config:a/b:i=3"});
  // The name appears twice on purpose: the override must leave a single mode parameter.
  DataBlock t = blk("video{ mode:t=\"full\"; mode:t=\"other\" }");
  OAHashNameMap forbidden;
  forbidden.addNameId("a/b");
  ConfigOverrideFilter f = gen_default_override_filter(&forbidden);
  apply_config_override_args(t, &f);
  const DataBlock *v = t.getBlockByNameId(t.getNameId("video"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->getParamCount(), 1u);
  EXPECT_STREQ(v->getStr("mode", ""), "windowed");
  EXPECT_NE(t.getBlockByNameId(t.getNameId("bad")), nullptr); // the path stays after a failed parse
  // The filter refuses before the path is created, so even the name "a" is unknown. A failed
  // parse, by contrast, leaves its block behind.
  EXPECT_LT(t.getNameId("a"), 0);
  // The filter gets the text after "-config:" and compares the path before the type, so a/b is
  // refused whatever its value.
  EXPECT_FALSE(f("a/b:i=3"));
  EXPECT_TRUE(f("a/c:i=3"));
  EXPECT_TRUE(f("plain"));

  std::vector<std::string> logged;
  // A lambda can become a plain function pointer only if it captures nothing, so it reaches the
  // local vector through a static pointer.
  static std::vector<std::string> *sink;
  sink = &logged;
  log_hook_t old = set_log_hook([](int lvl, const char *fmt, const FmtArg *args, int n, const char *, int) {
    char b[256];
    format_typed(b, sizeof(b), fmt, args, n);
    sink->push_back(std::to_string(lvl) + ":" + b);
    return 1;
  });
  apply_config_override_arg(t, "bad/y:q=1", "config");
  set_log_hook(old);
  ASSERT_EQ(logged.size(), 1u);
  // The number before the colon is the log level, added by the hook above.
  EXPECT_EQ(logged[0], "2:can't apply 'bad/y:q=1' to 'config'");
  set_args({});
}

TEST(SettingsLoader, PatchNameAndLoad)
{
  char buf[256];
  // The .BLK ending is recognised in any case and replaced. A name without it gets the platform
  // added directly, with no dot between.
  settings_patch_file_name("Settings.BLK", "macosx", buf, sizeof(buf));
  EXPECT_STREQ(buf, "Settings.macosx.patch");
  settings_patch_file_name("cfg", "macosx", buf, sizeof(buf));
  EXPECT_STREQ(buf, "cfgmacosx.patch");

  testutil::TempFolder tmp("settings_test");
  std::string dir = tmp.path;
  auto write = [&](const char *name, const char *body) {
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    fputs(body, f);
    fclose(f);
  };
  std::string ts = dir + "/ts.blk";
  std::string s = dir + "/s.blk";
  {
    FILE *f = fopen(s.c_str(), "wb");
    fprintf(f, "__allow_force_apply_all:b=yes; a:i=1; b:i=2; texStreamingFile:t=\"%s\"; texStreaming{ old:i=1 }\n", ts.c_str());
    fclose(f);
  }
  write("ts.blk", "texStreaming{ fresh:i=5 }");
  // The loader derives this name from s.blk and the running platform, so it must be built from
  // platform_name() to be found.
  std::string patch = dir + "/s." + platform_name() + ".patch";
  {
    FILE *f = fopen(patch.c_str(), "wb");
    fputs("b:i=9", f);
    fclose(f);
  }
  install_settings_accessors();
  set_args({"-config:c:i=4"});
  DataBlock ov = blk("a:i=3");
  tgs_load_settings_blk(true, s.c_str(), ov, false, false, nullptr);
  // The caller's override replaces a, while the patch adds a second b after the first, giving
  // "2,9,". The value of c comes from the command line.
  EXPECT_EQ(ints(global_settings_blk, "a"), "3,");
  EXPECT_EQ(ints(global_settings_blk, "b"), "2,9,");
  EXPECT_EQ(global_settings_blk.getInt("c", 0), 4);
  // The linked file's texStreaming block takes the place of the old one, so "old" is gone, and the
  // parameter that named the file is removed.
  EXPECT_EQ(global_settings_blk.getStr("texStreamingFile", nullptr), nullptr);
  const DataBlock *t = global_settings_blk.getBlockByNameId(global_settings_blk.getNameId("texStreaming"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->getInt("fresh", 0), 5);
  EXPECT_EQ(t->getInt("old", 0), 0);
  EXPECT_STREQ(global_settings_blk.getStr("__settings_blk_path", ""), s.c_str());
  set_args({});
  global_settings_blk.reset();
}
