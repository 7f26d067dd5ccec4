/*
 * Tests the debug log by what it leaves behind: file names and modes, line prefixes, filters,
 * hooks, side files, the cipher and refused paths. The usual test starts the log, writes to it and
 * closes it inside run_in_child, and then the parent reads the files. What only the child knows,
 * such as paths and counters, comes back as text on its stderr in ChildResult::err, because
 * changes to variables in the child do not reach the parent. The log is closed or flushed before
 * its file is read, unless immediate output is the point of the test.
 */
#include "engine2/base/debugLog.h"

#include "engine2/coreUtil/dynTab.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"

#include "tests/engine2/osApiWrappers/forkChild.h"

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <vector>

// Every test runs the log in a child process: the log is process-wide state.
namespace
{
// Names that start with a dot are left out, "." and ".." among them. The order is that of readdir,
// so compare the result directly only when at most one name is expected. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> list_dir(const std::string &dir)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str()))
  {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Text after the build stamp.
std::string body(const std::string &s)
{
  // The first blank line ends the stamp; later ones, such as those after a separator, stay in the
  // text. Without a blank line the whole text comes back, so a failed comparison shows it.
  size_t p = s.find("\n\n");
  return p == std::string::npos ? s : s.substr(p + 2);
}
} // namespace

TEST(DebugLog, FolderPathNamesFileAfterTimeAndPid)
{
  TempDir dir;
  ChildResult r = run_in_child([&] {
    // The process id is part of the file name, so the parent needs it to build the pattern below.
    fprintf(stderr, "%d", get_pid());
    start_debug_log((dir.path + "/").c_str(), true, false, 0, false);
    logerr("first %d", 1);
    close_debug_log();
    // Logging after the close opens the same file again, which is why a second close follows.
    debug("after close");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  std::vector<std::string> names = list_dir(dir.path);
  ASSERT_EQ(names.size(), 1u);
  std::regex re("\\d{4}_\\d{2}_\\d{2}_\\d{2}_\\d{2}_\\d{2}__" + r.err + "\\.txt");
  EXPECT_TRUE(std::regex_match(names[0], re)) << names[0];
  std::string s = testutil::readFile(dir.path + "/" + names[0]);
  EXPECT_EQ(s.rfind("BUILD TIMESTAMP:   ", 0), 0u) << s;
  std::string b = body(s);
  // The time column depends on the machine's load; only its form is fixed.
  EXPECT_TRUE(std::regex_search(b, std::regex("^ *\\d+\\.\\d\\d \\[E\\]  first 1\n"))) << b;
  // reopened in append mode: separator, no second stamp
  size_t sep = b.find("\n-------\n\n");
  ASSERT_NE(sep, std::string::npos) << b;
  // The separator is 10 characters long, a newline, seven dashes and two newlines, so sep + 10 is
  // where the reopened text starts. regex_match also makes sure that nothing follows the line.
  EXPECT_TRUE(std::regex_match(b.substr(sep + 10), std::regex(" +\\d+\\.\\d\\d \\[D\\]  after close\n"))) << b;
  // The search starts at 1 to skip the stamp at position 0.
  EXPECT_EQ(s.find("BUILD TIMESTAMP", 1), std::string::npos);
}

TEST(DebugLog, StartDeletesOldFileAndSetsFatalPath)
{
  TempDir dir;
  std::string log = dir.path + "/sub/dir/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), true, false, 0, false);
    debug("one");
    // Puts "one" into the file before the restart, so its absence later shows that the file was
    // replaced and not that the line was still in a buffer.
    flushDebugFile();
    fprintf(stderr, "%s|%s|%s", get_fatal_log_path(), get_log_dir(), get_log_file_path());
    start_debug_log(log.c_str(), true, false, 0, false); // not appending: starts over
    debug("two");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.err, log + ".fatal|" + dir.path + "/sub/dir/|" + log);
  std::string s = testutil::readFile(log);
  EXPECT_EQ(s.find("one"), std::string::npos);
  EXPECT_NE(s.find("two"), std::string::npos);
}

TEST(DebugLog, AppendModeKeepsOldText)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), true, false, 0, false);
    debug("one");
    close_debug_log();
    // The last argument asks for appending. The same call with false would drop "one", as the test
    // above shows.
    start_debug_log(log.c_str(), true, false, 0, true);
    debug("two");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  std::string s = testutil::readFile(log);
  size_t one = s.find("one"), sep = s.find("\n-------\n\n"), two = s.find("two");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(sep, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, sep);
  EXPECT_LT(sep, two);
  // an existing file appended to gets the separator and a new stamp
  EXPECT_NE(s.find("BUILD TIMESTAMP", sep), std::string::npos);
}

TEST(DebugLog, PrefixRules)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), true, false, 0, false);
    // log_printf_continue leaves its line open. The debug call after it joins that line without a
    // prefix, while logwarn still puts its [W] in the middle.
    log_printf_continue("part1 ");
    debug("part2");
    log_printf_continue("x");
    logwarn("warned");
    // The source goes to the next line only: "tagged" is expected without one. The leading "../"
    // steps are cut from the path.
    log_set_source("../../src/file.cpp", 12, 1, 1);
    debug("with source");
    // A tag made of letters is printed without brackets. A last character of 0 or a space gives
    // the same three-letter column.
    logmessage(make_log_tag('A', 'B', 'C', 0), "tagged");
    logmessage(make_log_tag('L', 'A', 'G', ' '), "lag");
    logmessage(LOGLEVEL_NEVER, "never");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  std::string b = body(testutil::readFile(log));
  // Matched against the whole text, so a line from LOGLEVEL_NEVER would make it fail.
  std::regex re(" +\\d+\\.\\d\\d \\[D\\]  part1 part2\n"
                " +\\d+\\.\\d\\d \\[D\\]  x\\[W\\]  warned\n"
                " +\\d+\\.\\d\\d \\[D\\]  \\. src/file\\.cpp,12: with source\n"
                " +\\d+\\.\\d\\d ABC  tagged\n"
                " +\\d+\\.\\d\\d LAG  lag\n");
  EXPECT_TRUE(std::regex_match(b, re)) << b;
}

TEST(DebugLog, NoTimestamps)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), false, false, 0, false);
    debug("plain");
    logerr("error");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  // Without the time column, debug lines lose their [D] tag too, while errors keep [E].
  EXPECT_EQ(body(testutil::readFile(log)), "plain\n[E]  error\n");
}

TEST(DebugLog, ClockPrefix)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), true, true, 2, false);
    debug("clock");
    // This start does not append, so the expected text holds "clock0" alone. With 0 as the fourth
    // argument the clock shows no fraction of a second; the first digit of the hour may be a
    // space.
    start_debug_log(log.c_str(), true, true, 0, false);
    debug("clock0");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  EXPECT_TRUE(std::regex_match(body(testutil::readFile(log)), std::regex("[ \\d]\\d:\\d\\d:\\d\\d \\[D\\]  clock0\n")))
    << testutil::readFile(log);
}

// The child changes its own copies of these two, so the parent learns the count through stderr.
static int hook_answer = 0;
static int hook_calls = 0;
static int count_hook(int, const char *, const FmtArg *, int, const char *, int)
{
  hook_calls++;
  return hook_answer;
}

TEST(DebugLog, FiltersAndHook)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), false, false, 0, false);
    DynTab<int> allow, deny;
    allow.push_back(LOGLEVEL_ERR);
    set_log_filters(&allow, nullptr, nullptr);
    debug("dropped by allow");
    logerr("allowed");
    deny.push_back(LOGLEVEL_WARN);
    // Each call sets all the filters anew: null in first place lifts the allow list, so debug
    // lines pass again.
    set_log_filters(nullptr, &deny, nullptr);
    logwarn("dropped by deny");
    debug("passes deny");
    // Errors are allowed and debug lines are not, yet the hook turns both around: answer 0 drops
    // the error and answer 1 lets the debug line through.
    set_log_filters(&allow, nullptr, nullptr);
    hook_answer = 0;
    set_log_hook(count_hook);
    logerr("dropped by hook");
    hook_answer = 1;
    debug("hook lets a filtered line through");
    set_log_hook(nullptr);
    close_debug_log();
    fprintf(stderr, "%d", hook_calls);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(body(testutil::readFile(log)), "[E]  allowed\npasses deny\nhook lets a filtered line through\n");
  // One call for each of the two lines logged while the hook was set.
  EXPECT_EQ(r.err, "2");
}

// How many lines the hook sees depends on timing, so nothing is expected of this count.
std::atomic<int> racing_hook_calls{0};
int racing_hook(int, const char *, const FmtArg *, int, const char *, int)
{
  racing_hook_calls++;
  return 1;
}

// The hook is set and cleared while another thread logs: each line sees the old hook or the new one.
TEST(DebugLog, HookChangesWhileAnotherThreadLogs)
{
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // stop ends the writer as soon as the hook changes are done, and the upper bound ends it in
    // any case.
    for (int i = 0; !stop && i < 100000; i++)
      debug("line %d", i);
  });
  for (int i = 0; i < 2000; i++)
  {
    set_log_hook(racing_hook);
    set_log_hook(nullptr);
  }
  stop = true;
  writer.join();
  // set_log_hook answers the hook it replaces. Null shows that the last clearing held, and this
  // process keeps no hook for later tests.
  EXPECT_EQ(set_log_hook(nullptr), nullptr);
}

TEST(DebugLog, FolderLayoutWithSideFiles)
{
  TempDir dir;
  ChildResult r = run_in_child([&] {
    // The run folder is made under the current directory. _exit leaves without running the exit
    // handlers inherited from the parent.
    if (chdir(dir.path.c_str()) != 0)
      _exit(3);
    // Only the last part of the path counts: "/some/where/game" with the prefix "logs-" gives the
    // folder "logs-game".
    start_debug_log_folder("/some/where/game", "logs-", false);
    debug("main only");
    logerr("an error");
    logwarn("a warning");
    logmessage(LOGLEVEL_FATAL, "a fatal line");
    close_debug_log();
    fprintf(stderr, "%s", get_log_dir());
  });
  ASSERT_TRUE(r.exited);
  std::string run = dir.path + "/logs-game/";
  EXPECT_EQ(r.err, run);
  std::string main = body(testutil::readFile(run + "debug"));
  EXPECT_NE(main.find("main only"), std::string::npos);
  EXPECT_NE(main.find("an error"), std::string::npos);
  // An error goes both to the main file and to its side file, and the side file gets no plain
  // debug lines.
  std::string err = body(testutil::readFile(run + "logerr"));
  EXPECT_NE(err.find("an error"), std::string::npos);
  EXPECT_EQ(err.find("main only"), std::string::npos);
  EXPECT_NE(body(testutil::readFile(run + "logwarn")).find("a warning"), std::string::npos);
  EXPECT_NE(testutil::readFile(run + "fatalerr").find("a fatal line"), std::string::npos);
  // This file beside the run folder holds the path of the latest run, without a newline.
  EXPECT_EQ(testutil::readFile(dir.path + "/logs-last_debug"), run);
}

TEST(DebugLog, FileModesUnderPermissiveUmask)
{
  TempDir dir;
  std::string log = dir.path + "/new/log.txt";
  ChildResult r = run_in_child([&] {
    // With no umask bits set, the modes on disk are exactly those the log asks for. A usual umask
    // could hide modes that are too wide.
    umask(0);
    start_debug_log(log.c_str(), true, false, 0, false);
    debug("x");
    logmessage(LOGLEVEL_FATAL, "fatal line");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((log + ".fatal").c_str(), &st), 0);
  // The fatal file is readable by its owner only, unlike the main log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLog, FatalFileDoesNotFollowLinks)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  std::string victim = dir.path + "/victim";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), true, false, 0, false);
    FILE *f = fopen(victim.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    // The link stands where the first fatal line would create its file.
    if (symlink(victim.c_str(), (log + ".fatal").c_str()) != 0)
      _exit(3);
    logmessage(LOGLEVEL_FATAL, "must not land in the victim");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  // Exit code 3 means that the link was never made, and then an untouched victim would prove
  // nothing.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(testutil::readFile(victim), "keep");
  // The line refused by the fatal file still reaches the main log.
  EXPECT_NE(testutil::readFile(log).find("must not land"), std::string::npos);
}

TEST(DebugLog, LongLinesAreWrittenWhole)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  std::string longText(20000, 'z');
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), false, false, 0, false);
    // The marks after the long text show that its end was not cut, once for debug and once for
    // log_printf.
    debug("%s|", longText.c_str());
    log_printf("%s|va", longText.c_str());
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(body(testutil::readFile(log)), longText + "|\n" + longText + "|va\n");
}

TEST(DebugLog, ThreadsLoseNoLines)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    // Has to run on the child's main thread before it logs, so that its line is not given a thread
    // header.
    remember_main_thread();
    start_debug_log(log.c_str(), false, false, 0, false);
    set_log_thread_markers(true);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
      ts.emplace_back([t] {
        set_log_thread_name("worker");
        for (int i = 0; i < 200; i++)
          debug("t%d line %d", t, i);
      });
    for (auto &t : ts)
      t.join();
    debug("main line");
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  std::string b = body(testutil::readFile(log));
  int lines = 0, headers = 0;
  // The spaces on both sides matter: "main line" is followed by a newline and is not counted,
  // which leaves 4 * 200 = 800.
  for (size_t p = 0; (p = b.find(" line ", p)) != std::string::npos; p++)
    lines++;
  for (size_t p = 0; (p = b.find("---$", p)) != std::string::npos; p++)
    headers++;
  EXPECT_EQ(lines, 4 * 200);
  // One header for each worker, however their lines are mixed.
  EXPECT_EQ(headers, 4);
  EXPECT_NE(b.find(" worker ---\n"), std::string::npos);
  EXPECT_NE(b.find("\nmain line\n"), std::string::npos); // the main thread shows no marker
}

TEST(DebugLog, CipheredLog)
{
  TempDir dir;
  ChildResult r = run_in_child([&] {
    // A name of "#" in the folder path asks for a ciphered file, which gets the ending .clog.
    start_debug_log((dir.path + "/#").c_str(), true, false, 0, false);
    debug("secret words");
    char tail[4096];
    // Read while the log is open, the tail comes back as plain text. It is printed by its length,
    // so it needs no closing zero.
    int n = read_log_tail(tail, sizeof(tail));
    fprintf(stderr, "%.*s", n, tail);
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  std::vector<std::string> names = list_dir(dir.path);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(names[0].size() - 5), ".clog");
  std::string raw = testutil::readFile(dir.path + "/" + names[0]);
  EXPECT_EQ(raw.find("secret"), std::string::npos);
  // The build stamp must be as unreadable in the raw file as the log lines.
  EXPECT_EQ(raw.find("BUILD"), std::string::npos);
  EXPECT_EQ(r.err.rfind("BUILD TIMESTAMP:   ", 0), 0u);
  EXPECT_NE(r.err.find("secret words\n"), std::string::npos);
}

TEST(DebugLog, SizeCapStopsOutput)
{
  TempDir dir;
  std::string log = dir.path + "/log.txt";
  ChildResult r = run_in_child([&] {
    start_debug_log(log.c_str(), false, false, 0, false);
    uint8_t table[128] = {};
    set_log_cipher(table, 100); // all-zero table: no cipher, only the cap
    // Each line takes 8 bytes with its newline, so without the cap they would fill 400 bytes, past
    // the 200 checked below.
    for (int i = 0; i < 50; i++)
      debug("line %02d", i);
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  std::string s = testutil::readFile(log);
  EXPECT_LT(s.size(), 200u);
  EXPECT_EQ(s.find("line 49"), std::string::npos);
  EXPECT_EQ(log_cipher_align(300, 3), 256); // position 0 here
  EXPECT_EQ(log_cipher_align(0, 3), 0);
}

TEST(DebugLog, StdoutTarget)
{
  ChildResult r = run_in_child([] {
    // Sends stdout to stderr, the stream that the parent gets back.
    dup2(2, 1);
    start_debug_log("*", false, false, 0, false);
    debug("to stdout");
    close_debug_log();
    fflush(stdout);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.err.find("to stdout\n"), std::string::npos);
}

TEST(DebugLog, LinesBeforeStartGoNowhere)
{
  ChildResult r = run_in_child([] {
    debug("nowhere");
    fprintf(stderr, "[%s]", get_log_file_path());
  });
  ASSERT_TRUE(r.exited);
  // The brackets make an empty path visible, and the exact match shows that the line did not go to
  // stderr either.
  EXPECT_EQ(r.err, "[]");
}

TEST(DebugLog, CurTimeCountsFromReference)
{
  ChildResult r = run_in_child([] {
    // Makes the first reading at least 30 ms. Moving the reference restarts the count near 0, so
    // the second reading must be smaller.
    sleep_ms(30);
    uint32_t before = getCurTime(); // still from the static initialiser
    init_time_reference();
    uint32_t after = getCurTime();
    fprintf(stderr, "%s", before >= 30 && after < before ? "ok" : "not moved");
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.err, "ok");
}

TEST(DebugLog, RelativePathAndFatalFallback)
{
  TempDir dir;
  ChildResult r = run_in_child([&] {
    if (chdir(dir.path.c_str()) != 0)
      _exit(3);
    start_debug_log("rel/log.txt", false, false, 0, false);
    fprintf(stderr, "%s|%s", get_log_file_path(), get_fatal_log_path());
    // The "./" is cut from the path here too, and the line gets "cp: " in front.
    log_checkpoint("./src/x.cpp", 9);
    close_debug_log();
  });
  ASSERT_TRUE(r.exited);
  char real[4096];
  // The log builds its absolute path from the current directory, with links resolved, so the
  // expected path has to be resolved as well. For a relative log path the fatal file is "fatalerr"
  // in that directory, not the log's name with ".fatal".
  ASSERT_NE(realpath(dir.path.c_str(), real), nullptr);
  EXPECT_EQ(r.err, std::string(real) + "/rel/log.txt|" + real + "/fatalerr");
  EXPECT_EQ(body(testutil::readFile(dir.path + "/rel/log.txt")), "cp: src/x.cpp,9\n");
}

TEST(DebugLog, AutoflushAndSideFilesSwitch)
{
  TempDir dir;
  ChildResult r = run_in_child([&] {
    if (chdir(dir.path.c_str()) != 0)
      _exit(3);
    start_debug_log_folder("run", "", false);
    set_debug_file_autoflush(true);
    debug("visible at once");
    // Read while the log is open and with no flush call, so the line can only be there through
    // autoflush.
    fprintf(stderr, "%d|", int(testutil::readFile(dir.path + "/run/debug").find("visible at once") != std::string::npos));
    set_debug_file_autoflush(false);
    set_log_side_files(false);
    logerr("main only error");
    close_debug_log();
    // Read after the close, so missing text cannot just be waiting in a buffer.
    fprintf(stderr, "%d", int(testutil::readFile(dir.path + "/run/logerr").find("main only error") != std::string::npos));
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.err, "1|0");
  EXPECT_NE(testutil::readFile(dir.path + "/run/debug").find("main only error"), std::string::npos);
}

TEST(DebugLog, NullPathTouchesNoFile)
{
  TempDir dir;
  std::string fatal = dir.path + "/fatalerr";
  // Placed at the path that a null start reports for fatal lines, to show that starting neither
  // empties nor deletes it.
  FILE *f = fopen(fatal.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("kept", f);
  fclose(f);
  ChildResult r = run_in_child([&] {
    if (chdir(dir.path.c_str()) != 0)
      _exit(3);
    start_debug_log(nullptr, true, false, 0, false);
    debug("goes nowhere");
    fprintf(stderr, "%s|%s|%s", get_fatal_log_path(), get_log_dir(), get_log_file_path());
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.err, fatal + "||");
  EXPECT_EQ(testutil::readFile(fatal), "kept");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"fatalerr"});
}

// A path too long for the log's buffers is refused with a line on stderr; cut, it would name another file.
TEST(DebugLog, PathTooLongForItsBufferWritesNoLog)
{
  TempDir dir;
  // Makes a path of exactly the given length. From a 16-character folder, deep(500) adds four
  // folders of 101 characters with their slashes, which gives 420, and then a slash and 79
  // letters. Names of at most 100 characters stay below the usual limit for one name, so the total
  // length alone is tested.
  auto deep = [&](size_t length) {
    std::string p = dir.path;
    while (p.size() + 101 <= length)
      p += "/" + std::string(100, 'd');
    return p + "/" + std::string(length - p.size() - 1, 'f');
  };
  struct Case
  {
    const char *name;
    std::function<void()> start;
    bool written;
  };
  // The folder cases both come to 511 characters before the log adds a file name: 510 and a slash
  // here, and 505 with "-", "game" and a slash for the run folder.
  std::string fits = deep(500), tooLong = deep(600), tooLongFolder = deep(510) + "/";
  std::vector<Case> cases = {
    {"file that fits", [&] { start_debug_log(fits.c_str(), false, false, 0, false); }, true},
    {"file too long", [&] { start_debug_log(tooLong.c_str(), false, false, 0, false); }, false},
    {"named file in a folder too long", [&] { start_debug_log(tooLongFolder.c_str(), false, false, 0, false); }, false},
    {"run folder too long", [&] { start_debug_log_folder("game", (deep(505) + "-").c_str(), true); }, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ChildResult r = run_in_child([&] {
      c.start();
      debug("a line");
      fprintf(stderr, "[%s]", get_log_file_path());
      close_debug_log();
    });
    ASSERT_TRUE(r.exited);
    if (c.written)
    {
      EXPECT_EQ(r.err, "[" + fits + "]");
      EXPECT_EQ(body(testutil::readFile(fits)), "a line\n");
    }
    else
    {
      // The refusal and the bracketed path share stderr, so each is searched for on its own.
      EXPECT_NE(r.err.find("debug log: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("no log is written"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("[]"), std::string::npos) << r.err;
    }
    // no file anywhere under the folder, but the one that fits
    std::vector<std::string> files;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir.path))
      if (e.is_regular_file())
        files.push_back(e.path().string());
    EXPECT_EQ(files, c.written ? std::vector<std::string>{fits} : std::vector<std::string>{});
    // Each path from deep starts with this folder, so removing it gives the next case an empty
    // start.
    std::filesystem::remove_all(dir.path + "/" + std::string(100, 'd'));
  }
}
