// The native registry: every script name bound once, each through the adapter of its kind;
// unfilled natives answer the failure value of their result kind; a filled slot is what the script calls.
#include "launcher/scriptApi/nativeRegistry.h"
#include "tests/testUtil/scriptVmText.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
// Checks the native registry against a second, hand-written table of the same names, and checks
// what a script gets when it calls a native. kinds() supplies the expected name and adapter pairs:
// the first test compares them with launcherNativeEntries(), the second looks each name up in a
// live VM. The remaining tests register natives and read the results of small snippets through
// VmFixture::eval(). Registration needs the VM that SetUp() creates, and what it binds lasts only
// as long as that VM. The slots in launcherNatives are global and outlive each VM, so a test that
// changes them has to put them back.
struct Kind
{
  // Address of one call_native instantiation. Two natives with the same result and parameter types
  // share it, so comparing this pointer with a registry entry's adapter compares whole signatures.
  SQNativeFunction adapter;
  // Points at string literals, so the names stay valid for the whole run.
  std::vector<const char *> names;
};

// Parameter list and result of every adapter kind, with the natives of that kind.
const std::vector<Kind> &kinds()
{
  // The first template argument is the result and the rest are the parameters in order:
  // call_native<bool, int, const char *> is the adapter of bool f(int, const char *). A new native
  // goes into the row of its exact signature, and the totals asserted in the first test change
  // with it. The table is static because kinds() hands out a reference and is called repeatedly.
  static const std::vector<Kind> table = {
    {&call_native<void>, {"exit", "exitToUpdateLauncher", "debugCallstack", "minimize", "minimizeToTray", "flushDebugFile",
                           "restartLauncher", "backgroundComplete"}},
    {&call_native<bool>,
      {"isBackground", "isMandatoryLaunchFromArc", "isWindows64", "isWindowsXP", "isWindows10OrGreater", "haveSSE41", "isAdmin",
        "selfUpdateFallback", "bgUpdateWasUsed", "is_launched_from_steam", "isLaunchedFromEpic", "isEpicLoggedIn", "isNvidia"}},
    {&call_native<int>, {"getSystemIdInt", "get_steam_appid"}},
    {&call_native<const char *>,
      {"getRegPath", "getDmmUserId", "getDmmToken", "getGameDir", "getLauncherLogPath", "getDefaultLanguage", "getSystemLang",
        "getSystemSubLang", "getSystemLocation", "getDefResolution", "getCommandLine", "getLauncherVersion", "getEpicToken",
        "getGpuNameUnderscore"}},
    {&call_native<void, bool>, {"setSeedingOn", "setDHT", "setPeerExchange", "setUTP", "setIncomingEncryption",
                                 "setOutcomingEncryption", "setPreferRc4", "setAutoexecution"}},
    {&call_native<int, bool>, {"getTimeDiff"}},
    {&call_native<void, int>, {"sleep", "setForeignCdnTimeout", "setEncryptionLevel", "setDownloadLimit", "setUploadLimit"}},
    {&call_native<void, const LorrowObject &>, {"cleanupLogs", "checkLauncherUpdates", "forceHttpSeed", "getGpuInfo"}},
    {&call_native<void, const char *>,
      {"debug", "enable", "disable", "check", "uncheck", "show", "hide", "setTrayIconTooltip", "setCaption", "updateCarousel",
        "setLauncherId", "overrideIxpmaster", "uninstallBgUpdate", "statsdCount"}},
    {&call_native<bool, const char *>,
      {"isEnabled", "isChecked", "isVisible", "exists", "pingHost", "includeScript", "isFullPath", "fileExists", "removeFile"}},
    {&call_native<int, const char *>, {"getControlState"}},
    {&call_native<int64_t, const char *>, {"getFreeDisk"}},
    {&call_native<const char *, const char *>, {"getFolder", "getLocText", "getResource"}},
    {&call_native<LorrowObject, const char *>, {"compileScript", "includeJson", "findAllFiles", "findAllDirs", "loadTextFile"}},
    {&call_native<LorrowObject, int, int>, {"getResolutions"}},
    {&call_native<bool, int, const char *>, {"regKeyExists", "deleteRegKey"}},
    {&call_native<void, const char *, bool>, {"display", "setValueBool"}},
    {&call_native<bool, const char *, bool>, {"getValueBool"}},
    {&call_native<void, const char *, int>, {"setValueInt"}},
    {&call_native<bool, const char *, int>, {"forceAddPeer"}},
    {&call_native<int, const char *, int>, {"getValueInt"}},
    {&call_native<void, const char *, float>, {"setValueReal"}},
    {&call_native<float, const char *, float>, {"getValueReal"}},
    {&call_native<void, const char *, const LorrowObject &>,
      {"pingHostAsync", "setValue", "getGameNews", "removeTree", "bdecodeFile"}},
    {&call_native<bool, const char *, const LorrowObject &>, {"saveFile"}},
    {&call_native<LorrowObject, const char *, const LorrowObject &>, {"getValue"}},
    {&call_native<void, const char *, const char *>,
      {"displayTrayBalloon", "setHtml", "setHtmlRaw", "setText", "setTextRaw", "setValueStr", "infoMessage", "infoMessageUtf",
        "errorMessage", "errorMessageUtf", "forceWin32", "stopDownload", "ignoreFileTimeInFastCheck", "forceFileTimeInFastCheck",
        "enableContentPacks"}},
    {&call_native<bool, const char *, const char *>,
      {"addLocalizationWithLang", "questMessage", "questMessageUtf", "pauseDownload", "resumeDownload", "ixpExist",
        "ixpHandleZipSection", "mountDir", "dllExportExist"}},
    {&call_native<int, const char *, const char *>, {"compareStrVersion"}},
    {&call_native<const char *, const char *, const char *>,
      {"getValueStr", "makeFullPath", "getLocTextEx", "getLocalGameVersion", "getErrorDesc"}},
    {&call_native<bool, int, const char *, const char *>, {"regValueExists", "deleteRegValue"}},
    {&call_native<void, const char *, int, int>, {"setControlState"}},
    {&call_native<bool, const char *, const LorrowObject &, const LorrowObject &>, {"httpPostJson", "httpPostJsonSync"}},
    {&call_native<void, const char *, const char *, const LorrowObject &>,
      {"updateGameVersion", "forceSeeding", "addCleanupMask", "addCleanupIgnoreMask", "zipFolder"}},
    {&call_native<int64_t, const char *, const char *, const LorrowObject &>, {"getPacksFilesSize"}},
    {&call_native<void, const char *, const char *, const char *>,
      {"setAttribute", "setAttributeRaw", "setStyleAttribute", "setMacGameFolder", "ignoreRunningExe", "enableContentPack"}},
    {&call_native<bool, const char *, const char *, const char *>, {"executeProcessAndWait"}},
    {&call_native<int64_t, const char *, const char *, const char *>, {"getPackFilesSize"}},
    {&call_native<bool, int, const char *, const char *, int>, {"setRegInt"}},
    {&call_native<int, int, const char *, const char *, int>, {"getRegInt"}},
    {&call_native<bool, int, const char *, const char *, const char *>, {"setRegString"}},
    {&call_native<const char *, int, const char *, const char *, const char *>, {"getRegString"}},
    {&call_native<void, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &>, {"updateLauncher"}},
    {&call_native<void, const char *, const char *, bool, const LorrowObject &>, {"mountPlugin"}},
    {&call_native<void, const char *, const char *, bool, const char *>, {"setRunExeOnExit"}},
    {&call_native<void, const char *, const char *, const char *, int>, {"setPackPriority"}},
    {&call_native<bool, const char *, const char *, const char *, int>, {"shellExecute", "shellExecuteRaw", "executeProcess"}},
    {&call_native<void, const char *, const char *, const char *, const LorrowObject &>, {"compareGameVersions"}},
    {&call_native<bool, const char *, const char *, const char *, const LorrowObject &>, {"setupCDN", "shellExecuteAsync"}},
    {&call_native<void, const char *, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &>,
      {"checkFilesFast", "uninstallGame"}},
    {&call_native<void, const char *, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &,
       const LorrowObject &>,
      {"purifyGame"}},
    {&call_native<bool, const char *, const char *, const char *, bool, const LorrowObject &>, {"executeProcessAndWaitAsync"}},
    {&call_native<void, const char *, const char *, const char *, const LorrowObject &, int>, {"checkGameVersion"}},
    {&call_native<void, const char *, const char *, const char *, const char *, const LorrowObject &>, {"ixpSectionZipHandler"}},
    {&call_native<void, bool, const char *, const char *, const char *, const char *, const LorrowObject &>, {"enableBgUpdate"}},
    {&call_native<void, const char *, const char *, const char *, const char *, const char *, const char *>, {"setEpicApi"}},
    {&call_native<void, const char *, const char *, const char *, const LorrowObject &, const LorrowObject &,
       const LorrowObject &, const LorrowObject &>,
      {"updateIxp"}},
    {&call_native<void, const char *, const char *, const LorrowObject &, const LorrowObject &, const LorrowObject &,
       const LorrowObject &, const LorrowObject &, const LorrowObject &>,
      {"downloadFiles"}},
  };
  return table;
}

// Gives each test its own VM, so names bound by one test are gone in the next. It does not reset
// launcherNatives.
struct VmFixture : ::testing::Test
{
  // Borrowed from LorrowVM: usable from the end of SetUp() until Shutdown(), and not to be closed
  // here.
  SQVM *v = nullptr;
  void SetUp() override
  {
    LorrowVM::Init(0);
    v = LorrowVM::GetVMPtr();
  }
  void TearDown() override { LorrowVM::Shutdown(); }

  // The snippet's result as text ("null" for null), or "error: " and the script error.
  std::string eval(const char *src)
  {
    // Both objects are local, so their references are dropped before TearDown() shuts the VM down.
    // The caller gets only a std::string.
    LorrowObject fn, res;
    // A fixed text without the "error: " prefix, so a mistyped snippet can't match a case that
    // expects a runtime error.
    if (!LorrowVM::CompileBuffer(src, fn, "snippet"))
      return "compile error";
    // The message is read straight after the failed run, before further work on the VM can replace
    // it.
    if (!LorrowVM::RunScript(fn, res))
      return "error: " + script_vm_text::lastError(v);
    // Comparing text lets one table of cases cover every result type, but it hides the type: the
    // integer 0 and the float 0 both read "0". A snippet that cares about the type has to return
    // typeof as well.
    return script_vm_text::valueText(v, res.GetObjectHandle());
  }
};

// Proves that the two lists are equal in both directions without a VM: entries are checked one by
// one against the table, and the final size comparison finds names the registry lacks.
TEST(NativeRegistry, EveryNameOnceWithTheAdapterOfItsKind)
{
  std::map<std::string, SQNativeFunction> expected;
  // emplace() keeps the first adapter and returns false in second when the name is already there,
  // so a native listed under two kinds fails here with its name instead of silently keeping one of
  // them.
  for (const Kind &k : kinds())
    for (const char *n : k.names)
      EXPECT_TRUE(expected.emplace(n, k.adapter).second) << n;
  // Fixed totals guard the table itself. Without them, a native removed from both the table and
  // the registry would leave the two in agreement and go unnoticed.
  ASSERT_EQ(kinds().size(), 58u);
  ASSERT_EQ(expected.size(), 179u);

  std::set<std::string> seen;
  for (const NativeEntry &e : launcherNativeEntries())
  {
    // The set is keyed by std::string, so duplicates are found by their text and not by pointer.
    EXPECT_TRUE(seen.insert(e.name).second) << "twice: " << e.name;
    // find() rather than operator[]: indexing with an unknown name would add it with a null
    // adapter and enlarge expected, which the size check below relies on.
    auto it = expected.find(e.name);
    if (it == expected.end())
      ADD_FAILURE() << "not a launcher native: " << e.name;
    else
      EXPECT_EQ(e.adapter, it->second) << "wrong adapter kind: " << e.name;
  }
  // Catches names missing from the registry. If one name is missing and one is unknown the sizes
  // still match, but then the unknown one has already been reported in the loop.
  EXPECT_EQ(seen.size(), expected.size());
}

// Looks at the VM itself instead of the entry list: after registration, each name in the table
// must be found in the root table, whatever its slot holds.
TEST_F(VmFixture, RegisteredNativesAreNativeClosuresInTheRootTable)
{
  registerLauncherNatives();
  for (const Kind &k : kinds())
    for (const char *n : k.names)
    {
      // Stack use for one name: the root table is pushed, then the key, which leaves the table at
      // -2. The lookup replaces the key with the value it finds, so the value is at -1 and the
      // table below it.
      sq_pushroottable(v);
      sq_pushstring(v, n, -1);
      // ASSERT and not EXPECT: a failed lookup pushes no value, so the type check and the pop of
      // two below would work on the wrong stack entries.
      ASSERT_TRUE(SQ_SUCCEEDED(sq_rawget(v, -2))) << n;
      EXPECT_EQ(sq_gettype(v, -1), OT_NATIVECLOSURE) << n;
      // Removes the value and the root table, so the stack is level again before the next name.
      sq_pop(v, 2);
    }
}

// Returns its own argument, so a correct result shows that the text survived the way from script
// to native and back.
const char *probeText(const char *s) { return s; }
// 2^40 is 1099511627776. Its low 32 bits are all zero, so a result cut to 32 bits would come out
// as 0, the same as the failure value, and the test would notice.
int64_t probeFreeDisk(const char *) { return int64_t(1) << 40; }

// Binds the Failure functions under names of their own instead of going through the slots, so the
// outcome doesn't depend on which natives are filled.
TEST_F(VmFixture, FailureValuesByResultKind)
{
  using native_registry::Failure;
  // registerNative() gets just a name and a function pointer, so the adapter has to follow from
  // the pointer's type. That is why one signature for each result kind is enough here.
  registerNative("failVoid", &Failure<void(const char *)>::call);
  registerNative("failBool", &Failure<bool(const char *)>::call);
  registerNative("failInt", &Failure<int(const char *)>::call);
  registerNative("failInt64", &Failure<int64_t(const char *)>::call);
  // Takes a second argument like getValueReal does. The case below passes 2.5 and expects 0, which
  // shows that the failure value is not the caller's default.
  registerNative("failFloat", &Failure<float(const char *, float)>::call);
  registerNative("failText", &Failure<const char *(const char *)>::call);
  registerNative("failObject", &Failure<LorrowObject(const char *)>::call);
  struct Case
  {
    // expected is the text eval() returns. The text and object cases return typeof too, since an
    // empty string and an empty table must be told apart from null: "string:" has nothing after
    // the colon, and "table:0" gives the length.
    const char *src, *expected;
  } cases[] = {
    {"return failVoid(\"a\") == null", "true"},
    {"return failBool(\"a\")", "false"},
    {"return failInt(\"a\")", "0"},
    {"return failInt64(\"a\")", "0"},
    {"return failFloat(\"a\", 2.5)", "0"},
    {"let t = failText(\"a\"); return typeof t + \":\" + t", "string:"},
    {"let t = failObject(\"a\"); return typeof t + \":\" + t.len()", "table:0"},
    // the argument checks of the kind stay in force
    {"return failBool(1)", "error: Incorrect function argument"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eval(c.src), c.expected) << c.src;
}

// Follows a slot from unfilled to filled and then through registration into a script call.
TEST_F(VmFixture, AFilledSlotIsWhatTheScriptCalls)
{
  // Asks for the entries anew on each call, so filled reflects the slot at that moment. The entry
  // is returned as a copy, and an unknown name gives a default one.
  auto entryOf = [](const char *name) {
    for (const NativeEntry &e : launcherNativeEntries())
      if (std::string(e.name) == name)
        return e;
    return NativeEntry{};
  };
  // A copy of the whole struct, taken before the first change, so a single assignment restores all
  // the slots later.
  LauncherNatives saved = launcherNatives;
  // Putting the Failure function of its signature into a slot makes the slot count as unfilled, so
  // filled doesn't simply mean that the pointer is set.
  launcherNatives.getFreeDisk = &native_registry::Failure<int64_t(const char *)>::call;
  EXPECT_FALSE(entryOf("getFreeDisk").filled);
  launcherNatives.getFreeDisk = &probeFreeDisk;
  launcherNatives.getFolder = &probeText;
  EXPECT_TRUE(entryOf("getFreeDisk").filled);
  registerLauncherNatives();
  // Restored before the snippets run, yet they still reach the probes: registration takes over the
  // function a slot holds at that time. Filling a slot afterwards doesn't change a VM that is
  // already registered. The filled checks at the end see the restored slots.
  launcherNatives = saved;
  EXPECT_EQ(eval("return getFreeDisk(\"/\")"), "1099511627776");
  EXPECT_EQ(eval("return getFolder(\"x/y\")"), "x/y");
  // the scriptApi natives are in their slots from the start
  EXPECT_TRUE(entryOf("getResource").filled);
  EXPECT_TRUE(entryOf("mountDir").filled);
  EXPECT_TRUE(entryOf("flushDebugFile").filled);
}
} // namespace
