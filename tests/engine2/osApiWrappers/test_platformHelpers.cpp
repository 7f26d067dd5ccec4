/*
 * Exercises process-level helpers: starting programs, call stack text, the system log mirror, the
 * window title, and the process name and language. The shell tests put small scripts on PATH in
 * place of the real openers and read back, from a file each script writes, which arguments
 * arrived. Much of the state involved belongs to the whole process, such as PATH, the log hook,
 * the recorder flag, the log mirror, the main window and the locale variables. Tests that change
 * one of these put it back before they end, so that later tests are not affected.
 */
#include "engine2/osApiWrappers/platformHelpers.h"

#include "engine2/coreUtil/dynString.h"
#include "engine2/base/typedFormat.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"
#include "platform/shell/shellOpen.h"
#include "platform/window/platformWindow.h"

#include "tests/engine2/osApiWrappers/forkChild.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{
std::vector<std::string> lines;
int capture(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[1024];
  // With a negative count the text goes through "%s" unchanged, so a '%' inside it is not taken as
  // a specifier.
  if (count >= 0)
    format_typed(buf, sizeof(buf), fmt, args, count);
  else
    snprintf(buf, sizeof(buf), "%s", fmt);
  lines.push_back(std::to_string(level) + ":" + buf);
  return 0;
}

// A PATH holding fake openers that record their arguments.
struct FakeTools
{
  TempDir dir;
  std::string oldPath;
  FakeTools()
  {
    const char *p = getenv("PATH");
    oldPath = p ? p : "";
    write_tool("xdg-open");
    write_tool("myprog");
    // The scratch folder comes first so that the fakes win over installed programs. The system
    // folders stay because the scripts need mv.
    setenv("PATH", (dir.path + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeTools() { setenv("PATH", oldPath.c_str(), 1); }
  void write_tool(const char *name)
  {
    std::string path = dir.path + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    // Each argument is written in its own brackets, so a command split at spaces would show up as
    // extra pairs. The script writes to a temporary name and renames it when done, which keeps
    // wait_output from reading a half-written file.
    fprintf(f, "#!/bin/sh\nfor a in \"$@\"; do printf '[%%s]' \"$a\"; done > '%s/%s.out.tmp'\nmv '%s/%s.out.tmp' '%s/%s.out'\n",
      dir.path.c_str(), name, dir.path.c_str(), name, dir.path.c_str(), name);
    fclose(f);
    chmod(path.c_str(), 0755);
  }
  // The started program runs on its own, so this polls for its file, up to 500 rounds of 10 ms or
  // about 5 seconds. Deleting the file after reading makes the next call for the same name wait
  // for fresh output.
  std::string wait_output(const char *name)
  {
    std::string path = dir.path + "/" + name + ".out";
    for (int i = 0; i < 500; i++)
    {
      struct stat st;
      if (stat(path.c_str(), &st) == 0)
      {
        std::string s = testutil::readFile(path);
        unlink(path.c_str());
        return s;
      }
      sleep_ms(10);
    }
    return "<none>";
  }
};
} // namespace

TEST(ShellExecute, OperationsReachTheRightProgram)
{
  FakeTools tools;
  // "open" and a null operation hand over only the file, "explore" only the directory. Spaces, ';'
  // and "$(y)" must arrive unchanged in a single argument, which shows that no shell has
  // interpreted them.
  shell_execute("open", "https://example.invalid/a b", "ignored", "/ignored");
  EXPECT_EQ(tools.wait_output("xdg-open"), "[https://example.invalid/a b]");
  shell_execute(nullptr, "file:///tmp/x;$(y)", nullptr, nullptr);
  EXPECT_EQ(tools.wait_output("xdg-open"), "[file:///tmp/x;$(y)]");
  shell_execute("explore", "/not/this", nullptr, "/the/folder");
  EXPECT_EQ(tools.wait_output("xdg-open"), "[/the/folder]");
  shell_execute("start", "myprog", "-a -b 'c'", nullptr);
  EXPECT_EQ(tools.wait_output("myprog"), "[-a -b 'c']"); // the whole text is one argument
  // The wide text must reach the program as UTF-8, where U+00E9 is the two bytes c3 a9.
  shell_execute_w(L"explore", L"x", nullptr, L"/w\u00e9");
  EXPECT_EQ(tools.wait_output("xdg-open"), "[/w\xc3\xa9]");
}

TEST(ShellExecute, RecorderPrintsAndRunsNothing)
{
  FakeTools tools;
  // While the recorder is on, calls are printed to stderr instead of run. It must be off again
  // before the last call, which needs to start a real program.
  platform_shell_set_recorder(true);
  testing::internal::CaptureStderr();
  shell_execute("open", "https://example.invalid/a", nullptr, nullptr);
  shell_execute("explore", "x", nullptr, "/the/folder");
  shell_execute("start", "myprog", "-a b", nullptr);
  shell_execute("start", "myprog", nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  platform_shell_set_recorder(false);
  EXPECT_EQ(err, "[shell] open https://example.invalid/a\n[shell] explore /the/folder\n[shell] start myprog -a b\n"
                 "[shell] start myprog\n");
  // nothing ran: the next real call is the first output the fake tools see
  shell_execute("start", "myprog", "real", nullptr);
  EXPECT_EQ(tools.wait_output("myprog"), "[real]");
}

TEST(ShellExecute, UnsupportedAndMissingOpenerAreLogged)
{
  lines.clear();
  log_hook_t old = set_log_hook(capture);
  shell_execute("print", "f", "p", "d");
  shell_execute_w(L"print", L"f", nullptr, nullptr);
  const char *path = getenv("PATH");
  std::string saved = path ? path : "";
  // No opener can be found in this folder, so the call has to fail and log. The hook stays
  // installed until after it, to catch the third message.
  setenv("PATH", "/nonexistent", 1);
  shell_execute("open", "doc.txt", nullptr, nullptr);
  setenv("PATH", saved.c_str(), 1);
  set_log_hook(old);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "1:unsupported: shell_execute(print, f, p, d)");
  EXPECT_EQ(lines[1], "1:unsupported: shell_execute_w()");
  EXPECT_NE(lines[2].find("doc.txt"), std::string::npos);
}

TEST(CallStack, CaptureAndFormat)
{
  void *frames[64];
  int n = capture_backtrace(frames, 64);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, 64);
  // The list ends with an entry of -1 that n does not count, so n has to stay below 64 to leave
  // room for it.
  EXPECT_EQ(frames[n], (void *)intptr_t(-1));
  char buf[8192];
  format_call_stack(buf, sizeof(buf), frames, 64);
  EXPECT_EQ(strncmp(buf, ("Call stack (" + std::to_string(n) + " frames):\n 0: 0x").c_str(), 20 + std::to_string(n).size()), 0)
    << buf;
  EXPECT_NE(strstr(buf, "capture_backtrace"), nullptr) << buf; // symbols are looked up

  void *three[4] = {(void *)0x1000, (void *)0x2000, (void *)0x3000, (void *)intptr_t(-1)};
  char small[40];
  // The text is cut to 39 characters plus the terminator: 23 for the header line with its newline,
  // 14 for frame 0 and the first 2 of frame 1.
  format_call_stack(small, sizeof(small), three, 4);
  EXPECT_EQ(strlen(small), 39u);
  EXPECT_EQ(strncmp(small, "Call stack (3 frames):\n 0: 0x1000 - \n 1", 39), 0) << small;
  format_call_stack(small, sizeof(small), nullptr, 4);
  EXPECT_STREQ(small, "n/a");
  // No frames are returned here, but the end marker is still written, so the array can be walked
  // as an empty list.
  EXPECT_EQ(capture_backtrace_of_context(three, true), 0);
  EXPECT_EQ(three[0], (void *)intptr_t(-1));

  DynString s;
  call_stack_string(s, frames, 64);
  EXPECT_EQ(strncmp(s.str(), "Call stack (", 12), 0);
  EXPECT_EQ(s.length(), int(strlen(buf)));
}

TEST(SystemLog, MirrorGetsText)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(get_system_log_mirror(), nullptr);
  set_system_log_mirror(f);
  EXPECT_EQ(get_system_log_mirror(), f);
  os_log_printf("hello %d", 5);
  std::string big(9000, 'q');
  os_log_printf("%s", big.c_str());
  // Detached before fclose, so that the log does not keep a pointer to a closed file.
  set_system_log_mirror(nullptr);
  rewind(f);
  char buf[10000] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  // The 9000 characters are cut to 8191 and no newline is added between messages. The result is 7
  // + 8191 = 8198 bytes, which fits in buf, so the cut comes from the log call and not from this
  // read.
  EXPECT_EQ(std::string(buf, n), "hello 5" + std::string(8191, 'q'));
}

namespace
{
struct FakeWindow : PlatformWindow
{
  std::string title = "<none>";
  void setTitle(const char *t) override { title = t; }
};
} // namespace

TEST(WindowTitle, MainThreadOnly)
{
  // Marks this thread as the one that may set the title; the call from the second thread below
  // must leave the title as it was.
  remember_main_thread();
  FakeWindow w;
  set_main_window(&w);
  set_main_window_title("Sk\xc3\xa4rnhold");
  EXPECT_EQ(w.title, "Sk??rnhold");
  set_main_window_title_utf8("Sk\xc3\xa4rnhold");
  EXPECT_EQ(w.title, "Sk\xc3\xa4rnhold");
  std::thread([] { set_main_window_title("other"); }).join();
  EXPECT_EQ(w.title, "Sk\xc3\xa4rnhold");
  // The window is a local object, so it is unregistered before it goes out of scope.
  set_main_window(nullptr);
  set_main_window_title("no window"); // nothing to do, no crash
}

TEST(ProcessInfo, NameAndLanguage)
{
  EXPECT_STREQ(get_process_name(), "test_engine2_osApiWrappers");
  // The first non-empty variable in the order LC_ALL, LC_MESSAGES, LANG decides, and the text
  // before '_' or '.' is the result. "C" and "POSIX" count as set and mean "en": with LC_ALL "C"
  // the "ru_RU" in LANG is not consulted.
  struct
  {
    const char *all, *messages, *lang, *want;
  } cases[] = {
    {"de_DE.UTF-8", "fr_FR", "it_IT", "de"},
    {"", "fr_FR.UTF-8@euro", "it_IT", "fr"},
    {"", "", "pt_BR", "pt"},
    {"", "", "", "en"},
    {"C", "", "ru_RU", "en"},
    {"C.UTF-8", "", "", "en"},
    {"", "", "POSIX", "en"},
    {"", "", "ja", "ja"},
  };
  const char *vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  // The had flags tell an unset variable from an empty one, so that restoring can unset it again.
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; i++)
  {
    const char *v = getenv(vars[i]);
    had[i] = v != nullptr;
    saved[i] = v ? v : "";
  }
  for (auto &c : cases)
  {
    setenv("LC_ALL", c.all, 1);
    setenv("LC_MESSAGES", c.messages, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_STREQ(get_preferred_language(), c.want) << c.all << "|" << c.messages << "|" << c.lang;
  }
  for (int i = 0; i < 3; i++)
    if (had[i])
      setenv(vars[i], saved[i].c_str(), 1);
    else
      unsetenv(vars[i]);
}
