/*
 * Starts real child processes to check how programs are launched and how a failed launch is
 * reported. The plain spawn returns a pid that the test itself waits for, while the detached spawn
 * and the opener answer only yes or no. One test changes PATH for the whole process, so it has to
 * put it back before later tests look up programs.
 */
#include "platform/shell/shellOpen.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(PlatformShell, SpawnPassesArgumentsVerbatim)
{
  // A name with shell metacharacters must reach the program as one argument.
  const char *argv[] = {"sh", "-c", "test \"$0\" = 'a b;$(x)'", "a b;$(x)", nullptr};
  // With -c, sh takes the argument after the script as $0, so exit code 0 means the name arrived
  // unsplit and unexpanded.
  int pid = platform_spawn("sh", argv);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatformShell, MissingProgramFails)
{
  const char *argv[] = {"no-such-program-xyz", nullptr};
  EXPECT_EQ(platform_spawn("no-such-program-xyz", argv), -1);
}

TEST(PlatformShell, OpenWithoutOpenerFails)
{
  const char *old = getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(platform_shell_open("file:///tmp"));
  // The failure names the address without its query, which may hold a login token.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(platform_shell_open("https://www.skarnhold.example/ixvane/token_login.php?stoken=SECRET&ret=x"));
  std::string err = testing::internal::GetCapturedStderr();
  // The newline right after the path proves that nothing of the query follows.
  EXPECT_NE(err.find("cannot open https://www.skarnhold.example/ixvane/token_login.php\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(platform_shell_open(""));
}

TEST(PlatformShell, DetachedSpawnReportsExecFailure)
{
  const char *argv[] = {"true", nullptr};
  EXPECT_TRUE(platform_spawn_detached("true", argv));
  const char *missing[] = {"no-such-program-xyz", nullptr};
  EXPECT_FALSE(platform_spawn_detached("no-such-program-xyz", missing));
  // found and executable, but not a program the kernel can run
  char path[] = "/tmp/sk_noexec_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd,
              "\x7f"
              "ELFgarbage",
              11),
    11);
  // Executing a file still open for writing fails for that reason alone, which would hide the case
  // meant here.
  close(fd);
  // mkstemp creates the file without execute permission.
  chmod(path, 0755);
  const char *bad[] = {path, nullptr};
  EXPECT_FALSE(platform_spawn_detached(path, bad));
  unlink(path);
}
