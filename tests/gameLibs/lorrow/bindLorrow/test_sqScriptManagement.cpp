// Script files on the global VM and the engine table, with the engine log captured.
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "gameLibs/lorrow/bindLorrow/sqTarselApi.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/typedFormat.h"
#include "engine2/ioSys/vromfs.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/osApiWrappers/basePath.h"
#include "tools/vromfsbuild/vromfsBuild.h"
#include "tests/engine2/osApiWrappers/forkChild.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
struct LogLine
{
  int tag;
  std::string text;
};
// Global because the log hook is a plain function and cannot carry the fixture; SetUp() empties it
// so that entries of an earlier test are not found.
std::vector<LogLine> g_log;

// Stores the formatted text, not the format and its arguments, which need not outlive the call.
int capture(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[8192];
  format_typed(buf, sizeof(buf), fmt, args, count);
  g_log.push_back({level, buf});
  return 0;
}

// The tag under which script prints and error reports are logged, as opposed to LOGLEVEL_ERR,
// which tarsel.logerr() and a missing script file use.
const int LRRW = make_log_tag('L', 'R', 'R', 'W');

// Runs each test inside its own temporary folder, which is both the working directory and the base
// path, with the log hook in place before the VM starts. TearDown() shuts the VM down while the
// hook still captures, then puts back the paths, the old hook and the working directory.
struct EngineScripts : ::testing::Test
{
  testutil::TempFolder tmp;
  log_hook_t prev = nullptr;
  char cwd[4096] = {};

  void SetUp() override
  {
    g_log.clear();
    prev = set_log_hook(capture);
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(chdir(tmp.path.c_str()), 0);
    clear_base_paths();
    add_base_path((tmp.path + "/").c_str());
    // The include base is global state that a test may change, so each test starts from an empty
    // one.
    set_script_include_base("");
    init_script_vm(0);
    bindlorrow::bind_tarsel_api();
  }
  void TearDown() override
  {
    shutdown_script_vm();
    clear_base_paths();
    set_log_hook(prev);
    EXPECT_EQ(chdir(cwd), 0);
  }
  // Returns either the error text or the result turned into a string, so one comparison serves for
  // both outcomes.
  std::string eval(const char *src)
  {
    LorrowObject r;
    const char *err = run_console_buffer(src, &r);
    if (err)
      return err;
    SQVM *v = get_script_vm();
    // sq_tostring() leaves the original value and pushes the string above it, which is why two
    // values are popped at the end. The text is copied before that, as the pointer belongs to the
    // string on the stack.
    sq_pushobject(v, r.GetObjectHandle());
    sq_tostring(v, -1);
    const SQChar *s = "";
    sq_getstring(v, -1, &s);
    std::string out = s;
    sq_pop(v, 2);
    return out;
  }
  bool logged(int tag, const std::string &text)
  {
    for (const LogLine &l : g_log)
      if (l.tag == tag && l.text.find(text) != std::string::npos)
        return true;
    return false;
  }
  // Copies the names, so a list taken here stays usable when the VM that recorded them is shut
  // down.
  std::vector<std::string> included()
  {
    std::vector<const char *> names;
    get_included_script_names(names);
    return std::vector<std::string>(names.begin(), names.end());
  }
};

TEST_F(EngineScripts, RunsFilesWithTheNutRetryAndRecordsThem)
{
  // The script counts its own runs and notes the source name it was compiled under, so that both
  // can be checked from outside.
  tmp.file("scripts/a.nut", "::ran <- (getroottable().rawin(\"ran\") ? ::ran : 0) + 1\n"
                            "::src <- getstackinfos(1).src");
  EXPECT_TRUE(run_script_file("scripts/a"));
  // The file is found by adding ".nut", and the two names part here: the script sees the name that
  // was asked for, the record holds the name of the file.
  EXPECT_EQ(eval("return ::ran + \" \" + ::src"), "1 scripts/a");
  EXPECT_EQ(included(), std::vector<std::string>{"scripts/a.nut"});
  include_script_once("scripts/a"); // recorded with ".nut": runs again
  // Differs from the record only in case and counts as already included, so the total stays at two
  // runs: the first call and the include just above.
  include_script_once("SCRIPTS/A.NUT");
  EXPECT_EQ(eval("return ::ran"), "2");
  EXPECT_TRUE(run_script_file("scripts/a.nut"));
  // run_script_file() runs a file again even when it is recorded, but adds no second entry.
  EXPECT_EQ(included().size(), 1u);
}

TEST_F(EngineScripts, ByteOrderMarkEmptyAndMissingFiles)
{
  tmp.file("bom.nut", "\xEF\xBB\xBF::bom <- 1");
  // Has two of the mark's three bytes, so they are not skipped and the compiler meets them as
  // script text; that error is fatal, hence the child process below.
  tmp.file("half.nut", "\xEF\xBB::half <- 1");
  tmp.file("empty.nut", "");
  EXPECT_TRUE(run_script_file("bom.nut"));
  EXPECT_EQ(eval("return ::bom"), "1");
  // An empty file counts as success but is not recorded, as the list below shows.
  EXPECT_TRUE(run_script_file("empty.nut"));
  EXPECT_EQ(included(), std::vector<std::string>{"bom.nut"});
  EXPECT_FALSE(run_script_file("missing"));
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "failed to open script file missing"));
  ChildResult r = run_in_child([] { run_script_file("half.nut"); });
  EXPECT_NE(r.err.find("Error in script 'half.nut'"), std::string::npos) << r.err;
}

TEST_F(EngineScripts, ScriptErrorsAreFatal)
{
  tmp.file("x.nut", "throw \"bad thing\"");
  ChildResult r = run_in_child([] { run_script_file("x.nut"); });
  EXPECT_FALSE(r.exited && r.exitCode == 0);
  EXPECT_NE(r.err.find("Error in script 'x.nut': bad thing"), std::string::npos) << r.err;
}

// One log entry per print, without the print's own last line end; error reports too.
TEST_F(EngineScripts, PrintsEndNoEntryWithAnExtraLineEnd)
{
  // One line end is taken off each print: "one\n" is logged as "one", "two" is unchanged, a lone
  // line end becomes an empty entry, and "a\nb\n\n" keeps the first of its two last line ends.
  eval("print(\"one\\n\"); print(\"two\"); print(\"\\n\"); print(\"a\\nb\\n\\n\")");
  std::vector<std::string> prints;
  for (const LogLine &l : g_log)
    if (l.tag == LRRW)
      prints.push_back(l.text);
  EXPECT_EQ(prints, (std::vector<std::string>{"one", "two", "", "a\nb\n"}));
  g_log.clear();
  EXPECT_EQ(eval("throw \"bad\""), "bad");
  ASSERT_TRUE(logged(LRRW, "AN ERROR HAS OCCURRED [bad]"));
  for (const LogLine &l : g_log)
  {
    // Entries under other tags are not script output and follow other rules.
    if (l.tag != LRRW)
      continue;
    EXPECT_TRUE(l.text.empty() || l.text.back() != '\n') << l.text;
  }
}

TEST_F(EngineScripts, IncludeBaseAndConsoleBuffer)
{
  set_script_include_base("scripts");
  tmp.file("scripts/x.nut", "::x <- 5");
  // The base is put in front of the name, so "x.nut" is read from, and recorded as,
  // "scripts/x.nut".
  include_script_once("x.nut");
  EXPECT_EQ(eval("return ::x"), "5");
  EXPECT_EQ(included(), std::vector<std::string>{"scripts/x.nut"});
  LorrowObject r;
  EXPECT_EQ(run_console_buffer("return 1+1", &r), nullptr);
  EXPECT_EQ(r.ToInteger(), 2);
  const char *err = run_console_buffer("return 1 +", &r);
  ASSERT_NE(err, nullptr);
  set_script_include_base("");
  // Shutting the VM down must also clear the list of included scripts, or a new VM would skip
  // files it has not run.
  shutdown_script_vm();
  EXPECT_EQ(get_script_vm(), nullptr);
  EXPECT_TRUE(included().empty());
  // TearDown() shuts a VM down, so one is started again for it.
  init_script_vm(0);
}

TEST_F(EngineScripts, EngineTableFunctions)
{
  // A wrong argument is a script error, but a failed assert is not: after assert(false) and
  // assert(0) the script still returns 1. find_files_ex() with a number for the mask gives an
  // empty list instead of an error, and an unknown template gives an empty text.
  struct Case
  {
    const char *src, *expected;
  } cases[] = {
    {"return tarsel.runScript(1)", "Incorrect function argument"},
    {"return tarsel.debug()", "Incorrect function argument"},
    {"return tarsel.assert(\"s\")", "Incorrect function argument"},
    {"tarsel.assert(false); tarsel.assert(0); return 1", "1"},
    {"return tarsel.assertf(null, 5)", "Incorrect function argument"},
    {"return typeof tarsel.getCurTime()", "integer"},
    {"return tarsel.debug_dump_stack(1)",
      "wrong number of parameters passed to native clousure 'debug_dump_stack' (2 passed, 1 required)"},
    {"return dd_file_exist(\"nope.txt\")", "false"},
    {"return load_template_text(\"\")", ""},
    {"return load_template_text(\"ui:main\")", ""},
    {"return tracevar({a = 1}, \"a\").len() > 0", "true"},
    {"return find_files_ex(5).len()", "0"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.expected) << c.src;
  eval("tarsel.debug(\"hi\")");
  EXPECT_TRUE(logged(LRRW, "SQ: hi"));
  eval("tarsel.logerr(\"oops\")");
  EXPECT_TRUE(logged(LOGLEVEL_ERR, "SQ: oops"));
  // Emptied so that the next check proves a passing assertf() logs nothing at all. With null,
  // which counts as false, the message is logged together with the call stack.
  g_log.clear();
  eval("tarsel.assertf(true, \"m\")");
  EXPECT_TRUE(g_log.empty());
  eval("tarsel.assertf(null, \"m\")");
  EXPECT_TRUE(logged(LRRW, "SQ: m\nCALLSTACK:\n"));
}

TEST_F(EngineScripts, FindFiles)
{
  for (const char *n : {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"})
    tmp.file(std::string("list/") + n, "12345");
  // A folder whose name also fits "*.txt": the count of 5 below shows that this search leaves
  // folders out.
  tmp.folder("list/sub.txt");
  EXPECT_EQ(eval("return find_files(\"list/*.txt\").len()"), "5");
  EXPECT_EQ(eval("return find_files_ex(\"list/*.txt\", 2).len()"), "2");
  // A limit of 0 means no results, not an unlimited search.
  EXPECT_EQ(eval("return find_files_ex(\"list/*.txt\", 0).len()"), "0");
  // Here the mask lets the folder through. isDirectory is a number, 16 for a folder and 0 for a
  // file, and a folder has no size field.
  EXPECT_EQ(
    eval("local r = find_files_ex(\"list/sub*\"); return r.len() + \" \" + r[0].isDirectory + \" \" + (\"size\" in r[0])"),
    "1 16 false");
  EXPECT_EQ(eval("local r = find_files_ex(\"list/f1*\"); return r[0].name + \" \" + r[0].size + \" \" + r[0].isDirectory"),
    "f1.txt 5 0");
}

TEST_F(EngineScripts, TemplatesComeFromMountedImagesOnly)
{
  std::string bytes;
  ASSERT_TRUE(vromfs_build_image({{"uimain.tpl", "<main/>"}}, {}, bytes));
  VromfsImage *img = load_vromfs_from_memory(bytes.data(), int(bytes.size()), default_allocator);
  ASSERT_NE(img, nullptr);
  add_vromfs(img);
  // Lies in the base path, where ordinary files are found, yet "ui:disk" must come back empty
  // because templates are read from mounted images.
  tmp.file("uidisk.tpl", "on disk");
  EXPECT_EQ(eval("return load_template_text(\"ui:main\")"), "<main/>");
  EXPECT_EQ(eval("return load_template_text(\"ui:disk\")"), "");
  // Dots and the colon are dropped before ".tpl" is added, so this name also leads to uimain.tpl.
  EXPECT_EQ(eval("return load_template_text(\"u..i:main\")"), "<main/>");
  // Unmounted before its memory is released, as the list of mounted images would otherwise point
  // at freed memory. The release goes to the allocator the image was loaded with.
  remove_vromfs(img);
  default_allocator->deallocate(img);
}

TEST_F(EngineScripts, FatalStopsWithTheCallStack)
{
  // tarsel.fatal() ends the process, so a child runs it and the parent looks for the message
  // followed by the call stack.
  ChildResult r = run_in_child([this] { eval("tarsel.fatal(\"the end\")"); });
  EXPECT_NE(r.err.find("SQ fatal error:\nthe end\nCALLSTACK:"), std::string::npos) << r.err;
}

// Does without the fixture, whose SetUp() would already have bound the API; here the table has to
// exist first. The binding must add its functions to that table and leave the script's own "mine"
// in place.
TEST(EngineTable, ExistingTarselTableIsKept)
{
  init_script_vm(0);
  LorrowObject t = LorrowVM::CreateTable();
  t.SetValue("mine", 1);
  LorrowVM::GetRootTable().SetValue("tarsel", t);
  bindlorrow::bind_tarsel_api();
  EXPECT_EQ(LorrowVM::GetRootTable().GetValue("tarsel").GetInt("mine", 0), 1);
  EXPECT_TRUE(LorrowVM::GetRootTable().GetValue("tarsel").Exists("runScript"));
  // t holds a reference to an object of the VM, so it is let go before the VM is shut down.
  t.Reset();
  shutdown_script_vm();
}
} // namespace
