/*
 * Runs small scripts from real files through SqModules and checks name lookup, caching, persisted
 * state, reloads, the module filter and the VM-closing hooks. The fixture makes a temporary folder
 * the current one, opens a VM and puts a manager on it; write() creates scripts there and run()
 * requires one and returns its exports as text. VM output and error reports share one process-wide
 * text, so a test can search it for the reason behind a short error. Tear-down has to delete the
 * manager while the VM is still open.
 */
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "gameLibs/lorrow/sqModules/vmCloseHooks.h"
#include "tests/testUtil/scriptPrintCapture.h"

#include "lorrow/stdlib/sqstdlib.h"
#include "engine2/osApiWrappers/basePath.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// What the VMs print and report, in one text.
std::string &printed = script_print_capture::g_out;

// A VM and a manager without an override, in a fresh folder that is the current one.
struct ModulesTest : ::testing::Test
{
  SQVM *vm = nullptr;
  SqModules *mgr = nullptr;
  fs::path dir, oldCwd;

  void SetUp() override
  {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/sk_sqmodules_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    oldCwd = fs::current_path();
    fs::current_path(dir);
    clear_base_paths();
    add_base_path(""); // the working folder, as the launcher's start-up adds it
    // The capture text outlives a fixture, so output of an earlier test would otherwise still be
    // in it.
    printed.clear();
    vm = sq_open(1024);
    // Errors go to the same function as prints, which lets the tests find compile and run reports
    // in the captured text.
    sq_setprintfunc(vm, script_print_capture::capture_out, script_print_capture::capture_out);
    sqstd_seterrorhandlers(vm);
    mgr = new SqModules(vm, false);
    mgr->registerMathLib();
  }
  void TearDown() override
  {
    // Deleting the manager runs the VM-closing hooks with this VM, so it comes before sq_close.
    delete mgr;
    sq_collectgarbage(vm);
    sq_close(vm);
    // The process leaves the folder before it is removed; later tests save the current folder
    // again and need one that exists.
    fs::current_path(oldCwd);
    fs::remove_all(dir);
  }
  void write(const std::string &name, const std::string &text)
  {
    fs::create_directories((dir / name).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // script requires it. Writing a name again replaces the old text.
    std::ofstream(dir / name) << text;
  }
  // Requires NAME as the main module; answers its exports as text (or "ERROR: ...").
  std::string run(const char *name, bool must_exist = true)
  {
    SQInteger top = sq_gettop(vm);
    Lorbind::Object exports;
    DynString error;
    bool ok = mgr->requireModule(name, must_exist, true, "__main__", exports, error);
    // The stack must be as high as before on success and on failure alike, since a leftover value
    // would shift later calls.
    EXPECT_EQ(sq_gettop(vm), top) << name;
    if (!ok)
      return std::string("ERROR: ") + error.str();
    sq_pushobject(vm, exports.GetHandle());
    sq_tostring(vm, -1);
    // sq_getstring hands out a pointer into the VM's string, so the text is copied before the
    // stack is cut back. Null exports read as "null".
    const char *s = "";
    sq_getstring(vm, -1, &s);
    std::string result = s;
    sq_settop(vm, top);
    return result;
  }
  Lorbind::Object tableWith(const char *key, SQInteger v)
  {
    Lorbind::Table t(vm);
    t.SetSlot(key, v);
    return t;
  }
};

// The hook is a plain function without user data, so it records its calls in globals.
int closedHookCalls = 0;
SQVM *closedHookVm = nullptr;
void close_hook(SQVM *v)
{
  closedHookCalls++;
  closedHookVm = v;
}
} // namespace

TEST_F(ModulesTest, NativeModuleNamesAreChecked)
{
  Lorbind::Object first = tableWith("v", 1);
  EXPECT_FALSE(mgr->addNativeModule("", first));
  EXPECT_FALSE(mgr->addNativeModule("x.nut", first));
  EXPECT_FALSE(mgr->addNativeModule(nullptr, first));
  EXPECT_TRUE(mgr->addNativeModule("mine", first));
  // The refused second registration must not replace the first: the script below still reads v as
  // 1, not 2.
  EXPECT_FALSE(mgr->addNativeModule("mine", tableWith("v", 2)));
  EXPECT_FALSE(mgr->addNativeModule("math", first));                    // registered at set-up
  EXPECT_TRUE(mgr->addNativeModule("other.nut", 5, tableWith("v", 3))); // the length counts: "other"
  EXPECT_TRUE(mgr->addNativeModule("x.nu", first));

  write("main.nut", "return require(\"mine\").v");
  EXPECT_EQ(run("main.nut"), "1");
  std::vector<std::string_view> names = mgr->getNativeModuleNames();
  // The names come sorted, and "modules" is among them although the test does not add it.
  EXPECT_EQ(names, (std::vector<std::string_view>{"math", "mine", "modules", "other", "x.nu"}));
}

// ui/a.nut gets ui/b.nut although a b.nut also lies at the top. ui/c.nut finds no d.nut beside it
// and falls back to the top one. The two b.nut files are separate modules.
TEST_F(ModulesTest, RelativeNutNamesLookBesideTheRequiringScriptFirst)
{
  write("ui/a.nut", "return require(\"b.nut\")");
  write("ui/b.nut", "return \"ui/b\"");
  write("b.nut", "return \"b\"");
  write("ui/c.nut", "return require(\"d.nut\")");
  write("d.nut", "return \"top d\"");
  write("main.nut", "return require(\"ui/a.nut\") + \" \" + require(\"ui/c.nut\") + \" \" + require(\"b.nut\")");
  EXPECT_EQ(run("main.nut"), "ui/b top d b");
  std::vector<std::string> files;
  for (const SqModules::Module &m : mgr->getModules())
    files.push_back(m.fileName.str());
  // A module is listed once its script has finished, so the ones it requires stand before it and
  // main.nut comes last.
  EXPECT_EQ(files, (std::vector<std::string>{"ui/b.nut", "ui/a.nut", "d.nut", "ui/c.nut", "b.nut", "main.nut"}));
}

TEST_F(ModulesTest, MissingAndBrokenFiles)
{
  EXPECT_EQ(run("none.nut"), "ERROR: Script file none.nut (none.nut) not found");
  EXPECT_EQ(run("none.nut", false), "null"); // need not exist: no error, nothing cached
  EXPECT_TRUE(mgr->getModules().empty());
  write("broken.nut", "return (");
  // require_optional forgives a missing file only; one that does not compile still throws.
  // Uncaught, the error turns into a failed run of main.nut.
  write("main.nut", "return require_optional(\"broken.nut\")");
  EXPECT_EQ(run("main.nut"), "ERROR: Failed to run script main.nut (main.nut)");
  write("main2.nut", "try { require_optional(\"broken.nut\") } catch (e) { return e }");
  EXPECT_EQ(run("main2.nut"), "Failed to compile file broken.nut (broken.nut)");
  EXPECT_EQ(mgr->getModules().size(), 1u); // only main2.nut

  // a NUL byte in a file is no end of it: the file fails to compile and nothing of it runs
  write("nul.nut", std::string("print(\"ran\")\n\0return 1", 22));
  // The 22 bytes above are 12 for the print call, a newline, the NUL and 8 for "return 1". The
  // explicit length keeps the part behind the NUL.
  write("main3.nut", "try { require(\"nul.nut\") } catch (e) { return e }");
  printed.clear();
  EXPECT_EQ(run("main3.nut"), "Failed to compile file nul.nut (nul.nut)");
  EXPECT_EQ(printed.find("ran"), std::string::npos) << printed;
  EXPECT_NE(printed.find("NUL byte in text"), std::string::npos) << printed;
}

TEST_F(ModulesTest, PersistKeepsStateOverReloads)
{
  write("m.nut", "let t = persist(\"t\", function() { ::print(\"init\\n\"); return {n = 0} })\n"
                 "let same = persist(\"t\", @() {}) == t\n"
                 "t.n++\n"
                 "return $\"{t.n} {same}\"");
  // The second persist call with the same key returns the stored table, so "same" is true and n is
  // 1 after one increment.
  EXPECT_EQ(run("m.nut"), "1 true");
  EXPECT_EQ(printed, "init\n");
  Lorbind::Object exports;
  DynString error;
  ASSERT_TRUE(mgr->reloadModule("m.nut", true, "__main__", exports, error)) << error.str();
  sq_pushobject(vm, exports.GetHandle());
  const char *s = "";
  // The pointer is valid while the exports are held, so the comparison comes before the pop.
  sq_getstring(vm, -1, &s);
  EXPECT_STREQ(s, "2 true");
  sq_poptop(vm);
  ASSERT_TRUE(mgr->reloadAllModules(error)) << error.str();
  EXPECT_EQ(mgr->getModules().size(), 1u);
  // Reloading all modules keeps the name and the root-table setting with which the module was
  // first required.
  EXPECT_STREQ(mgr->getModules()[0].moduleName.str(), "__main__");
  EXPECT_TRUE(mgr->getModules()[0].rootThis);
  EXPECT_EQ(printed, "init\n"); // the initializer ran once

  // A number cannot carry changes over a reload, so persist throws. The caller sees only the
  // failed run; the reason is in the captured output.
  write("p.nut", "return persist(\"k\", @() 5)");
  write("main.nut", "try { require(\"p.nut\") } catch (e) { return e }");
  EXPECT_EQ(run("main.nut"), "Failed to run script p.nut (p.nut)");
  EXPECT_NE(printed.find("Persist 'k' is not mutable, probably an error"), std::string::npos) << printed;
}

TEST_F(ModulesTest, ReloadAllReportsEachFailure)
{
  write("a.nut", "return 1");
  write("b.nut", "return 2");
  run("a.nut");
  run("b.nut");
  write("b.nut", "return (");
  DynString error;
  EXPECT_FALSE(mgr->reloadAllModules(error));
  // The error text has a line per failed module, its name before the message. The broken module
  // leaves the list, so only a.nut remains below.
  EXPECT_STREQ(error.str(), "b.nut: Failed to compile file b.nut (b.nut)\n");
  EXPECT_EQ(mgr->getModules().size(), 1u);
}

TEST_F(ModulesTest, FilterRefusesButNativeNamesStayReadable)
{
  mgr->setModuleFilter([](SqModules *, const char *name) { return strcmp(name, "math") != 0; });
  write("main.nut", "let names = require(\"lorrow.native_modules\")\n"
                    "try { require(\"math\") } catch (e) { return e + \" / \" + names.len() }");
  // The count of 2 still includes "math": the filter stops loading a module, not listing its name.
  EXPECT_EQ(run("main.nut"), "Module 'math' is forbidden / 2");
  write("imp.nut", "import \"math\"\n");
  write("main2.nut", "try { require(\"imp.nut\") } catch (e) { return e }");
  // An import statement puts the file and the position of the module name in front of the message.
  EXPECT_EQ(run("main2.nut"), "imp.nut:0:8: Module 'math' is forbidden");
  mgr->setModuleFilter([](SqModules *, const char *name) { return strcmp(name, "main3.nut") != 0; });
  // main3.nut is not written at all, yet the answer is "forbidden" and not "not found": the filter
  // also judges script files, including the main one.
  EXPECT_EQ(run("main3.nut"), "ERROR: Module 'main3.nut' is forbidden");
}

TEST_F(ModulesTest, ScriptNameRuleTrueLoadsAnyNameAsScript)
{
  // A second manager on the fixture's VM. It is local, so it is gone before tear-down closes that
  // VM.
  SqModules any(vm, true);
  write("plain", "return \"plain file\"");
  write("main.nut", "return require(\"plain\") + \" \" + (require_optional(\"nothing\") == null)");
  Lorbind::Object exports;
  DynString error;
  ASSERT_TRUE(any.requireModule("main.nut", true, false, nullptr, exports, error)) << error.str();
  sq_pushobject(vm, exports.GetHandle());
  const char *s = "";
  sq_getstring(vm, -1, &s);
  EXPECT_STREQ(s, "plain file true");
  sq_poptop(vm);
}

TEST_F(ModulesTest, DestroyingTheManagerRunsTheCloseHooks)
{
  closedHookCalls = 0;
  bindlorrow::add_vm_close_hook(close_hook);
  bindlorrow::add_vm_close_hook(close_hook); // once only
  delete mgr;
  mgr = nullptr;
  EXPECT_EQ(closedHookCalls, 1);
  EXPECT_EQ(closedHookVm, vm);
  // Running the hooks does not unregister them, so a direct call counts again.
  bindlorrow::run_vm_close_hooks(vm);
  EXPECT_EQ(closedHookCalls, 2);
  // The registration outlives the manager, so the hook is taken out here or it would also fire
  // when later tests close their VMs.
  bindlorrow::remove_vm_close_hook(close_hook);
  bindlorrow::run_vm_close_hooks(vm);
  EXPECT_EQ(closedHookCalls, 2);
  mgr = new SqModules(vm, false);
}
