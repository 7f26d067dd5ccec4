// Scripts and JSON files loaded from the mounted files: included, compiled without running, and parsed.
#include "tests/engine2/engineLogLines.h"
#include "launcher/base/fileManager.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptLoading.h"
#include "tests/launcher/scriptApi/scriptTestVm.h"
#include "tests/testUtil/tempFolder.h"
#include "tests/launcher/fixture/zipTestUtil.h"

#include <gtest/gtest.h>

namespace
{
// Loads scripts and JSON through a file manager that serves a small zip, and tells apart loading,
// running and failing by root-table slots, returned objects and log lines. Mounted starts a VM,
// writes and mounts the archive and puts its file manager into the launcher's context; its
// destructor takes it out again. A test must create a Mounted before it calls a loader, and two of
// them must not overlap because they share that context and the VM.
struct Mounted
{
  launcher_test::ScriptVm vm;
  testutil::TempFolder t;
  FileManager fm{false, false};

  Mounted()
  {
    std::string z = t / "ui.zip";
    ziptest::writeZip(z, {
                           {"ok.nut", "included <- (\"included\" in getroottable() ? included : 0) + 1"},
                           {"throws.nut", "before <- 1; throw \"boom\"; after <- 1"},
                           {"broken.nut", "function ( {"},
                           {"define.nut", "defined <- 7; return 5"},
                           {"obj.json", "{\"a\": 1, \"b\": [true, \"x\"]}"},
                           {"arr.json", "[1, 2, 3]"},
                           {"null.json", "null"},
                           {"bad.json", "{\"a\": "},
                         });
    EXPECT_TRUE(fm.mountZipFile("", IxPath(z)));
    launcher().process.fileManager = &fm;
  }
  ~Mounted() { launcher().process.fileManager = nullptr; }

  LorrowObject root(const char *key) { return LorrowVM::GetRootTable().GetValue(key); }
};
} // namespace

TEST(ScriptLoading, IncludeScript)
{
  Mounted m;
  engine_test::LogCapture log;
  EXPECT_FALSE(includeScript("missing.nut"));
  EXPECT_TRUE(log.has("Trying to include script: missing.nut"));
  EXPECT_TRUE(log.has("couldn't include script missing.nut"));

  EXPECT_TRUE(includeScript("ok.nut"));
  EXPECT_TRUE(includeScript("OK.NUT")); // mounted names ignore case; run again on each include
  // The script adds 1 to its own slot on each run: 0 + 1, then 1 + 1, so 2 proves that the second
  // include was not skipped.
  EXPECT_EQ(m.root("included").ToInteger(), 2);

  // A failure while running still counts as included.
  EXPECT_TRUE(includeScript("throws.nut"));
  // The slot set before the throw stays and the one after it is never made, so the script stopped
  // midway while the include still returned true.
  EXPECT_EQ(m.root("before").ToInteger(), 1);
  EXPECT_TRUE(m.root("after").IsNull());

  EXPECT_FALSE(includeScript("broken.nut"));
}

TEST(ScriptLoading, CompileScriptDoesNotRun)
{
  Mounted m;
  engine_test::LogCapture log;
  LorrowObject closure = compileScript("define.nut");
  ASSERT_EQ(closure.GetType(), OT_CLOSURE);
  EXPECT_TRUE(log.has("Trying to include script: define.nut"));
  // The script's first statement would create this slot, so null shows that compiling ran none of
  // it.
  EXPECT_TRUE(m.root("defined").IsNull());
  LorrowObject result;
  ASSERT_TRUE(LorrowVM::RunScript(closure, result, &LorrowVM::GetRootTable()));
  EXPECT_EQ(result.ToInteger(), 5);
  EXPECT_EQ(m.root("defined").ToInteger(), 7);

  EXPECT_TRUE(compileScript("missing.nut").IsNull());
  EXPECT_TRUE(log.has("couldn't include script missing.nut"));
  EXPECT_TRUE(compileScript("broken.nut").IsNull());
}

TEST(ScriptLoading, IncludeJson)
{
  Mounted m;
  engine_test::LogCapture log;
  LorrowObject missing = includeJson("missing.json");
  EXPECT_EQ(missing.GetType(), OT_TABLE);
  EXPECT_EQ(missing.Len(), 0);
  EXPECT_FALSE(log.has("missing.json")); // silently

  LorrowObject obj = includeJson("obj.json");
  ASSERT_EQ(obj.GetType(), OT_TABLE);
  EXPECT_EQ(obj.GetValue("a").ToInteger(), 1);
  ASSERT_EQ(obj.GetValue("b").GetType(), OT_ARRAY);
  EXPECT_EQ(obj.GetValue("b").GetValue(1).ToString(), std::string("x"));
  LorrowObject arr = includeJson("arr.json");
  ASSERT_EQ(arr.GetType(), OT_ARRAY);
  EXPECT_EQ(arr.Len(), 3);
  // A valid file holding null gives null, unlike a missing or malformed one, which gives an empty
  // table.
  EXPECT_TRUE(includeJson("null.json").IsNull());

  LorrowObject bad = includeJson("bad.json");
  EXPECT_EQ(bad.GetType(), OT_TABLE);
  EXPECT_EQ(bad.Len(), 0);
  // The log line is what sets a malformed file apart from a missing one, as both return the same
  // empty table.
  EXPECT_TRUE(log.has("failed to parse json: "));
}
