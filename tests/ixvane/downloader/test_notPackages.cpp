// Files that only claim to be packages, where a package file is read: each reader refuses them from their
// first bytes or their size, naming the file, without reading a junk gigabyte into memory.
#include "tests/ixvane/downloader/ixdRun.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/testUtil/childProcess.h"
#include "tools/ixpbuild/ixpBuild.h"
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ixdtest;

namespace
{
constexpr long MAX_RSS_KIB = testutil::BOUNDED_RSS_KIB;
// Far above a refusal, far below reading a junk gigabyte on a loaded machine: the real bound is in the RSS.
constexpr double GENEROUS_S = 20;

struct Usage
{
  int code = -1;
  std::string out, err;
  long maxRssKiB = 0;
  double seconds = 0;
};

// Runs ARGS (no shell), with its peak resident size as wait4 tells it for this child alone.
Usage runMeasured(const std::vector<std::string> &args, const TempFolder &t)
{
  Usage u;
  std::string outPath = t / "child.out", errPath = t / "child.err";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0)
  {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    std::vector<char *> argv = testutil::argvOf(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru = {};
  if (pid > 0 && wait4(pid, &st, 0, &ru) == pid)
  {
    u.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    u.maxRssKiB = ru.ru_maxrss;
  }
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  readFile(outPath, u.out);
  readFile(errPath, u.err);
  return u;
}

std::string randomBytes(size_t n, uint32_t seed)
{
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char &c : s)
    c = char(g() >> 24);
  s[0] = char(0xa7); // no dictionary's first byte, whatever the generator gives
  return s;
}

std::string validPackage(const TempFolder &t)
{
  t.file("src/a.bin", std::string(5000, 'a'));
  IxpBuildOptions o;
  o.folder = t / "src";
  o.out = t / "valid.ixp";
  o.project = "game";
  o.version = "1.0";
  std::string error;
  EXPECT_TRUE(ixpbuild(o, error)) << error;
  std::string bytes;
  EXPECT_TRUE(readFile(o.out, bytes));
  return bytes;
}

enum class Kind
{
  Bytes,
  SparseGiB,  // 1 GiB of zeros, made sparse
  SparseDict, // 1 GiB that begins as a dictionary
  Folder,
  Fifo,
};

struct NotAPackage
{
  const char *name;
  Kind kind;
  std::string bytes;
  const char *reason; // in the error line, after the file's name
};

// Puts the not-package C at PATH.
void make(const NotAPackage &c, const std::string &path)
{
  std::filesystem::remove_all(path);
  switch (c.kind)
  {
    case Kind::Bytes: ASSERT_TRUE(writeFile(path, c.bytes)); break;
    case Kind::SparseGiB:
    case Kind::SparseDict:
    {
      ASSERT_TRUE(writeFile(path, c.kind == Kind::SparseDict ? "d4:infod" : ""));
      ASSERT_EQ(truncate(path.c_str(), off_t(1) << 30), 0);
      break;
    }
    case Kind::Folder: ASSERT_TRUE(std::filesystem::create_directories(path)); break;
    case Kind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
  }
}

std::vector<NotAPackage> notPackages(const std::string &valid)
{
  std::string deep;
  for (int i = 0; i < 200000; i++)
    deep += "d1:a";
  deep += std::string(200000, 'e');
  return {
    {"empty", Kind::Bytes, "", "is not a package file (it is empty)"},
    {"one byte", Kind::Bytes, "d", "is not a package file (it does not begin as bencoded data of a dictionary)"},
    {"random MiB", Kind::Bytes, randomBytes(1 << 20, 7),
      "is not a package file (it does not begin as bencoded data of a dictionary)"},
    {"sparse GiB", Kind::SparseGiB, "", "is not a package file (it is 1073741824 bytes, more than such a file can be"},
    {"GiB that begins as a dictionary", Kind::SparseDict, "",
      "is not a package file (it is 1073741824 bytes, more than such a file can be"},
    {"truncated", Kind::Bytes, valid.substr(0, valid.size() / 2), "is not a package file (not bencoded data)"},
    {"deep", Kind::Bytes, deep, "is not a package file (not bencoded data)"},
    {"a folder", Kind::Folder, "", "cannot be read (it is a folder)"},
    {"a FIFO", Kind::Fifo, "", "cannot be read (it is not a regular file)"},
  };
}

::testing::AssertionResult refusedQuickly(const Usage &u, const std::string &line)
{
  if (u.code != 1)
    return ::testing::AssertionFailure() << "exit " << u.code << "; out:\n" << u.out << "err:\n" << u.err;
  if (u.out.find(line) == std::string::npos && u.err.find(line) == std::string::npos)
    return ::testing::AssertionFailure() << "no line \"" << line << "\"; out:\n" << u.out << "err:\n" << u.err;
  if (u.maxRssKiB >= MAX_RSS_KIB)
    return ::testing::AssertionFailure() << "peak resident size " << u.maxRssKiB << " KiB";
  if (u.seconds >= GENEROUS_S)
    return ::testing::AssertionFailure() << "took " << u.seconds << " s";
  if (u.err.find("did not stop") != std::string::npos)
    return ::testing::AssertionFailure() << "a stop that hung after a normal error:\n" << u.err;
  return ::testing::AssertionSuccess();
}
} // namespace

TEST(NotPackages, EveryReaderRefusesThemFromTheFirstBytesOrTheSize)
{
  TempFolder t;
  std::string valid = validPackage(t);
  const std::string bin = SK_BIN_DIR;
  std::string folder = t.folder("F");
  std::string installed = folder + "/game.ixp";
  std::string given = t.folder("given") + "/game.ixp";
  for (const NotAPackage &c : notPackages(valid))
  {
    SCOPED_TRACE(c.name);
    // ixd check of the installed package.
    make(c, installed);
    Usage u = runMeasured({bin + "/ixd", "--registry", ixdRegistryDir(), "check", "game", folder}, t);
    EXPECT_TRUE(refusedQuickly(u, "error 4 " + installed + " " + c.reason)) << "ixd check";

    // ixd --new-ixp: the installed package stays as it was.
    std::filesystem::remove_all(installed);
    ASSERT_TRUE(writeFile(installed, valid));
    make(c, given);
    u = runMeasured({bin + "/ixd", "--registry", ixdRegistryDir(), "--new-ixp", given, "check", "game", folder}, t);
    EXPECT_TRUE(refusedQuickly(u, "error 4 " + given + " " + c.reason)) << "ixd --new-ixp";
    std::string now;
    EXPECT_TRUE(readFile(installed, now));
    EXPECT_EQ(now, valid);

    // ixsession check of the local package: refused before any master is asked.
    u = runMeasured({bin + "/ixsession", "check", given, "game", "--master", "https://127.0.0.1:9", "--failback", "off"}, t);
    EXPECT_TRUE(refusedQuickly(u, "ixsession: " + given + " " + c.reason)) << "ixsession check";
    EXPECT_EQ(u.out, "");
  }
  std::filesystem::remove_all(installed);
  std::filesystem::remove_all(given);
}
