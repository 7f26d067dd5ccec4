// Content packs and the final steps of a download, over a download whose torrent is a fake: the
// test says which pieces are present and sees the cache flushes and file priorities asked for.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/transfer/ixdDownload.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "tests/ixvane/downloader/ixdGenerations.h"
#include "ixvane/downloader/package/ixdStorage.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>

using namespace ixdtest;

namespace
{
class FakeTorrentDownload : public IxdProject::Download
{
public:
  using Download::Download;
  bool torrentValid() override { return true; }
  bool torrentPieces(std::vector<bool> &out) override
  {
    pieceReads++;
    out = have;
    return true;
  }
  void torrentFilePriority(int layoutIndex, int priority) override
  {
    priorities[layoutIndex] = priority;
    IxMutexLock l(packRequestLock);
    requestQueuedFirst = requestQueuedFirst && !packRequests.empty();
  }
  void torrentFlushCache() override { flushes++; }

  // Every file is smaller than a piece and starts a piece of its own: entry i is piece i.
  std::vector<bool> have;
  std::map<int, int> priorities;
  int flushes = 0;
  int pieceReads = 0;
  // Every priority reached the engine after its request was queued for the action's thread.
  bool requestQueuedFirst = true;
};

std::string zipBytes(const std::vector<ZipEntry> &entries)
{
  TempFolder z;
  makeZip(z / "p.zip", entries);
  return readFile(z / "p.zip");
}

// Entries in package order: base.txt, bin/tools.zip, hd/a.bin, hd/b.bin, sd/c.bin.
struct PackFixture
{
  TempFolder t;
  std::string f, requests;
  Recorder cb;
  IxdStorage storage{t / "registry"};
  IxdProject *project = nullptr;
  FakeTorrentDownload *d = nullptr;
  GenFiles files;

  // allPacks: every pack is enabled; else only the base set is selected at the start. OWN: the
  // package's files instead, untagged.
  explicit PackFixture(const GenTags &extra = {}, const std::string &zip = std::string(), bool allPacks = true,
    const GenFiles *own = nullptr)
  {
    f = t.folder("game");
    requests = t.folder("requests");
    files = {{"base.txt", "base"}, {"bin/tools.zip", zip.empty() ? zipBytes({{"tools/t.exe", "tool", 1600000200}}) : zip},
      {"hd/a.bin", "hd a"}, {"hd/b.bin", "hd b"}, {"sd/c.bin", "sd c"}};
    GenTags tags = {{"hd/*", {"pack_hd"}}, {"sd/*", {"PACK_sd"}}, {"bin/*.zip", {"bin"}}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    if (own)
    {
      files = *own;
      tags.clear();
    }
    buildPackage(t, f + "/game.ixp", files, "7.1", tags);
    writeTree(f, files);
    {
      // A new project empties its obsolete folder on a thread of its own: let that end before a test
      // puts anything aside or counts what is there.
      LogCapture cleaner;
      project = new IxdProject(nullptr, "game", f, &cb);
      for (int i = 0; i < 2000 && !LogCapture::has("Thread \"Clear .obsolete\" done"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(LogCapture::has("Thread \"Clear .obsolete\" done"));
    }
    project->findContentPackRequests(requests.c_str());
    if (allPacks)
    {
      project->enableAllPacks();
      project->applyAllPacks();
    }
    d = new FakeTorrentDownload(project, storage);
    EXPECT_TRUE(d->init());
    d->have.assign(files.size(), false);
  }
  ~PackFixture()
  {
    delete d;
    delete project;
  }
  // The layout index of package entry i.
  int file(size_t i) { return d->torrentFileIndex(i); }
  void present(std::initializer_list<size_t> entries)
  {
    for (size_t i : entries)
      d->have[i] = true;
  }
  std::string path(const std::string &rel) const { return f + "/" + rel; }
  int32_t status(size_t i)
  {
    IxMutexLock l(project->ixpLock);
    return project->ixp.entries[i].status;
  }
  // The host asks for PACK; the action's loop takes the request over.
  void ask(const char *pack, int32_t priority)
  {
    d->setPackPriority(pack, priority);
    d->takePackRequests();
  }
};

// The notifications without the host's unpack questions.
std::vector<std::string> notices(Recorder &cb)
{
  std::vector<std::string> out;
  for (const std::string &l : cb.lines())
    if (l.rfind("unpack ", 0) != 0)
      out.push_back(l);
  return out;
}

size_t indexOf(const std::vector<std::string> &lines, const std::string &line)
{
  return size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
}
} // namespace

TEST(IxdPacks, PackCompletingWhileCheckingIsFinishedAtOnce)
{
  PackFixture x;
  LogCapture log;
  x.present({2});
  x.d->onFileCompleted(x.file(2), true);
  EXPECT_TRUE(log.has("File hd/a.bin checked"));
  EXPECT_FALSE(log.contains("Pack hd complete")); // b.bin's piece is missing yet
  x.present({3});
  x.d->onFileCompleted(x.file(3), true);
  EXPECT_TRUE(log.has("Pack hd complete"));
  EXPECT_TRUE(log.has("Pack complete during files check or resume, cache flush skipped"));
  EXPECT_FALSE(log.has("Flushing cache..."));
  EXPECT_TRUE(log.has("Doing final steps for pack hd"));
  EXPECT_EQ(x.cb.lines(), (std::vector<std::string>{"status 0 0", "pack hd"}));
  EXPECT_EQ(readFile(x.requests + "/hd.ver"), "7.1");
  EXPECT_TRUE(x.d->packsDone.count("hd"));

  x.d->onFileCompleted(x.file(3), true);
  EXPECT_TRUE(log.has("File hd/b.bin already done"));
}

TEST(IxdPacks, PackCompletingDuringAFlushWaitsForTheNextFlush)
{
  PackFixture x;
  LogCapture log;
  x.present({2, 3, 4});
  x.d->onFileCompleted(x.file(2), false);
  x.d->onFileCompleted(x.file(3), false);
  EXPECT_TRUE(log.has("Need to flush cache due to pack complete"));
  EXPECT_EQ(log.count("Flushing cache..."), 1u);
  // sd completes while hd waits for its flush; a tag spelt "PACK_sd" names pack sd.
  x.d->onFileCompleted(x.file(4), false);
  EXPECT_TRUE(log.has("Pack sd complete"));
  EXPECT_EQ(x.d->packsDoneDuringFlush, (std::set<std::string>{"sd"}));
  EXPECT_EQ(log.count("Flushing cache..."), 1u);

  x.d->completePacks(); // the engine reported the flush
  EXPECT_TRUE(log.has("1 packs was marked as done: hd"));
  EXPECT_TRUE(log.has("1 packs was done during cache flush: sd"));
  EXPECT_TRUE(log.has("Need to flush cache due to pack complete during previous cache flush"));
  EXPECT_EQ(log.count("Flushing cache..."), 2u);
  EXPECT_EQ(x.cb.lines(), (std::vector<std::string>{"status 0 0", "pack hd"}));

  x.d->completePacks();
  EXPECT_EQ(x.cb.lines(), (std::vector<std::string>{"status 0 0", "pack hd", "pack sd"}));
  EXPECT_EQ(readFile(x.requests + "/sd.ver"), "7.1");
  auto lines = log.lines();
  EXPECT_LT(indexOf(lines, "1 packs was marked as done: hd"), indexOf(lines, "1 packs was marked as done: sd"));
}

TEST(IxdPacks, BaseSetIsThePackNamedDash)
{
  PackFixture x;
  LogCapture log;
  x.present({0});
  x.d->onFileCompleted(x.file(0), true);
  EXPECT_FALSE(log.contains("Pack - complete"));
  x.present({1});
  x.d->onFileCompleted(x.file(1), true);
  EXPECT_TRUE(log.has("Pack - complete"));
  EXPECT_EQ(notices(x.cb), (std::vector<std::string>{"status 0 0", "pack -"}));
  // The base set has no version file; its archive was unpacked.
  EXPECT_FALSE(exists(x.requests + "/-.ver"));
  EXPECT_EQ(readFile(x.path("bin/tools/t.exe")), "tool");
}

TEST(IxdPacks, ManyFilesCompletingInAnyOrderFinishTheBaseSetOnceAtTheLast)
{
  GenFiles many;
  for (int i = 0; i < 300; i++)
    many.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::string(size_t(1 + i % 11), char('a' + i % 26))});
  PackFixture x({}, {}, true, &many);
  std::vector<size_t> order(many.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  LogCapture log;
  for (size_t k = 0; k < order.size(); k++)
  {
    x.d->have[order[k]] = true;
    x.d->onFileCompleted(x.file(order[k]), false);
    ASSERT_EQ(log.contains("Pack - complete"), k + 1 == order.size()) << "after " << k + 1 << " files";
  }
  // A completion looks at what it adds, not at the whole set: with thousands of small files a look
  // at every piece per file took longer than their download.
  EXPECT_LE(x.d->pieceReads, 2);
}

TEST(IxdPacks, PackPriority)
{
  PackFixture x;
  LogCapture log;
  x.d->setPackPriority("hd", 9);
  EXPECT_TRUE(log.has("Setting priority 7 for pack hd..."));
  EXPECT_TRUE(log.has("File game/hd/a.bin priority set to 7"));
  EXPECT_EQ(x.d->priorities, (std::map<int, int>{{x.file(2), 7}, {x.file(3), 7}}));

  x.d->priorities.clear();
  x.d->setPackPriority("-", 3);
  EXPECT_EQ(x.d->priorities, (std::map<int, int>{{x.file(0), 3}, {x.file(1), 3}}));

  x.d->priorities.clear();
  x.project->skipFilesOutsidePacks();
  x.d->setPackPriority("-", 3);
  EXPECT_TRUE(x.d->priorities.empty());
}

// A seeding download only reads its folder; a pack asked for then, or finished packs to unpack, write it
// again once the file writes let in meanwhile have ended, and are refused while they go on.
TEST(IxdPacks, PacksAskedForWhileSeedingWaitForTheFileWrites)
{
  PackFixture x;
  TempFolder reg;
  const std::string registry = reg.folder("registry");
  IxdFolderLock action;
  std::string err;
  ASSERT_TRUE(action.acquire(IxPath(registry), x.f, err)) << err;
  x.d->folderLock = &action;
  x.d->folderWritingWaitMs = 20;
  auto seed = [&] {
    x.project->setState(IXV2_STATE_SEEDING, false);
    x.d->engineNow = IxdEngineState::SEEDING;
    x.d->followFolderUse();
  };
  LogCapture log;
  seed();
  ASSERT_TRUE(action.reading());
  EXPECT_TRUE(log.has("Seeding only reads folder " + x.f + ": the launcher's file writes may go on there"));
  const std::string refusal = "Folder " + x.f + " is in use by a file operation of this process";

  // A pack whose files are all here fetches nothing: the folder stays read only.
  {
    IxMutexLock l(x.project->ixpLock);
    x.project->ixp.entries[4].status = IXD_FILE_COMPLETE;
  }
  x.d->setPackPriority("sd", 4);
  EXPECT_EQ(x.d->priorities, (std::map<int, int>{{x.file(4), 4}}));
  EXPECT_TRUE(action.reading());

  {
    IxdFolderLock write;
    ASSERT_TRUE(write.acquire(IxPath(registry), x.f, err, IxdFolderLock::FILE_WRITE)) << err;
    // A pack to fetch while the write goes on: refused, the priorities as they were.
    x.d->priorities.clear();
    x.d->setPackPriority("hd", 4);
    EXPECT_TRUE(x.d->priorities.empty());
    EXPECT_TRUE(log.has("Couldn't set priority 4 for pack hd: " + refusal));
    EXPECT_EQ(x.project->getLastErrorText(), refusal);
    EXPECT_EQ(x.cb.count("error 7"), 1u);
    EXPECT_TRUE(action.reading());
    EXPECT_FALSE(x.d->stopEvent.isSet());
    // Finished packs to unpack meanwhile: the final steps stop, nothing unpacked.
    x.d->packsPending.insert("bin");
    x.d->completePacks();
    EXPECT_TRUE(log.has("Couldn't unpack the finished packs: " + refusal));
    EXPECT_EQ(x.cb.count("error 7"), 2u); // each refusal answered
    EXPECT_TRUE(x.d->stopEvent.isSet());
    EXPECT_FALSE(exists(x.path("bin/tools/t.exe")));
    EXPECT_TRUE(action.reading());
    // The engine fetching again on its own meanwhile: the download stops.
    x.d->stopEvent.reset();
    x.d->handleStateChange(IxdEngineState::DOWNLOADING, IxdEngineState::SEEDING);
    EXPECT_TRUE(log.has("Couldn't fetch into the folder again: " + refusal));
    EXPECT_EQ(x.cb.count("error 7"), 3u);
    EXPECT_TRUE(x.d->stopEvent.isSet());
    EXPECT_TRUE(action.reading());
  }
  x.d->stopEvent.reset();

  // Once the write is over the pack goes to the engine and the folder is written again, also while the
  // engine still reports seeding.
  x.d->setPackPriority("hd", 4);
  EXPECT_EQ(x.d->priorities, (std::map<int, int>{{x.file(2), 4}, {x.file(3), 4}}));
  EXPECT_FALSE(action.reading());
  seed();
  EXPECT_FALSE(action.reading());
  IxdFolderLock late;
  EXPECT_FALSE(late.acquire(IxPath(registry), x.f, err, IxdFolderLock::FILE_WRITE));
  x.d->folderLock = nullptr;
}

TEST(IxdPacks, TorrentCompletion)
{
  PackFixture x;
  IxdStrings pending({"base.txt"});
  ASSERT_TRUE(writeUpdateList(x.project->ixpPath, pending));
  writeFile(x.requests + "/gone.ver", "6");
  x.project->enablePack("gone");
  LogCapture log;
  x.d->finalStepsPending = true;
  x.d->completePacks();
  EXPECT_TRUE(log.has("Torrent complete"));
  EXPECT_EQ(readFile(x.path("bin/tools/t.exe")), "tool"); // unpacked beside the zip
  EXPECT_FALSE(exists(updateListPath(x.project->ixpPath).str()));
  EXPECT_EQ(readFile(x.requests + "/hd.ver"), "7.1");
  EXPECT_TRUE(log.has("Pack gone isn't presented in " + x.project->ixpPath.str()));
  EXPECT_FALSE(exists(x.requests + "/gone.ver"));
  EXPECT_EQ(notices(x.cb), (std::vector<std::string>{"status 0 0", "progress 100.0", "done download", "status 6 0"}));
  EXPECT_FALSE(x.d->stopEvent.isSet());
}

TEST(IxdPacks, BrokenArchiveStopsTheFinalSteps)
{
  for (bool ignorable : {false, true})
  {
    SCOPED_TRACE(ignorable);
    GenTags extra;
    if (ignorable)
      extra.push_back({"bin/*.zip", {"ignorable"}});
    PackFixture x(extra, std::string(300, 'z')); // no zip at all
    x.d->finalStepsPending = true;
    x.d->completePacks();
    std::vector<std::string> lines = x.cb.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "error 6"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "done download"), ignorable ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "status 6 0"), ignorable ? 1 : 0);
    EXPECT_EQ(x.d->stopEvent.isSet(), !ignorable);
  }
}

TEST(IxdPacks, CleanupKeepsFilesExtractedFromSelectedArchives)
{
  PackFixture x({}, zipBytes({{"tools/keep.old", "extracted", 1600000200}}));
  x.project->addCleanupMask("*.old");
  writeFile(x.path("stale.old"), "stale");
  writeFile(x.path("tools2/other.old"), "other");
  x.d->finalStepsPending = true;
  x.d->completePacks();
  EXPECT_EQ(readFile(x.path("bin/tools/keep.old")), "extracted");
  EXPECT_FALSE(exists(x.path("stale.old")));
  EXPECT_FALSE(exists(x.path("tools2/other.old")));
  IxStringSetNoCase aside;
  IxFs::listFiles(aside, x.path(".obsolete"), "*", false);
  EXPECT_EQ(aside.size(), 2u);
}

// A pack not selected at the start and asked for later is completed while it is wanted: a file completing
// before or after it was wanted again, or every file already here when it is asked for.
TEST(IxdPacks, PackAskedForLaterIsCompletedWhileItIsWanted)
{
  PackFixture x({}, std::string(), false);
  LogCapture log;
  x.present({2});
  x.d->onFileCompleted(x.file(2), false);
  EXPECT_FALSE(log.has("File hd/a.bin complete")); // not wanted yet

  x.ask("hd", 4);
  EXPECT_TRUE(log.has("Pack hd is downloaded now: 2 more files selected"));
  EXPECT_TRUE(x.d->requestQueuedFirst);
  EXPECT_EQ(x.d->flushes, 0); // b.bin is missing
  x.d->onFileCompleted(x.file(2), false);
  EXPECT_TRUE(log.has("File hd/a.bin complete"));
  EXPECT_FALSE(log.contains("Pack hd complete"));

  // Set back to 0 before it completes: its last file coming anyway finishes nothing, and loses nothing.
  {
    IxMutexLock l(x.project->ixpLock);
    x.project->ixp.entries[3].status = IXD_FILE_TO_FETCH;
  }
  x.ask("hd", 0);
  EXPECT_TRUE(log.has("Pack hd isn't downloaded any more: 2 files no longer selected"));
  EXPECT_EQ(x.status(3), IXD_FILE_NOT_SELECTED);
  x.present({3});
  x.d->onFileCompleted(x.file(3), false);
  EXPECT_FALSE(log.contains("Pack hd complete"));
  EXPECT_EQ(x.d->flushes, 0);
  EXPECT_EQ(x.cb.count("pack hd"), 0u);
  EXPECT_FALSE(exists(x.requests + "/hd.ver"));
  EXPECT_EQ(readFile(x.path("hd/a.bin")), "hd a");
  EXPECT_EQ(readFile(x.path("hd/b.bin")), "hd b");

  // Asked for again with every piece here: no file of it completes any more, the pack does (under the
  // name the package gives it).
  x.ask("HD", 2);
  EXPECT_TRUE(log.has("Pack hd complete"));
  EXPECT_EQ(x.d->flushes, 1);
  x.d->completePacks();
  EXPECT_EQ(x.cb.count("pack hd"), 1u);
  EXPECT_EQ(readFile(x.requests + "/hd.ver"), "7.1");
  EXPECT_EQ(x.status(2), IXD_FILE_COMPLETE);
  EXPECT_EQ(x.status(3), IXD_FILE_COMPLETE);
  // finished, it stays so when set back to 0
  x.ask("hd", 0);
  EXPECT_TRUE(x.d->isSelected(2));
}

// The torrent's own completion counts a pack asked for later as done, and one set back to 0 as not.
TEST(IxdPacks, TorrentCompletionCountsPacksAskedForLater)
{
  PackFixture x({}, std::string(), false);
  LogCapture log;
  x.ask("hd", 4);
  x.ask("sd", 4);
  x.ask("sd", 0);
  x.present({0, 1, 2, 3, 4});
  for (size_t i : {2, 3})
    x.d->onFileCompleted(x.file(i), false);
  x.d->completePacks();
  EXPECT_EQ(x.cb.count("pack hd"), 1u);
  x.d->finalStepsPending = true;
  x.d->completePacks();
  EXPECT_EQ(x.cb.count("done download"), 1u);
  const int32_t want[] = {IXD_FILE_COMPLETE, IXD_FILE_COMPLETE, IXD_FILE_COMPLETE, IXD_FILE_COMPLETE, IXD_FILE_NOT_SELECTED};
  for (size_t i = 0; i < 5; i++)
    EXPECT_EQ(x.status(i), want[i]) << i;
  EXPECT_EQ(x.cb.count("pack sd"), 0u);
  EXPECT_FALSE(exists(x.requests + "/sd.ver"));
}

// Forced seeding takes every piece for present: a pack asked for then is not taken for complete.
TEST(IxdPacks, ForcedSeedingTakesNoPackAskedForLaterForComplete)
{
  PackFixture x({}, std::string(), false);
  LogCapture log;
  x.d->seedMode = true;
  x.present({0, 1, 2, 3, 4});
  x.ask("hd", 4);
  EXPECT_FALSE(log.contains("Pack hd complete"));
  EXPECT_FALSE(x.d->isSelected(2));
  EXPECT_EQ(x.d->flushes, 0);
}
