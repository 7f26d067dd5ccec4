// The crash reporter as the crash-report client starts it: exit status, what
// it says, and the report it leaves beside the dump.
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using testutil::readFile;

// Runs the reporter with ARGS as its exact argument vector (blanks and empty
// values kept); OUT gets its standard output and error.
int run(const std::vector<std::string> &args, std::string &out, const std::string &scratch)
{
  // SK_BIN_DIR is a string the build defines: the folder that holds the built tools.
  std::string reporter = std::string(SK_BIN_DIR) + "/crashreporter";
  std::string outPath = scratch + "/out.txt";
  // The vector holds bare pointers into reporter and args, so both must stay alive and unchanged
  // until execv() has run. Going without a shell keeps an empty or blank-holding argument as one
  // argument.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(reporter.c_str()));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  // execv() finds the end of the vector by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0)
  {
    // O_TRUNC matters because one test runs the tool several times in the same scratch folder:
    // text of an earlier run must not show up in a later one.
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both descriptors share one open file and so one offset: messages on either stream follow
    // each other instead of overwriting.
    dup2(fd, 1);
    dup2(fd, 2);
    execv(reporter.c_str(), argv.data());
    // Reached only when execv() fails. _exit() ends the forked copy without running the test
    // program's exit handlers, and 127 is a status no test here expects.
    _exit(127);
  }
  int st = 0;
  // Waiting before reading ensures the output file is complete.
  waitpid(pid, &st, 0);
  out = readFile(outPath);
  // An exit status is 0 to 255, so -1 for a run ended by a signal cannot match an expected one.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The launcher's usual line, up to and without "--uid".
std::vector<std::string> baseArgs(const std::string &dir, const std::string &id = "dump1")
{
  // The order counts, since the reporter refuses options out of order. Tests also reach into this
  // list by index: element 11 is the value of --Hang. Dropping --uid lets each test supply, repeat
  // or omit it at the end.
  return {"--Version", "0.9.4.253", "--ProductName", "Launcher", "--BuildID", "2022May23180738", "--StartupTime", "1700000000",
    "--ReleaseChannel", "rel", "--Hang", "0", "--lang", "en-US", "--log", "/logs/launcher.log", "--silent", "0", "--dump_id", id,
    "--dump_dir", dir, "--useragent", "KH", "--crashtype", "Exception", "--systemid", "mac_1234"};
}

// Takes its first list by value, so a shared base stays as it was when one case after another
// extends it.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives each test a fresh folder with a readable dump named dump1, so a failure comes from what
// the test itself changed.
class CrashReporterTool : public ::testing::Test
{
protected:
  testutil::TempFolder tmp{"crashreporter"};
  // Initialised from tmp, which therefore has to be declared first. The closing slash lets tests
  // append file names directly, and it appears as it is in the expected report.
  std::string dir = tmp.folder("logs") + "/";
  // The size, 1234 bytes, is what the reports must show as dump_size.
  void SetUp() override { tmp.file("logs/dump1.dmp", std::string(1234, 'd')); }
};
} // namespace

// Compares the whole report, so key order, spacing and the final line break are all fixed. The
// repeated --file becomes a list that keeps its empty entry, and what follows "--" becomes
// commandLine.
TEST_F(CrashReporterTool, LauncherLineGivesReport)
{
  // The argument after the launcher's path holds real backslashes and quotes: \"/my games\" with
  // the blank inside. It shows that neither the start of the tool nor the JSON loses them.
  std::vector<std::string> args = plus(baseArgs(dir),
    {"--uid", "0", "--file", "/a b/x.txt", "--file", "", "--", "/app/launcher", "\\\"/my games\\\"", "-x"});
  std::string out;
  ASSERT_EQ(run(args, out, tmp.path), 0) << out;
  EXPECT_EQ(out, "");
  std::string report = readFile(dir + "dump1.report.json");
  std::string argvJson = "[\"" + std::string(SK_BIN_DIR) + "/crashreporter\"";
  // Rebuilds the expected argv list. Quotes and backslashes are the only characters escaped
  // because these arguments hold no control characters: \" becomes \\\" in the report.
  for (const std::string &a : args)
  {
    std::string esc;
    for (char c : a)
      esc += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    argvJson += ", \"" + esc + "\"";
  }
  argvJson += "]";
  EXPECT_EQ(report, "{\n  \"argv\": " + argvJson +
                      ",\n"
                      "  \"options\": {\n"
                      "    \"Version\": \"0.9.4.253\",\n"
                      "    \"ProductName\": \"Launcher\",\n"
                      "    \"BuildID\": \"2022May23180738\",\n"
                      "    \"StartupTime\": \"1700000000\",\n"
                      "    \"ReleaseChannel\": \"rel\",\n"
                      "    \"Hang\": \"0\",\n"
                      "    \"lang\": \"en-US\",\n"
                      "    \"log\": \"/logs/launcher.log\",\n"
                      "    \"silent\": \"0\",\n"
                      "    \"dump_id\": \"dump1\",\n"
                      "    \"dump_dir\": \"" +
                      dir +
                      "\",\n"
                      "    \"useragent\": \"KH\",\n"
                      "    \"crashtype\": \"Exception\",\n"
                      "    \"systemid\": \"mac_1234\",\n"
                      "    \"uid\": \"0\",\n"
                      "    \"file\": [\"/a b/x.txt\", \"\"],\n"
                      "    \"commandLine\": [\"/app/launcher\", \"\\\\\\\"/my games\\\\\\\"\", \"-x\"]\n"
                      "  },\n"
                      "  \"dump\": \"" +
                      dir +
                      "dump1.dmp\",\n"
                      "  \"dump_size\": 1234\n"
                      "}\n");
  // The temporary name must be gone once the report stands under its final name.
  EXPECT_FALSE(access((dir + "dump1.report.json.tmp").c_str(), F_OK) == 0);
}

TEST_F(CrashReporterTool, EveryOptionalRowAndEmptyValues)
{
  // Folder without its "/", empty texts, every optional and repeated row.
  std::string bare = dir.substr(0, dir.size() - 1);
  // The comment text holds a line break, a tab and the byte 1 to test JSON escapes. The uid is
  // 2^64 - 1, the largest value accepted; one more is refused in BadLinesGiveUsage.
  std::vector<std::string> args = {"--Version", "", "--ProductName", "", "--BuildID", "b", "--StartupTime", "1",
    "--ReleaseChannel", "rel", "--Comments", "line1\nline2\t\x01", "--Hang", "1", "--lang", "en-US", "--log", "", "--silent", "1",
    "--dump_id", "dump1", "--dump_dir", bare, "--url", "https://a/", "--url", "https://b/", "--useragent", "KH", "--crashtype",
    "Hang", "--env", "test", "--uid", "18446744073709551615"};
  std::string out;
  ASSERT_EQ(run(args, out, tmp.path), 0) << out;
  std::string report = readFile(dir + "dump1.report.json");
  // The punctuation in these pieces is part of the check: the brace right after uid shows that no
  // option follows it. Finding dump_size shows that the dump was reached although dump_dir came
  // without its slash.
  for (const char *want :
    {"\"Version\": \"\",\n", "\"Comments\": \"line1\\nline2\\t\\u0001\",\n", "\"url\": [\"https://a/\", \"https://b/\"],\n",
      "\"env\": \"test\",\n", "\"uid\": \"18446744073709551615\"\n  },", "\"dump_size\": 1234\n"})
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  // An optional option that was not given is left out of the report, not written as empty.
  EXPECT_EQ(report.find("systemid"), std::string::npos);
  EXPECT_EQ(report.find("commandLine"), std::string::npos);
}

TEST_F(CrashReporterTool, BadLinesGiveUsage)
{
  std::vector<std::string> base = baseArgs(dir);
  // Most rows break one rule on an otherwise good line, so the message can be tied to that rule.
  // The base line is itself a case, lacking --uid, and 18446744073709551616 is 2^64, one past the
  // largest uid.
  struct Case
  {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
    {{}, "crashreporter: missing option --Version"},
    {base, "crashreporter: missing option --uid"},
    {plus(base, {"--uid"}), "crashreporter: option --uid needs a value"},
    {plus(base, {"--uid", "0", "--Version", "1"}), "crashreporter: option --Version out of order"},
    {plus(base, {"--uid", "0", "--bogus", "1"}), "crashreporter: unknown option: --bogus"},
    {plus(base, {"--uid", "0", "extra"}), "crashreporter: extra argument: extra"},
    {plus(base, {"--uid", "0", "--file"}), "crashreporter: option --file needs a value"},
    {plus(base, {"--uid", "x1"}), "crashreporter: option --uid takes a decimal number, not \"x1\""},
    {plus(base, {"--uid", "18446744073709551616"}), "option --uid takes a decimal number"},
    {plus({"--ProductName", "P"}, base), "crashreporter: expected --Version, found --ProductName"},
    {plus(baseArgs(dir, "../dump1"), {"--uid", "0"}), "option --dump_id must name a file, not \"../dump1\""},
    {plus(baseArgs(dir, ""), {"--uid", "0"}), "option --dump_id must name a file"},
    {plus(baseArgs(""), {"--uid", "0"}), "option --dump_dir must not be empty"},
  };
  for (const Case &c : cases)
  {
    std::string out;
    EXPECT_EQ(run(c.args, out, tmp.path), 2) << c.text << ": " << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.text << ": " << out;
    EXPECT_NE(out.find("usage: crashreporter"), std::string::npos) << out;
  }
  // Flag values and a second single option.
  std::vector<std::string> hang = base;
  // Index 11 is the value after --Hang in baseArgs(); an option added before it would move this.
  hang[11] = "2";
  std::vector<std::string> twice = base;
  // Puts the second --Version right behind the first pair. Placed after --uid, as in the table
  // above, it is reported as out of order instead.
  twice.insert(twice.begin() + 2, {"--Version", "2"});
  struct Case more[] = {
    {plus(hang, {"--uid", "0"}), "crashreporter: option --Hang takes 0 or 1, not \"2\""},
    {plus(twice, {"--uid", "0"}), "crashreporter: option --Version given twice"},
  };
  for (const Case &c : more)
  {
    std::string out;
    EXPECT_EQ(run(c.args, out, tmp.path), 2) << c.text << ": " << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.text << ": " << out;
  }
  // dump1.dmp does exist, so a bad line that got through would have left this report behind.
  EXPECT_NE(access((dir + "dump1.report.json").c_str(), F_OK), 0);
}

TEST_F(CrashReporterTool, HelpAndMissingDump)
{
  std::string out;
  EXPECT_EQ(run({"--help"}, out, tmp.path), 0);
  // rfind() with position 0 tests for a prefix: the text must start the output.
  EXPECT_EQ(out.rfind("usage: crashreporter --Version", 0), 0u) << out;

  // Status 1 marks a good command line whose work failed, against 2 for a bad line.
  EXPECT_EQ(run(plus(baseArgs(dir, "nodump"), {"--uid", "0"}), out, tmp.path), 1);
  EXPECT_EQ(out, "crashreporter: cannot read the dump " + dir + "nodump.dmp: No such file or directory\n");
  EXPECT_NE(access((dir + "nodump.report.json").c_str(), F_OK), 0);

  // The name exists but is a folder, so a check for existence alone would let it pass.
  tmp.folder("logs/folder.dmp");
  EXPECT_EQ(run(plus(baseArgs(dir, "folder"), {"--uid", "0"}), out, tmp.path), 1);
  EXPECT_EQ(out, "crashreporter: the dump " + dir + "folder.dmp is not a regular file\n");
}

TEST_F(CrashReporterTool, UnwritableReportIsNamed)
{
  // A folder in the way of the report fails even for root.
  tmp.folder("logs/dump1.report.json.tmp");
  std::string out;
  EXPECT_EQ(run(plus(baseArgs(dir), {"--uid", "0"}), out, tmp.path), 1);
  // The obstacle stands at the .tmp name, yet the message gives the final name of the report.
  EXPECT_EQ(out, "crashreporter: cannot write the report " + dir + "dump1.report.json: Is a directory\n");
  EXPECT_NE(access((dir + "dump1.report.json").c_str(), F_OK), 0);
}
