/*
 * Checks how IxConfig turns argument lists, config text and files into named sets of values. The
 * argument tests feed three parsers that treat dashes, separators and stray words differently,
 * while the text tests drive a state machine that also handles sections, conditionals and
 * includes. Results are read back through the typed getters or straight from the params and
 * sections maps. Failures show up in the return value, in the error string, or in the log lines
 * that LogCapture collects while it is in scope.
 */
#include "ixvane/base/ixConfig.h"
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include <gtest/gtest.h>

// Builds the expected value set. Being a set, it ignores order and repeats, so "-data b -data a"
// compares equal to {"a", "b"}.
static std::set<std::string> S(std::initializer_list<const char *> l)
{
  std::set<std::string> s;
  for (auto x : l)
    s.insert(x);
  return s;
}

TEST(IxConfig, CommandLine)
{
  {
    IxConfig c;
    const char *argv[] = {"p", "--x", "v"};
    EXPECT_TRUE(c.parseCommandLine(argv, 3, 1));
    EXPECT_EQ(c.getValues("x"), S({"v"}));
  }
  {
    IxConfig c;
    const char *argv[] = {"p", "-data", "b", "-data", "a", "-reload"};
    EXPECT_TRUE(c.parseCommandLine(argv, 6, 1));
    EXPECT_EQ(c.getValues("data"), S({"a", "b"}));
    EXPECT_TRUE(c.getBool("reload"));
  }
  {
    IxConfig c;
    // A word that starts with a dash is not taken as the value of the option before it, so both
    // options become flags with the value "1".
    const char *argv[] = {"p", "-x", "-y"};
    EXPECT_TRUE(c.parseCommandLine(argv, 3, 1));
    EXPECT_EQ(c.getString("x"), "1");
    EXPECT_EQ(c.getString("y"), "1");
  }
  {
    IxConfig c;
    // The same rule applies to negative numbers: "-5" becomes an option named "5" and does not
    // reach "n".
    const char *argv[] = {"p", "-n", "-5"};
    c.parseCommandLine(argv, 3, 1);
    EXPECT_EQ(c.getString("n"), "1");
    EXPECT_EQ(c.getString("5"), "1");
  }
  {
    LogCapture log;
    IxConfig c;
    // The stray word comes first, and the later "-x" must not be stored either: params stays
    // empty.
    const char *argv[] = {"p", "a", "-x"};
    EXPECT_FALSE(c.parseCommandLine(argv, 3, 1));
    EXPECT_TRUE(log.has("Unexpected parameter a"));
    EXPECT_TRUE(c.params.empty());
  }
}

TEST(IxConfig, OptionsAndArgs)
{
  LogCapture log;
  IxConfig c;
  // Here the separator is passed in, so "--k=v" is one argument holding both name and value. The
  // stray word is logged, but the options before it stay set.
  const char *argv[] = {"p", "--k=v", "-flag", "stray"};
  c.parseOptions(argv, 4, '=', 1);
  EXPECT_EQ(c.getString("k"), "v");
  EXPECT_EQ(c.getString("flag"), "1");
  EXPECT_TRUE(log.has("Unexpected parameter stray"));

  IxConfig a;
  // In this grammar "key:val" is a pair of its own, so "-m" before it is a plain flag, while "-n"
  // takes the bare word "x". One dash is stripped, which leaves "-z" as the name for "--z". The
  // orphan is skipped with a log line and the call still succeeds.
  const char *args[] = {"p", "-m", "key:val", "-n", "x", "orphan", "--z"};
  EXPECT_TRUE(a.parseArgs(args, 7, 1));
  EXPECT_EQ(a.getString("m"), "1");
  EXPECT_EQ(a.getString("key"), "val");
  EXPECT_EQ(a.getString("n"), "x");
  EXPECT_EQ(a.getString("-z"), "1");
  EXPECT_TRUE(log.has("IxConfig: Skipping unexpected parameter 'orphan'"));
}

TEST(IxConfig, GetBoolAndInt)
{
  IxConfig c;
  struct
  {
    const char *v;
    bool expect;
  } cases[] = {{"TRUE", true}, {"Yes", true}, {"ON", true}, {"1", true}, {"0", false}, {"no", false}, {"truex", false}};
  for (auto &cs : cases)
  {
    c.params["b"] = S({cs.v});
    // The default passed in is the opposite of the expected result, so a getter that merely
    // returned its default would fail here. "truex" therefore shows that unknown text reads as
    // false.
    EXPECT_EQ(c.getBool("b", !cs.expect), cs.expect) << cs.v;
  }
  EXPECT_TRUE(c.getBool("missing", true));
  // An empty value gives the default, as a missing name does.
  c.params["e"] = S({""});
  EXPECT_TRUE(c.getBool("e", true));
  // The leading number is used and the text after it ignored.
  c.params["i"] = S({"-12abc"});
  EXPECT_EQ(c.getInt("i", 5), -12);
  EXPECT_EQ(c.getInt("missing", 5), 5);
  EXPECT_EQ(c.getString("missing", "d"), "d");
}

TEST(IxConfig, TextParsing)
{
  // The numbers in the messages are states of the parser, so renumbering its states breaks these
  // rows.
  struct Case
  {
    const char *text;
    bool ok;
    const char *error;
  } cases[] = {
    {"[x y]", false, "Unexpected character y in state 7"},
    {"name\nother=1\n", false, "Unexpected character o in state 3"},
    {"a-b=1\n", false, "Unexpected character - in state 2"},
    {"name", false, "Unexpected EOF in state 2"},
    {"#ifdef a\n#ifdef b\n#endif\n", false, "Unexpected #ifdef before closing #endif"},
    {"#ifdef a\nx=1\n", false, "Closing #endif lost"},
    {"#endif\n", false, "Unexpected #endif"},
    {"#else\n", false, "Unexpected #else"},
    {"#elif x\n", false, "Unexpected #elif"},
    {"#include \"\"\n", false, "Empty file name to include"},
  };
  for (auto &cs : cases)
  {
    IxConfig c;
    SCOPED_TRACE(cs.text);
    EXPECT_EQ(c.parse(cs.text, true), cs.ok);
    EXPECT_EQ(c.error, cs.error);
  }
}

TEST(IxConfig, ValuesAndSections)
{
  IxConfig c;
  // A value runs to the end of its line, "#" included, with the blanks around it trimmed. "empty="
  // must stop at its own newline and not swallow "next=2".
  ASSERT_TRUE(c.parse("name  =  value # not a comment  \n"
                      "empty=\n"
                      "next=2\n"
                      "[sec-1.a]\n"
                      "[ other ]\n"
                      "k=v\n",
    true))
    << c.error;
  EXPECT_EQ(c.getString("name"), "value # not a comment");
  EXPECT_EQ(c.getValues("empty"), S({""}));
  EXPECT_EQ(c.getString("next"), "2");
  // The map is checked directly because section() returns an empty result both for a section
  // without keys and for an unknown name.
  ASSERT_EQ(c.sections.count("sec-1.a"), 1u);
  EXPECT_TRUE(c.section("sec-1.a").empty());
  EXPECT_EQ(IxConfig::getString(c.section("other"), "k"), "v");
  EXPECT_TRUE(c.section("nope").empty());

  IxConfig e;
  // The text ends right after "=", which still stores an empty value, whereas a bare name at the
  // end of the text is an error.
  ASSERT_TRUE(e.parse("a=", true));
  EXPECT_EQ(e.getValues("a"), S({""}));
}

TEST(IxConfig, Conditionals)
{
  IxConfig c;
  // Conditions look at the parameters set so far: "def" is set by the first line, so x takes the
  // first branch and z comes from the #elif. #undef stands last because it removes the parameter
  // itself.
  ASSERT_TRUE(c.parse("def=1\n#ifdef def\nx=yes\n#else\nx=no\n#endif\n"
                      "#ifdef  def\ny=skipped\n#endif\n"
                      "#ifndef def\nz=1\n#elif def\nz=2\n#endif\n"
                      "#undef def\n",
    true))
    << c.error;
  EXPECT_EQ(c.getValues("x"), S({"yes"}));
  EXPECT_FALSE(c.params.count("y"));
  EXPECT_EQ(c.getString("z"), "2");
  EXPECT_FALSE(c.params.count("def"));
}

TEST(IxConfig, IncludeAndLoadFile)
{
  IxPath dir = IxFs::newTempPath();
  ASSERT_TRUE(IxFs::createFolders(dir));
  // Included names are resolved against the folder of the including file, with or without quotes,
  // so the test does not depend on the current folder.
  ASSERT_TRUE(IxFs::saveTextFile(dir / "inc.cfg", "inc=1\n"));
  ASSERT_TRUE(IxFs::saveTextFile(dir / "main.cfg", "#include \"inc.cfg\"\nmain=2\n#ifdef flag\nf=1\n#endif\n"));
  ASSERT_TRUE(IxFs::saveTextFile(dir / "loop.cfg", "#include loop.cfg\n"));
  ASSERT_TRUE(IxFs::saveTextFile(dir / "bad.cfg", "#include missing.cfg\n"));
  IxConfig c;
  ASSERT_TRUE(c.loadFile((dir / "main.cfg").str())) << c.error;
  EXPECT_EQ(c.getString("inc"), "1");
  EXPECT_EQ(c.getString("main"), "2");
  EXPECT_FALSE(c.params.count("f"));
  // The extra argument defines "flag" for this load, which opens the block that the first load
  // skipped.
  ASSERT_TRUE(c.loadFile((dir / "main.cfg").str(), {"flag"}));
  EXPECT_EQ(c.getString("f"), "1");

  LogCapture log;
  EXPECT_FALSE(c.loadFile((dir / "nothere.cfg").str()));
  EXPECT_EQ(c.error, "Couldn't read file " + (dir / "nothere.cfg").str());
  EXPECT_FALSE(c.loadFile((dir / "bad.cfg").str()));
  EXPECT_EQ(c.error, "Couldn't include config file " + (dir / "missing.cfg").str());
  EXPECT_FALSE(c.loadFile((dir / "loop.cfg").str())); // ends instead of recursing forever
  IxFs::removeTree(dir, false);
}

TEST(IxConfig, Dump)
{
  LogCapture log;
  IxConfig c;
  c.parse("a=1\n[s]\nb=2\n", true);
  c.dump();
  // Top-level parameters are dumped before the sections, one log entry per line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"a = 1", "[s]", "b = 2"}));
}
