// What the downloader leaves in a folder that held other bytes before, with both storages: every
// file ends with its entry's bytes and length, links are never written through, files hard-linked
// with another installation are written as files of their own, and a file that cannot be written,
// or an update the volume cannot hold, refuses the action with its reason before anything is
// written.
#include "tests/ixvane/downloader/download/generations.h"

#include "ixvane/base/ixFs.h"

#include "tests/testUtil/freshProcess.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sstream>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dltest;
using ixdtest::GenFiles;

namespace
{
constexpr int LONG_MS = 60000;

const GenFiles V1 = {
  {"short.bin", content(102400, 11)},
  {"cut.bin", content(70000, 12)},
  {"prefix.bin", content(50000, 13)},
  {"keep.bin", content(30000, 14)},
  {"grow.bin", content(10000, 15)},
  {"time.bin", content(5000, 18)},
};
// shrunk to a byte, changed and shrunk, cut to its first bytes, kept, grown
const GenFiles V2 = {
  {"short.bin", "x", 1600000100}, {"cut.bin", content(40000, 16), 1600000100},
  {"prefix.bin", content(50000, 13).substr(0, 20000), 1600000100}, {"keep.bin", content(30000, 14)},
  {"grow.bin", content(50000, 17), 1600000100}, {"time.bin", content(5000, 18), 1600000500}, // only its time changes
};

IxBytes bytesOf(const std::string &path)
{
  IxBytes b;
  EXPECT_TRUE(IxFs::readFile(IxPath(path), b));
  return b;
}

// A project over FOLDER in a root of its own, with the web seed serving every generation.
struct Rig
{
  webstub::Server seed;
  IxdLoader *loader;
  IxdProject *project = nullptr;
  ixdtest::Recorder rec;

  Rig(const std::string &www, bool mapped, const std::string &root, uint64_t rateBps = 0) : loader(makeLoader(root, mapped))
  {
    seed.serveFolder(www, rateBps);
    EXPECT_GT(seed.start(), 0);
    loader->addHttpSeed(seed.url("").c_str(), 1);
  }
  Rig(Generations &g, bool mapped, const std::string &root, uint64_t rateBps = 0) : Rig(g.www, mapped, root, rateBps) {}
  ~Rig() { shutDown(loader, project, LONG_MS); }
  bool open(const std::string &folder)
  {
    project = static_cast<IxdProject *>(loader->openProject("game", folder.c_str(), &rec));
    return project != nullptr;
  }
  // Runs the update (or download) and answers "done", "error N: TEXT" or "timeout"; MEANWHILE
  // runs once the download fetches.
  std::string act(bool update, const std::function<void()> &meanwhile = nullptr)
  {
    size_t before = rec.lines().size();
    if (update)
      project->update();
    else
      project->download();
    auto fetching = [&] {
      std::vector<std::string> l = rec.lines();
      for (size_t k = before; k < l.size(); k++)
        if (l[k].rfind("status 4 ", 0) == 0 || l[k] == "terminated")
          return true;
      return false;
    };
    if (meanwhile && waitUntil(fetching, LONG_MS))
      meanwhile();
    bool ended = waitUntil(
      [&] {
        std::vector<std::string> l = rec.lines();
        for (size_t k = before; k < l.size(); k++)
          if (l[k] == "done download" || l[k] == "terminated")
            return true;
        return false;
      },
      LONG_MS);
    if (!ended)
      return "timeout";
    std::vector<std::string> l = rec.lines();
    for (size_t k = before; k < l.size(); k++)
      if (l[k] == "done download")
        return "done";
    for (size_t k = before; k < l.size(); k++)
      if (l[k].rfind("error ", 0) == 0)
        return l[k] + ": " + project->getLastErrorText();
    return "terminated";
  }
};

void newPackage(const std::string &folder, const std::string &ixp)
{
  IxBytes bytes;
  ASSERT_TRUE(IxFs::readFile(IxPath(ixp), bytes));
  ASSERT_TRUE(installNewIxp(IxPath(folder + "/game.ixp"), bytes));
}

const bool STORAGES[] = {false, true};
const char *storageName(bool mapped) { return mapped ? "mapped storage" : "default storage"; }
} // namespace

// Files longer than their entries were: an update, a plain download over the old folder, and a
// repair of files replaced by longer ones all end with the entries' bytes, never an old tail.
TEST(WrittenFiles, NoStaleTailOnAnyRoad)
{
  enum RoadKind
  {
    UPDATE,
    DOWNLOAD_OVER_OLD,
    REPAIR,
  };
  const struct
  {
    const char *name;
    RoadKind kind;
  } roads[] = {{"update", UPDATE}, {"download over version 1", DOWNLOAD_OVER_OLD}, {"repair of longer files", REPAIR}};
  for (bool mapped : STORAGES)
    for (const auto &road : roads)
    {
      SCOPED_TRACE(std::string(road.name) + ", " + storageName(mapped));
      Generations g;
      std::string gen1 = g.build("1", V1), gen2 = g.build("2", V2);
      std::string f;
      if (road.kind == UPDATE)
      {
        f = g.install("game", gen1, V1);
        newPackage(f, gen2);
      }
      else if (road.kind == DOWNLOAD_OVER_OLD)
        f = g.install("game", gen2, V1);
      else
      {
        f = g.install("game", gen2, V2);
        uint32_t seed = 40;
        for (const ixdtest::GenFile &file : V2)
          ASSERT_TRUE(ixdtest::writeFile(f + "/" + file.path, content(file.data.size() + 5000, seed++)));
      }
      Rig run(g, mapped, g.dir / "root");
      ASSERT_TRUE(run.open(f));
      EXPECT_EQ(run.act(road.kind == UPDATE), "done");
      EXPECT_TRUE(sameFiles(f, V2));
    }
}

// A link inside the folder standing where the package has a file is replaced by the file: the
// player's file it led to and the package file it led to keep their bytes and times.
TEST(WrittenFiles, LinkInsideTheFolderIsReplacedByTheFile)
{
  const GenFiles one = {{"d/link.bin", content(30000, 21)}, {"c/target.bin", content(20000, 22)},
    {"c/alias.bin", content(25000, 23)}};
  const GenFiles two = {{"d/link.bin", content(33000, 24), 1600000200}, {"c/target.bin", content(20000, 22)},
    {"c/alias.bin", content(25000, 23)}};
  for (bool mapped : STORAGES)
    for (bool update : {true, false})
    {
      SCOPED_TRACE(std::string(update ? "update" : "repair") + ", " + storageName(mapped));
      Generations g;
      std::string gen1 = g.build("1", one), gen2 = g.build("2", two);
      std::string f = g.install("game", update ? gen1 : gen2, update ? one : two);
      ASSERT_TRUE(ixdtest::writeFile(f + "/mine/notes.txt", "the player's own notes"));
      ixdtest::setTime(f + "/mine/notes.txt", 1500000000);
      fs::remove(f + "/d/link.bin");
      fs::remove(f + "/c/alias.bin");
      fs::create_symlink("../mine/notes.txt", f + "/d/link.bin");
      fs::create_symlink("target.bin", f + "/c/alias.bin");
      if (update)
        newPackage(f, gen2);
      Rig run(g, mapped, g.dir / "root");
      ASSERT_TRUE(run.open(f));
      EXPECT_EQ(run.act(update), "done");
      EXPECT_TRUE(sameFiles(f, two));
      EXPECT_FALSE(fs::is_symlink(f + "/d/link.bin"));
      EXPECT_FALSE(fs::is_symlink(f + "/c/alias.bin"));
      std::string notes;
      EXPECT_TRUE(ixdtest::readFile(f + "/mine/notes.txt", notes));
      EXPECT_EQ(notes, "the player's own notes");
      EXPECT_EQ(ixdtest::timeOf(f + "/mine/notes.txt"), 1500000000);
    }
}

// A link that leads out of the folder blocks only an action that would write or re-time its file:
// at a file no version changes the update goes on; at a changed file the update is refused with
// its reason and nothing outside changes.
TEST(WrittenFiles, LinkOutOfTheFolderRefusesOnlyWhereWritten)
{
  const GenFiles one = {{"o/big.bin", content(40000, 31)}, {"o/other.bin", content(20000, 32)}};
  const GenFiles same = {{"o/big.bin", content(40000, 31)}, {"o/other.bin", content(21000, 33), 1600000300}};
  const GenFiles changed = {{"o/big.bin", content(41000, 34), 1600000300}, {"o/other.bin", content(20000, 32)}};
  for (bool mapped : STORAGES)
    for (bool linkChanges : {false, true})
    {
      SCOPED_TRACE(std::string(linkChanges ? "the linked file changes" : "the linked file stays") + ", " + storageName(mapped));
      Generations g;
      const GenFiles &two = linkChanges ? changed : same;
      std::string gen1 = g.build("1", one), gen2 = g.build("2", two);
      std::string f = g.install("game", gen1, one);
      std::string outside = g.dir.folder("elsewhere") + "/big.bin";
      fs::rename(f + "/o/big.bin", outside);
      fs::create_symlink(outside, f + "/o/big.bin");
      IxBytes before = bytesOf(outside);
      newPackage(f, gen2);
      Rig run(g, mapped, g.dir / "root");
      ASSERT_TRUE(run.open(f));
      std::string result = run.act(true);
      if (linkChanges)
        EXPECT_EQ(result, "error 5: " + f + "/o/big.bin: a link leads out of the game folder");
      else
      {
        EXPECT_EQ(result, "done");
        EXPECT_TRUE(sameFiles(f, two));
      }
      EXPECT_TRUE(fs::is_symlink(f + "/o/big.bin"));
      EXPECT_EQ(bytesOf(outside), before);
      EXPECT_EQ(ixdtest::timeOf(outside), 1600000000);
    }
}

// Installation B made as hard links of A's files: updating A leaves every file of B as it was.
TEST(WrittenFiles, HardLinkedInstallationKeepsItsFiles)
{
  for (bool mapped : STORAGES)
  {
    SCOPED_TRACE(storageName(mapped));
    Generations g;
    std::string gen1 = g.build("1", V1), gen2 = g.build("2", V2);
    std::string a = g.install("game", gen1, V1);
    std::string b = g.dir.folder("copy");
    for (const ixdtest::GenFile &file : V1)
      fs::create_hard_link(a + "/" + file.path, b + "/" + file.path);
    newPackage(a, gen2);
    Rig run(g, mapped, g.dir / "root");
    ASSERT_TRUE(run.open(a));
    EXPECT_EQ(run.act(true), "done");
    EXPECT_TRUE(sameFiles(a, V2));
    EXPECT_TRUE(sameFiles(b, V1));
  }
}

// A scenario that changes the process (its user, its mounts) runs in a fresh process of this test
// program: the current test again, with CHILD_ENV holding a result file and the scenario's words. A
// plain fork of a process that ran other tests would lack their threads (the timer loop among them).
const char *const CHILD_ENV = "SK_WRITTEN_FILES_CHILD";

// The child's words, when this process is the child.
static std::optional<std::vector<std::string>> childWords()
{
  const char *v = std::getenv(CHILD_ENV);
  if (!v)
    return std::nullopt;
  std::vector<std::string> words;
  std::stringstream in(v);
  for (std::string w; std::getline(in, w, '\t');)
    words.push_back(w);
  return words;
}

// In the child: BODY's answer, from the words after the result file, goes to the result file (opened
// first: the body may give up the right to write there).
static void answerAsChild(const std::vector<std::string> &words,
  const std::function<std::string(const std::vector<std::string> &)> &body)
{
  ASSERT_FALSE(words.empty());
  int fd = ::open(words[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string answer = body(std::vector<std::string>(words.begin() + 1, words.end()));
  EXPECT_EQ(write(fd, answer.data(), answer.size()), ssize_t(answer.size()));
  ::close(fd);
}

// In the parent: the child's answer to WORDS, or what went wrong.
static std::string inChild(const std::string &resultFile, const std::vector<std::string> &words)
{
  std::string value = resultFile;
  for (const std::string &w : words)
    value += "\t" + w;
  unlink(resultFile.c_str());
  pid_t pid = testutil::startCurrentTestAgain(CHILD_ENV, value);
  if (pid < 0)
    return "no child";
  int status = 0;
  waitpid(pid, &status, 0);
  std::string out;
  if (!ixdtest::readFile(resultFile, out))
    return "the child gave no answer (status " + std::to_string(status) + ")";
  return out;
}

// A file the player's account may not write (another owner's, as an unprivileged owner of the
// folder) refuses the update with the reason before any byte is written.
TEST(WrittenFiles, FileWithoutPermissionRefusesWithItsReason)
{
  if (auto words = childWords())
    return answerAsChild(*words, [](const std::vector<std::string> &w) {
      if (w.size() != 3)
        return std::string("bad words");
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        return std::string("no unprivileged user");
      Rig run(w[0], false, w[1]);
      if (!run.open(w[2]))
        return std::string("no project");
      return run.act(true);
    });
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to hand the folder to an unprivileged user";
  Generations g;
  std::string gen1 = g.build("1", V1), gen2 = g.build("2", V2);
  std::string f = g.install("game", gen1, V1);
  newPackage(f, gen2);
  std::string root = g.dir.folder("root");
  for (const std::string &p : {g.dir.path, f, root})
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  for (const auto &e : fs::recursive_directory_iterator(f))
    ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((f + "/short.bin").c_str(), 0, 0), 0); // another owner's, 0644
  std::string before;
  ASSERT_TRUE(ixdtest::readFile(f + "/cut.bin", before));
  std::string result = inChild(g.dir / "answer", {g.www, root, f});
  EXPECT_EQ(result, "error 5: " + f + "/short.bin: no permission");
  std::string after;
  EXPECT_TRUE(ixdtest::readFile(f + "/cut.bin", after));
  EXPECT_EQ(after, before); // nothing written
}

// Writes PATH until the volume is full.
static void fillVolume(const std::string &path)
{
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string chunk(4096, 'f');
  while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0)
  {}
  if (fd >= 0)
    ::close(fd);
}

// On a 1 MiB volume: an update the volume cannot hold does not start (version 1 stays whole,
// nothing of version 2 is written); one that fits keeps its room when the volume fills up beside
// it, and ends whole.
TEST(WrittenFiles, UpdateRoomIsCountedAndKept)
{
  const GenFiles one = {{"a.bin", content(200000, 51)}, {"b.bin", content(100000, 52)}};
  const GenFiles tooBig = {{"a.bin", content(300000, 53), 1600000600}, {"b.bin", content(100000, 52)},
    {"big.bin", content(2 << 20, 54), 1600000600}};
  const GenFiles fits = {{"a.bin", content(250000, 55), 1600000600}, {"b.bin", content(100000, 52)},
    {"new.bin", content(300000, 56), 1600000600}};
  if (auto words = childWords())
    return answerAsChild(*words, [&](const std::vector<std::string> &w) {
      if (w.size() != 6)
        return std::string("bad words");
      const std::string &www = w[0], &volume = w[1], &gen1 = w[2], &gen2 = w[3], &root = w[4];
      const bool mapped = w[5][0] == 'm', fitting = w[5][1] == 'f';
      const GenFiles &two = fitting ? fits : tooBig;
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0)
        return std::string("skip: no tmpfs mount");
      std::string f = volume + "/game";
      ixdtest::writeTree(f, one);
      fs::copy_file(gen1, f + "/game.ixp");
      IxBytes bytes;
      if (!IxFs::readFile(IxPath(gen2), bytes) || !installNewIxp(IxPath(f + "/game.ixp"), bytes))
        return std::string("no new package");
      std::string r;
      {
        Rig run(www, mapped, root, fitting ? 100000 : 0);
        if (!run.open(f))
          return std::string("no project");
        r = fitting ? run.act(true, [&] { fillVolume(volume + "/filler"); }) : run.act(true);
      }
      if (!sameFiles(f, fitting ? two : one))
        r += fitting ? "; version 2 is not whole" : "; version 1 is no longer whole";
      if (!fitting && ixdtest::exists(f + "/big.bin"))
        r += "; big.bin was written";
      return r;
    });
  for (bool mapped : STORAGES)
    for (bool fitting : {false, true})
    {
      SCOPED_TRACE(std::string(fitting ? "fits, the volume fills beside it" : "too big") + ", " + storageName(mapped));
      const GenFiles &two = fitting ? fits : tooBig;
      Generations g;
      std::string gen1 = g.build("1", one), gen2 = g.build("2", two);
      std::string volume = g.dir.folder("volume");
      std::string result = inChild(g.dir / "answer",
        {g.www, volume, gen1, gen2, g.dir / "root", std::string(mapped ? "m" : "d") + (fitting ? "f" : "b")});
      if (result.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << result;
      if (fitting)
        EXPECT_EQ(result, "done");
      else
        EXPECT_EQ(result.rfind("error 2: not enough free disk space in " + volume + "/game: ", 0), 0u) << result;
      EXPECT_EQ(result.find(';'), std::string::npos) << result;
    }
}
