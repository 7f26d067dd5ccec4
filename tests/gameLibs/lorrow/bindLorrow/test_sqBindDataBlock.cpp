// The classic DataBlock class on the global VM.
#include "tests/gameLibs/lorrow/bindLorrow/globalVmTest.h"
#include "gameLibs/lorrow/bindLorrow/sqBindDataBlock.h"
#include "gameLibs/lorrow/bindLorrow/sqBindMath.h"

#include "engine2/base/debugLog.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/osApiWrappers/basePath.h"
#include "tests/testUtil/logLines.h"
#include "tests/testUtil/tempFolder.h"

#include <optional>

using namespace global_vm_test;

namespace
{
// Gives every test the math and DataBlock classes, with the temporary folder as base path so that
// scripts can load files by their bare names. The captured log is there for tests that check
// messages which do not reach the script.
struct ClassicDataBlock : GlobalVm
{
  testutil::TempFolder tmp;
  std::optional<testutil::LogLines> log;
  void SetUp() override
  {
    GlobalVm::SetUp();
    // Blocks hand out and accept values such as Point3 and Color4, so scripts need the math
    // classes as well.
    bindlorrow::bind_classic_math();
    bindlorrow::bind_classic_datablock();
    clear_base_paths();
    add_base_path((tmp.path + "/").c_str());
    log.emplace();
  }
  void TearDown() override
  {
    // The capture is ended explicitly here, before the base class takes the VM down, instead of
    // waiting for the fixture's destructor.
    log.reset();
    clear_base_paths();
    GlobalVm::TearDown();
  }
};

// Covers types, names and lifetime. 3000000000 is above 2147483647 and is stored as i64, while 5
// is stored as i, hence "i64i". Assigning with = replaces a parameter, <- adds another of the same
// name, and null removes it: x = 1 followed by two <- gives 3 parameters. A child whose parent was
// cleared, or that was removed, is detached, and its methods then refuse the call.
TEST_F(ClassicDataBlock, Cases)
{
  tmp.file("present.blk", "a:i=1\n");
  // The byte counts given to loadFromText must lie within the text: "x:i=1" has 5 bytes, so 99 is
  // refused with the range 0..5. Colours come out as bytes divided by 255, so 128 reads as
  // 0.501961. A copy made by the constructor is independent: changing b.x leaves a.x at 1.
  struct Case
  {
    const char *src, *expected;
  } cases[] = {
    {"local b = DataBlock(); b.x = 3000000000; b.y = 5; return b.getParamTypeAnnotation(0) + b.getParamTypeAnnotation(1)",
      "i64i"},
    {"local b = DataBlock(); b.n = 1; b.addBlock(\"n\"); foreach (k, v in b) {}",
      "can't use foreach with datablock, it contains non-unique name 'n'"},
    {"local b = DataBlock(); b.n = 1; b.addBlock(\"n\").setInt(\"q\", 2); return b.n.getInt(\"q\")", "2"},
    {"local b = DataBlock(); return b.tryLoad(\"missing\")", "false"},
    {"local b = DataBlock(); return b.tryLoad(\"present\") + \" \" + b.getInt(\"a\", 0)", "true 1"},
    {"local b = DataBlock(); b.load(\"missing.blk\")", "Failed to load 'missing.blk'"},
    {"local b = DataBlock(); b.load(5)", "parameter 1 has an invalid type 'integer' ; expected: 'string'"},
    {"local b = DataBlock(); b.loadFromText(\"c:c=128,255,0,0\", 15); local c = b.c; return c.r + \",\" + c.g + \",\" + c.b + \",\" + c.a",
      "0.501961,1,0,0"},
    {"local b = DataBlock(); b.loadFromText(\"c:c=255,0,0,128\", 15); local c = b.getParamValue(0); return typeof c + \" \" + c.r + \",\" + c.g + \",\" + c.b + \",\" + c.a",
      "instance 1,0,0,0.501961"},
    {"local a = DataBlock(); a.x = 1; local b = DataBlock(a); b.x = 2; return a.x + \" \" + b.x", "1 2"},
    {"local b = DataBlock(); b.addBlock(\"s\"); local c = b.getBlock(0); b.clearData(); return c.paramCount()",
      "Incorrect function argument"},
    {"local b = DataBlock(); local c = b.addNewBlock(\"s\"); b.removeBlock(\"s\"); return c.getBlockName()",
      "Incorrect function argument"},
    {"local b = DataBlock(); b.x = 1; b.x <- 2; b.x <- 3; return (b % \"x\").len() + \" \" + b.paramCount()", "3 3"},
    {"local b = DataBlock(); b.x = 1; b.x = null; return b.paramCount()", "0"},
    {"local b = DataBlock(); b.s <- DataBlock(); b.s <- null; return b.blockCount()", "0"},
    {"local b = DataBlock(); b.p = Point3(1, 2, 3); return b.p.y", "2"},
    {"local b = DataBlock(); b.t = [1]; return b.paramCount()", "0"},
    {"local b = DataBlock(); b.loadFromText(\"x:i=1\", 99)", "loadFromText: byte count 99 is out of range 0..5"},
    {"local b = DataBlock(); return b.loadFromText(\"x:i=\", 4)", ""},
    {"local b = DataBlock(); b.a = 1; b.b = 2; b.c = 3; return b.formatAsString({max_out_line_num = 2})", "a:i=1\nb:i=2\n...\n"},
    {"local b = DataBlock(); b.a = 1; return b.formatAsString(4) == b.formatAsString({init_indent = 4})", "true"},
    {"local b = DataBlock(); b.s = \"t\"; local n = []; foreach (k, v in b) n.append(k + \"=\" + v); return n[0]", "s=t"},
    {"local b = DataBlock(1, 2)", "Invalid params count in DataBlock ctor. Expected 0 or 1"},
    {"local b = DataBlock(); return b.getInt(\"nope\", 7) + b.getStr(\"s\", \"d\") + b.getReal(\"r\", 1.5)", "7d1.5"},
    {"return DataBlock.paramCount.call(5)", "Incorrect function argument"},
  };
  for (const Case &c : cases)
  {
    std::string r = eval(c.src);
    // Only the start is compared, because a failed load may append the collected log lines, with
    // text that depends on the machine, after the file name.
    EXPECT_EQ(r.substr(0, strlen(c.expected)), c.expected) << c.src << " -> " << r;
  }
}

// Instances that cannot be made are script errors the script may catch, not exceptions through the VM.
TEST_F(ClassicDataBlock, ResultThatCannotBeMadeIsAScriptError)
{
  // b is made while the class is still in place; then the root slot is overwritten, so addBlock()
  // can no longer build an instance for its result. The catch returning the message shows that the
  // failure is an ordinary script error.
  EXPECT_EQ(eval("local D = DataBlock; local b = D(); ::DataBlock <- 5;"
                 "try { b.addBlock(\"x\") } catch (e) { return e }"),
    "Push(): could not create INSTANCE of DataBlock");
  // The script above has overwritten DataBlock in the root table, so the second half needs a new
  // VM with both sets of classes bound again.
  LorrowVM::Shutdown();
  open(0);
  bindlorrow::bind_classic_math();
  bindlorrow::bind_classic_datablock();
  // Refuses only construction without arguments, which is how a result instance is made before the
  // colour is copied into it.
  eval("Color4.constructor <- function(...) { if (vargv.len() == 0) throw \"refused\" }");
  // The three ways of reading a stored colour: by index, as the list of values under a name, and
  // as a member.
  for (const char *src : {"return b.getParamValue(0)", "return b % \"c\"", "return b.c"})
  {
    std::string run = std::string("local b = DataBlock(); b.loadFromText(\"c:c=255,0,0,128\", 15); ") + src;
    EXPECT_EQ(eval(run.c_str()), "Push(): could not create INSTANCE copy of Color4") << src;
  }
}

TEST_F(ClassicDataBlock, LoadErrorsAreCollectedAndSwitchesBound)
{
  // as the launcher sets them at start-up
  bool serious[4] = {DataBlock::seriousReadErrors, DataBlock::seriousParseErrors, DataBlock::seriousTypeConflicts,
    DataBlock::seriousMissingParams};
  DataBlock::seriousReadErrors = DataBlock::seriousParseErrors = DataBlock::seriousTypeConflicts =
    DataBlock::seriousMissingParams = false;
  std::string r = eval("local b = DataBlock(); b.load(\"missing.blk\")");
  DataBlock::seriousReadErrors = serious[0];
  DataBlock::seriousParseErrors = serious[1];
  DataBlock::seriousTypeConflicts = serious[2];
  DataBlock::seriousMissingParams = serious[3];
  // The line break and "[E] " after the name show that the log lines of the failed load were added
  // to the script error.
  EXPECT_NE(r.find("Failed to load 'missing.blk':\n[E] "), std::string::npos) << r;
  datablock_parseCommentsAsParams = true;
  EXPECT_EQ(eval("return datablock_parseCommentsAsParams"), "true");
  // An integer does not count as true for this switch: it was set to true just above and ends up
  // false. That also leaves it off for the tests that follow.
  eval("datablock_parseCommentsAsParams = 1");
  EXPECT_FALSE(datablock_parseCommentsAsParams);
  // A value of a type that a block cannot hold does not stop the script, which goes on to return
  // 0; the log entry looked for below is the one sign of it.
  EXPECT_EQ(eval("local b = DataBlock(); b.t = [1]; return 0"), "0");
  bool logged = false;
  for (const std::string &l : testutil::LogLines::lines())
    logged |= l.find("Invalid type 8000040 passed as value of 't'") != std::string::npos;
  EXPECT_TRUE(logged);
}
} // namespace

#include "gameLibs/lorrow/nativeModules/bindDataBlock.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"

namespace
{
// The per-VM DataBlock module installs its own destroy hook after the classic class: both keep working.
TEST_F(ClassicDataBlock, ChildrenStillDetachWhenTheModuleClassIsBoundToo)
{
  // A second VM, separate from the global one that eval() uses. Binding the module there must not
  // replace what the classic class relies on to detach its children.
  SQVM *other = sq_open(256);
  {
    // The inner scope destroys the module manager before sq_close() ends the VM it was built on.
    SqModules mgr(other, false);
    bindlorrow::bind_datablock(&mgr, false);
    EXPECT_EQ(eval("local b = DataBlock(); local c = b.addNewBlock(\"s\"); b.removeBlock(\"s\"); return c.paramCount()"),
      "Incorrect function argument");
  }
  sq_close(other);
}
} // namespace
