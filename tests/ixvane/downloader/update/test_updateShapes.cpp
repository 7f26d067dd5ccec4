// Update shapes a player meets, one row each, with nginx as the only web seed and both storages:
// files shrunk; a folder turned into a file and back; folders emptied; case-only renames and twins;
// links in the folder to the player's file, to another package file and out of the folder, at
// files kept and at files dropped, a dropped link whose target became a folder; dropped files the player deleted first; hard
// links with another installation; a file that cannot be removed; the game's program running; a
// file the player cannot open; a volume too small. Each ends with the target byte for byte and
// nothing stale, or refused with its reason in the error line and nothing outside the folder
// touched, and then, once the cause is gone, byte for byte.
#include "tests/ixvane/downloader/update/updateHarness.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace uptest;

namespace
{
enum class Mode
{
  update,   // ixd --new-ixp v2.ixp update
  download, // the new package put in place, then ixd download
  repair    // the same package: ixd check, then ixd download
};

enum class Outcome
{
  exact,          // done, byte for byte
  refused,        // an error line holding the reason, the folder still usable
  exactOrRefused, // either, and after a refusal, once the cause is gone, byte for byte
  removalTold,    // done or not, the file that could not be removed is named in an error or warning line
  refusedForRoom  // error 2 before anything is rewritten: the first generation still whole
};

struct Row;

// What a row's steps work on.
struct Ctx
{
  const Row &row;
  std::string top, folder, other; // the test's folder, the game folder, a place outside it
  Expected expected;
  std::unique_ptr<Program> running;
  std::function<void()> undo; // puts back what the row changed beyond its folders
};

struct Row
{
  const char *name;
  Tree v1, v2;
  Mode mode = Mode::update;
  Outcome outcome = Outcome::exact;
  const char *reason = "";               // the words a refusal's error line must hold
  const char *notRemoved = "";           // removalTold: the path that stays
  std::function<void(Ctx &)> touch;      // after the first generation is in place
  std::function<void(Ctx &)> clearCause; // after a refusal
  bool unprivileged = false;             // ixd and the folder's owner are uid/gid 65534
  bool smallVolume = false;              // the folder on a 6 MiB volume of its own
};

// Known faults: rows left out until the downloader handles them, each with what it does instead.
const std::map<std::string, const char *> KNOWN_FAULTS = {};

// Sets or clears the immutable flag of PATH (as chattr does); false when the volume or the user cannot.
bool setImmutable(const std::string &path, bool on)
{
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

File file(size_t size, uint32_t seed, long long mtime = 1600000000) { return {randomBytes(size, seed), mtime}; }
File changed(const File &f, long long mtime = 1600050000)
{
  File c = f;
  c.bytes[c.bytes.size() / 2] ^= 0x33;
  c.mtime = mtime;
  return c;
}

const Tree BASE = {
  {"keep.bin", file(30000, 1)},
  {"d/keep2.bin", file(16384, 2)},
};

Tree with(Tree t, const Tree &more)
{
  for (auto &f : more)
    t[f.first] = f.second;
  return t;
}

std::vector<Row> rows()
{
  std::vector<Row> r;
  const File big = file(102400, 10), mid = file(40000, 11), piece = file(32768, 12);
  const Tree shrinkV1 = with(BASE, {{"big.bin", big}, {"mid.bin", mid}, {"piece.bin", piece}});
  File cut = mid;
  cut.bytes.resize(20000);
  cut.mtime = 1600050001;
  const Tree shrinkV2 = with(BASE,
    {{"big.bin", file(1, 13, 1600050000)}, {"mid.bin", cut}, {"piece.bin", file(16384, 14, 1600050002)}});
  r.push_back({"ShrunkFilesByUpdate", shrinkV1, shrinkV2, Mode::update});
  r.push_back({"ShrunkFilesByDownloadOverTheOldFolder", shrinkV1, shrinkV2, Mode::download});
  {
    Row row{"RepairOfFilesReplacedByLongerOnes", shrinkV1, shrinkV1, Mode::repair};
    row.touch = [](Ctx &c) {
      for (const char *p : {"big.bin", "mid.bin", "piece.bin"})
        writeBytes(c.folder + "/" + p, randomBytes(c.row.v1.at(p).bytes.size() + 5000, 99));
    };
    r.push_back(row);
  }
  {
    const Tree v1 = with(BASE, {{"y/item/inner.bin", file(5000, 20)}, {"x/item", file(7000, 21)}});
    const Tree v2 = with(BASE, {{"y/item", file(6000, 22, 1600050000)}, {"x/item/inner.bin", file(8000, 23, 1600050000)}});
    r.push_back({"FolderToFileAndBackByUpdate", v1, v2, Mode::update});
    r.push_back({"FolderToFileAndBackByDownload", v1, v2, Mode::download});
  }
  {
    const Tree v1 = with(BASE,
      {{"e/only/f.bin", file(3000, 30)}, {"e/two/a/b.bin", file(3000, 31)}, {"d/gone.bin", file(100, 32)}});
    r.push_back({"EmptiedFoldersGo", v1, BASE, Mode::update});
  }
  {
    const Tree v1 = with(BASE, {{"case/A.txt", file(500, 40)}, {"case/a.txt", file(600, 41)}, {"Data.BIN", file(700, 42)}});
    const Tree v2 = with(BASE, {{"case/a.txt", file(600, 41)}, {"data.bin", file(700, 42)}});
    r.push_back({"CaseTwinDroppedAndCaseOnlyRename", v1, v2, Mode::update});
    // Twins kept, one of them changed: the other's entry must not stand for it.
    const Tree twins = with(BASE, {{"t/f6", file(17438, 43)}, {"t/F6", file(35818, 44)}});
    r.push_back({"CaseTwinChangedBesideItsTwin", twins, with(twins, {{"t/F6", changed(twins.at("t/F6"))}}), Mode::update});
  }
  {
    const File link = file(9000, 50);
    Row row{"LinkToThePlayersFileIsNotWrittenThrough", with(BASE, {{"d/link.bin", link}}),
      with(BASE, {{"d/link.bin", changed(link)}}), Mode::update};
    row.touch = [link](Ctx &c) {
      writeBytes(c.folder + "/mine/notes.txt", link.bytes);
      setTime(c.folder + "/mine/notes.txt", link.mtime);
      unlink((c.folder + "/d/link.bin").c_str());
      EXPECT_EQ(symlink("../mine/notes.txt", (c.folder + "/d/link.bin").c_str()), 0);
      c.expected.playerFiles["mine/notes.txt"] = link.bytes;
    };
    r.push_back(row);
  }
  {
    const File same = file(12000, 51);
    const Tree v1 = with(BASE, {{"c/alias.bin", same}, {"c/target.bin", same}});
    const Tree v2 = with(BASE, {{"c/alias.bin", changed(same)}, {"c/target.bin", same}});
    auto aliasLink = [](Ctx &c) {
      unlink((c.folder + "/c/alias.bin").c_str());
      EXPECT_EQ(symlink("target.bin", (c.folder + "/c/alias.bin").c_str()), 0);
    };
    Row row{"LinkToAnotherPackageFileByUpdate", v1, v2, Mode::update};
    row.touch = aliasLink;
    r.push_back(row);
    row.name = "LinkToAnotherPackageFileByDownload";
    row.mode = Mode::download;
    r.push_back(row);
  }
  {
    // Dropped files that are gone before the removal comes to them, and links at dropped paths: a
    // link whose target went first (its name sorts after it), and one leading out, go themselves;
    // what the outside link leads to stays.
    const File same = file(6000, 55), out = file(3000, 56);
    const Tree v1 = with(BASE, {{"l/a.bin", same}, {"l/b.bin", same}, {"p/deep/er/f.bin", file(2000, 57)},
                                 {"p/deep/g.bin", file(2000, 58)}, {"o/out.bin", out}});
    Row row{"DroppedLinksAndFilesAlreadyGoneLeaveNoFolder", v1, BASE, Mode::update};
    row.touch = [out](Ctx &c) {
      unlink((c.folder + "/l/b.bin").c_str());
      EXPECT_EQ(symlink("a.bin", (c.folder + "/l/b.bin").c_str()), 0);
      unlink((c.folder + "/p/deep/er/f.bin").c_str());
      unlink((c.folder + "/p/deep/g.bin").c_str());
      writeBytes(c.other + "/out.bin", out.bytes);
      unlink((c.folder + "/o/out.bin").c_str());
      EXPECT_EQ(symlink((c.other + "/out.bin").c_str(), (c.folder + "/o/out.bin").c_str()), 0);
      c.expected.outsideFiles[c.other + "/out.bin"] = out.bytes;
    };
    r.push_back(row);
  }
  {
    // A link to another package file, dropped, whose target becomes a folder: the cleanup of unlisted
    // files moves the link aside as itself, never walks it as that folder.
    const File same = file(7000, 59);
    const Tree v1 = with(BASE, {{"k/x", same}, {"k/alias", same}});
    Row row{"DroppedLinkWhoseTargetBecameAFolderByDownload", v1, with(BASE, {{"k/x/inner.bin", file(5000, 60, 1600050000)}}),
      Mode::download};
    row.touch = [](Ctx &c) {
      unlink((c.folder + "/k/alias").c_str());
      EXPECT_EQ(symlink("x", (c.folder + "/k/alias").c_str()), 0);
    };
    r.push_back(row);
  }
  {
    // A file the player keeps on another volume: the link leads out of the folder.
    const File out = file(4000, 52);
    auto linkOut = [out](Ctx &c) {
      writeBytes(c.other + "/out.bin", out.bytes);
      setTime(c.other + "/out.bin", out.mtime);
      unlink((c.folder + "/u/out.bin").c_str());
      EXPECT_EQ(symlink((c.other + "/out.bin").c_str(), (c.folder + "/u/out.bin").c_str()), 0);
      c.expected.outsideFiles[c.other + "/out.bin"] = out.bytes;
    };
    const Tree v1 = with(BASE, {{"u/out.bin", out}, {"u/other.bin", file(5000, 53)}});
    Row unchanged{"LinkOutOfTheFolderAtAnUnchangedFileBlocksNothing", v1,
      with(BASE, {{"u/out.bin", out}, {"u/other.bin", file(5000, 54, 1600050000)}}), Mode::update};
    unchanged.touch = linkOut;
    r.push_back(unchanged);
    Row changedOut{"LinkOutOfTheFolderAtAChangedFileIsRefused", v1,
      with(BASE, {{"u/out.bin", changed(out)}, {"u/other.bin", file(5000, 53)}}), Mode::update, Outcome::refused,
      "a link leads out of the game folder"};
    changedOut.touch = linkOut;
    r.push_back(changedOut);
  }
  {
    Tree v1 = BASE, v2 = BASE;
    for (int i = 0; i < 8; i++)
    {
      const std::string p = "h/f" + std::to_string(i) + ".bin";
      v1[p] = file(3000 + 1000 * size_t(i), uint32_t(60 + i));
      v2[p] = i < 5 ? changed(v1[p]) : v1[p];
    }
    Row row{"HardLinksWithAnotherInstallation", v1, v2, Mode::update};
    // The other installation: a copy made with hard links of every file, its package included.
    row.touch = [](Ctx &c) {
      for (auto &e : fs::recursive_directory_iterator(c.folder))
      {
        const std::string rel = e.path().lexically_relative(c.folder).string();
        if (e.is_directory())
          fs::create_directories(c.other + "/" + rel);
        else
        {
          std::string bytes;
          testutil::readFile(e.path().string(), bytes);
          EXPECT_EQ(link(e.path().c_str(), (c.other + "/" + rel).c_str()), 0) << rel;
          c.expected.outsideFiles[c.other + "/" + rel] = bytes;
        }
      }
    };
    r.push_back(row);
  }
  {
    Row row{"ImmutableFileToRemoveIsTold", with(BASE, {{"drop.bin", file(2000, 70)}}), BASE, Mode::update, Outcome::removalTold};
    row.notRemoved = "drop.bin";
    row.touch = [](Ctx &c) {
      const std::string path = c.folder + "/drop.bin";
      if (setImmutable(path, true))
      {
        c.undo = [path] { setImmutable(path, false); };
        return;
      }
      // A volume without the flag: a file that is a mount point cannot be removed either.
      const std::string over = c.other + "/over.bin";
      writeBytes(over, "over");
      ASSERT_TRUE(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount(over.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0)
        << "neither the immutable flag nor a bind mount can be had for " << path << ": " << strerror(errno);
      c.undo = [path] { umount2(path.c_str(), MNT_DETACH); };
    };
    r.push_back(row);
  }
  {
    std::string sleepBytes;
    testutil::readFile("/bin/sleep", sleepBytes);
    const File game{sleepBytes, 1600000000};
    const File patched{sleepBytes + std::string(100, 'p'), 1600050000};
    Row row{"RunningProgramIsRefusedOrReplacedThenResumable", with(BASE, {{"bin/game", game}}),
      with(BASE, {{"bin/game", patched}}), Mode::update, Outcome::exactOrRefused, "the game's program is running"};
    row.touch = [](Ctx &c) {
      const std::string exe = c.folder + "/bin/game";
      chmod(exe.c_str(), 0755);
      c.running = std::make_unique<Program>("the game", std::vector<std::string>{exe, "60"});
      // Started, not ended: the program's file is busy from its exec on.
      ASSERT_FALSE(realprog::waitUntil([&] { return !c.running->running(); }, 200)) << c.running->report();
    };
    row.clearCause = [](Ctx &c) { c.running.reset(); };
    r.push_back(row);
  }
  {
    const File f = file(7000, 80);
    Row mode0{"UnreadableFileAsUnprivileged", with(BASE, {{"p/f.bin", f}}), with(BASE, {{"p/f.bin", changed(f)}}), Mode::update,
      Outcome::exactOrRefused, "no permission"};
    mode0.unprivileged = true;
    mode0.touch = [](Ctx &c) { chmod((c.folder + "/p/f.bin").c_str(), 0); };
    mode0.clearCause = [](Ctx &c) { chmod((c.folder + "/p/f.bin").c_str(), 0644); };
    r.push_back(mode0);
    Row rootOwned = mode0;
    rootOwned.name = "RootOwnedFileAsUnprivileged";
    rootOwned.touch = [](Ctx &c) {
      EXPECT_EQ(chown((c.folder + "/p/f.bin").c_str(), 0, 0), 0);
      chmod((c.folder + "/p/f.bin").c_str(), 0644);
    };
    rootOwned.clearCause = [](Ctx &c) { chown((c.folder + "/p/f.bin").c_str(), realprog::NOBODY, realprog::NOBODY); };
    r.push_back(rootOwned);
  }
  {
    // 1.5 MiB installed and 4 MiB of the player's on a 6 MiB volume; the update makes two files of
    // 512 KiB files of 1 MiB. Once the player's file is gone, it fits even written beside the old.
    Tree v1, v2;
    for (int i = 0; i < 3; i++)
    {
      const std::string p = "vol/f" + std::to_string(i) + ".bin";
      v1[p] = file(1 << 19, uint32_t(90 + i));
      v2[p] = i < 2 ? file(1 << 20, uint32_t(95 + i), 1600050000) : v1[p];
    }
    Row ro{"ReadOnlyVolumeIsRefused", v1, v2, Mode::update, Outcome::refused, "read-only volume"};
    ro.smallVolume = true;
    ro.touch = [](Ctx &c) {
      ASSERT_EQ(mount(nullptr, c.folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    };
    ro.clearCause = [](Ctx &c) {
      ASSERT_EQ(mount(nullptr, c.folder.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << strerror(errno);
    };
    r.push_back(ro);
    Row row{"UpdateThatCannotFitDoesNotStart", v1, v2, Mode::update, Outcome::refusedForRoom, "error 2"};
    row.smallVolume = true;
    row.touch = [](Ctx &c) { writeBytes(c.folder + "/mine/filler.bin", randomBytes(4 << 20, 98)); };
    row.clearCause = [](Ctx &c) { unlink((c.folder + "/mine/filler.bin").c_str()); };
    r.push_back(row);
  }
  return r;
}

// A failing row is named, not dumped.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class UpdateShape : public ::testing::TestWithParam<Row>
{};

// Gives PATH and everything below it to uid/gid 65534.
void giveAway(const std::string &path)
{
  EXPECT_EQ(chown(path.c_str(), realprog::NOBODY, realprog::NOBODY), 0) << path;
  for (auto &e : fs::recursive_directory_iterator(path))
    EXPECT_EQ(lchown(e.path().c_str(), realprog::NOBODY, realprog::NOBODY), 0) << e.path();
}

// A row with one storage: answers what went wrong, "" when nothing did.
std::string runRow(const Row &row, bool mapped, const std::string &nginx)
{
  testutil::TempFolder top{"sk_upshape"};
  chmod(top.path.c_str(), 0755);
  Packages packages(top.path);
  const std::string ixp1 = packages.build("1", row.v1, 16384), ixp2 = packages.build("2", row.v2, 16384);
  if (ixp1.empty() || ixp2.empty())
    return "ixpbuild failed";
  realprog::Nginx web(nginx, packages.www(), top.path);
  if (!web.ready())
    return "nginx did not start\n" + web.report();

  Ctx c{row, top.path, top / "G", top / "outside"};
  fs::create_directories(c.other);
  if (row.smallVolume)
  {
    fs::create_directories(c.folder);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", c.folder.c_str(), "tmpfs", 0, "size=6m") != 0)
      return std::string("skip: no mount namespace with a tmpfs here: ") + strerror(errno);
    c.undo = [folder = c.folder] { umount2(folder.c_str(), MNT_DETACH); };
  }
  writeTree(c.folder, row.v1);
  fs::copy_file(ixp1, c.folder + "/game.ixp", fs::copy_options::overwrite_existing);
  const std::string registry = top / "registry";
  fs::create_directories(registry);
  if (row.unprivileged)
  {
    if (geteuid() != 0)
      return "skip: the row needs the superuser to make a file of another owner";
    giveAway(c.folder);
    giveAway(registry);
  }
  if (row.touch)
    row.touch(c);
  struct Undo
  {
    Ctx &c;
    ~Undo()
    {
      c.running.reset();
      if (c.undo)
        c.undo();
    }
  } undo{c};
  if (::testing::Test::HasFatalFailure())
    return "the row's set-up failed";

  auto run = [&](std::vector<std::string> args) {
    if (mapped)
      args.insert(args.begin(), "--mapped-storage");
    std::vector<std::string> a = {bin("ixd"), "--registry", registry, "--local", "--no-utp", "--ports",
      realprog::portRange(testutil::freeLoopbackPort()), "--give-up", "60"};
    a.insert(a.end(), args.begin(), args.end());
    Program p("ixd", a, row.unprivileged);
    Run r;
    r.code = p.waitExit(RUN_MS);
    r.out = p.out();
    r.err = p.err();
    r.report = p.report();
    return r;
  };
  auto act = [&]() {
    const std::vector<std::string> seed = {"--seed-url", web.url()};
    std::vector<std::string> args = seed;
    if (row.mode == Mode::update)
    {
      args.insert(args.end(), {"--new-ixp", ixp2, "update", "game", c.folder});
      return run(args);
    }
    if (row.mode == Mode::download)
      fs::copy_file(ixp2, c.folder + "/game.ixp", fs::copy_options::overwrite_existing);
    if (row.mode == Mode::repair)
    {
      Run check = run({"check", "game", c.folder});
      if (check.code != 1 || check.out.find("\nbroken ") == std::string::npos)
        ADD_FAILURE() << "the check before the repair found nothing broken\n" << check.report;
    }
    args.insert(args.end(), {"--mask", "*", "--ignore", "mine", "--ignore", "game.ixp", "--ignore", "game_old.ixp", "--ignore",
                              "game.ixp.resume", "--ignore", "game.ixp.update", "download", "game", c.folder});
    return run(args);
  };
  // The folder holds TARGET and nothing stale, and a check finds nothing broken.
  auto exactly = [&](const Tree &target, const Run &r, const std::string &when) -> std::string {
    if (r.code != 0 || !r.has("done download"))
      return when + ": ixd exited with " + std::to_string(r.code) + (r.has("done download") ? "" : " without \"done download\"") +
             "\n" + r.errors() + r.report;
    c.expected.target = &target;
    const std::vector<std::string> d = differences(c.folder, c.expected);
    if (!d.empty())
      return when + ": the folder differs from its target:\n" + lines(d) + r.report;
    Run check = run({"check", "game", c.folder});
    if (check.code != 0 || !check.has("done check"))
      return when + ": the check after it found the folder broken\n" + check.report;
    return "";
  };
  // Nothing outside the folder changed.
  auto outsideKept = [&]() -> std::string {
    for (auto &[path, bytes] : c.expected.outsideFiles)
      if (testutil::readFile(path) != bytes)
        return path + " outside the folder changed";
    return "";
  };

  Run r = act();
  switch (row.outcome)
  {
    case Outcome::exact: return exactly(row.v2, r, "the action");
    case Outcome::refused:
    case Outcome::exactOrRefused:
    {
      if (row.outcome == Outcome::exactOrRefused && r.code == 0 && r.has("done download"))
        return exactly(row.v2, r, "the action");
      if (r.code != 1 || r.has("done download"))
        return "the action was not refused: exit " + std::to_string(r.code) + "\n" + r.report;
      const std::string errors = r.errors();
      if (errors.find(row.reason) == std::string::npos)
        return "the refusal does not say \"" + std::string(row.reason) + "\":\n" + errors + r.report;
      if (std::string o = outsideKept(); !o.empty())
        return o;
      if (!row.clearCause)
        return "";
      row.clearCause(c);
      return exactly(row.v2, act(), "the action once its cause was gone");
    }
    case Outcome::removalTold:
    {
      bool told = false;
      std::istringstream out(r.out);
      for (std::string l; std::getline(out, l);)
        told = told ||
               ((l.rfind("error ", 0) == 0 || l.rfind("warning ", 0) == 0) && l.find(row.notRemoved) != std::string::npos);
      if (!told)
        return std::string("nothing said that ") + row.notRemoved + " could not be removed: exit " + std::to_string(r.code) +
               "\n" + r.errors() + r.report;
      // Everything else is the target's.
      c.expected.target = &row.v2;
      std::vector<std::string> d;
      for (const std::string &l : differences(c.folder, c.expected))
        if (l.rfind(row.notRemoved, 0) != 0)
          d.push_back(l);
      return d.empty() ? "" : "the folder differs from its target:\n" + lines(d) + r.report;
    }
    case Outcome::refusedForRoom:
    {
      if (r.code != 1 || r.has("done download") || r.errors().find(row.reason) == std::string::npos)
        return "the update that cannot fit was not refused with " + std::string(row.reason) + ": exit " + std::to_string(r.code) +
               "\n" + r.errors() + r.report;
      // Nothing was fetched: the first generation is whole (the downloader's own files aside).
      Expected before = c.expected;
      before.target = &row.v1;
      const std::vector<std::string> d = differences(c.folder, before);
      if (!d.empty())
        return "the refused update changed the first generation:\n" + lines(d) + r.report;
      row.clearCause(c);
      return exactly(row.v2, act(), "the update once room was made");
    }
  }
  return "";
}

TEST_P(UpdateShape, AgainstNginx)
{
  const Row &row = GetParam();
  // SK_UPDATE_KNOWN_FAULTS=1 runs them too, by hand.
  if (KNOWN_FAULTS.count(row.name) && !std::getenv("SK_UPDATE_KNOWN_FAULTS"))
    GTEST_SKIP() << "known fault, left out until the downloader handles it: " << KNOWN_FAULTS.at(row.name);
  std::string nginx;
  ASSERT_TRUE(realprog::findTool("nginx", nginx));
  for (bool mapped : {false, true})
  {
    SCOPED_TRACE(mapped ? "memory-mapped storage" : "default storage");
    const std::string problem = runRow(row, mapped, nginx);
    if (problem.rfind("skip: ", 0) == 0)
      GTEST_SKIP() << problem.substr(6);
    EXPECT_EQ(problem, "") << row.name << (mapped ? " (memory-mapped storage)" : " (default storage)") << ": " << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateShape, ::testing::ValuesIn(rows()),
  [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });
} // namespace
