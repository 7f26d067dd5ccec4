// Content project, its action manager, polled notifications and the action base.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/project/ixdCleanup.h"
#include "ixvane/downloader/ixdProjectPoll.h"
#include "tests/ixvane/downloader/ixdRecorder.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/testUtil/waitUntil.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace ixdtest;

namespace
{
// Twenty raw bytes, the length of a SHA-1 digest. Entries whose content does not matter to a test
// share it; no file is hashed to get it.
const std::string SHA(20, '\x22');

// The path is stored as a list of its components, so "hd/b.dat" becomes the two strings "hd" and
// "b.dat".
std::string entry(const std::string &path, long long size, const std::string &sha = SHA)
{
  std::vector<std::string> parts;
  // The component is pushed before the test for a slash, so the last one is kept, and a path
  // without a slash still gives one component.
  for (size_t s = 0;;)
  {
    size_t slash = path.find('/', s);
    parts.push_back(path.substr(s, slash == std::string::npos ? std::string::npos : slash - s));
    if (slash == std::string::npos)
      break;
    s = slash + 1;
  }
  return be::dict({{"path", be::strList(parts)}, {"length", be::num(size)}, {"sha1", be::str(sha)}});
}

// A layout-2 package; tags maps a tag to its patterns for every platform.
std::string package(const std::vector<std::string> &files, const std::map<std::string, std::vector<std::string>> &tags = {})
{
  // The patterns sit one level below the tag, under the empty key that stands for every platform.
  std::map<std::string, std::string> t;
  for (auto &[tag, patterns] : tags)
    t[tag] = be::dict({{"", be::strList(patterns)}});
  // FILES holds entries that are already encoded by entry(), so they are joined as they are. The
  // file list goes under "info", the project, version and tags under "ixp".
  return be::dict({{"info", be::dict({{"files", be::list(files)}, {"piece length", be::num(16384)}})},
    {"ixp",
      be::dict({{"project", be::str("game")}, {"version", be::str("7")}, {"ixp_version", be::num(2)}, {"tags", be::dict(t)}})}});
}

// An action whose run is driven by the test.
class TestAction : public IxdProject::Action
{
public:
  // RUNS may be null when nobody counts. RUNMS below 0 makes run() block until the action is
  // stopped; otherwise it sleeps that long and ends by itself.
  TestAction(IxdProject *p, const std::string &name, std::atomic<int> *runs, bool initOk = true, int runMs = 0) :
    Action(p, name), runs(runs), initOk(initOk), runMs(runMs)
  {}
  bool init() override { return initOk && Action::init(); }
  void run() override
  {
    // Set before anything can block, so a test that sees it knows the action is inside run() and
    // no longer pending.
    started = true;
    if (runs)
      ++*runs;
    if (runMs < 0)
    {
      stopEvent.wait(-1);
      if (release)
        release->wait(-1); // holds the thread past its stop until the test lets it go
      stop();
    }
    else
      IxSys::sleepMs(runMs);
  }
  // Points to a counter of the test, which must outlive the action: the action runs on, and is
  // deleted by, the project's side.
  std::atomic<int> *runs;
  bool initOk;
  int runMs;
  // Not owned. Set it before launch(), since the action's thread reads it without a lock.
  IxEvent *release = nullptr;
  std::atomic<bool> started{false};
};

// Runs one action to its end and answers whether it did.
bool waitLine(const std::string &line, int ms = 30000)
{
  // Time is counted in sleeps, not by a clock: 30000 ms is 6000 looks 5 ms apart, so a loaded
  // machine waits longer rather than giving up early. The caller keeps a LogCapture alive for the
  // lines to be found.
  for (int waited = 0; waited < ms; waited += 5)
  {
    if (LogCapture::has(line))
      return true;
    IxSys::sleepMs(5);
  }
  return false;
}

// Declare it before the recorder and the project in a test: locals are destroyed in reverse order,
// so the folder then outlives the project that works in it. Inside, t must stay above folder,
// which is made from it.
struct ProjectFixture
{
  TempFolder t;
  std::string folder;
  ProjectFixture() : folder(t.folder("proj")) {}
  void writePackage(const std::string &text) { writeFile(folder + "/game.ixp", text); }
};
} // namespace

// The constructor itself delivers the first status, even for a polling project, so the host hears
// it before it could call poll().
TEST(IxdProject, FirstStatusOnTheConstructingThread)
{
  for (bool polling : {false, true})
  {
    ProjectFixture f;
    Recorder cb(polling);
    IxdProject *p = polling ? new IxdProjectPoll(nullptr, "game", f.folder, &cb) : new IxdProject(nullptr, "game", f.folder, &cb);
    // Fatal on failure, because the next line takes the first recorded thread by index.
    ASSERT_EQ(cb.lines(), std::vector<std::string>{"status 0 0"});
    EXPECT_EQ(cb.threadsOf()[0], std::this_thread::get_id());
    EXPECT_FALSE(p->poll());
    EXPECT_STREQ(p->getIxpPath(), (f.folder + "/game.ixp").c_str());
    EXPECT_EQ(p->getState(), IXV2_STATE_UNKNOWN);
    IxdNetStatus ns;
    // A marker value: a refused getNetStatus must leave the caller's structure untouched.
    ns.peers = 77;
    EXPECT_FALSE(p->getNetStatus(&ns));
    EXPECT_EQ(ns.peers, 77);
    EXPECT_FALSE(p->getNetStatus(nullptr));
    EXPECT_EQ(p->getPeers(), nullptr);
    EXPECT_EQ(p->getIxpStatus(), nullptr);
    // With no action there is nothing to pause, so pause() fails, while resume() succeeds because
    // the project is not paused.
    EXPECT_FALSE(p->pause());
    EXPECT_TRUE(p->resume());
    EXPECT_FALSE(p->isPaused());
    // A polling project is deleted through the base pointer here, which needs the base's
    // destructor to be virtual.
    delete p;
  }
}

// Requests are read from file names: "B.rq2" enables pack "B" and with it tag "pack_B". What was
// enabled before is dropped, except when all packs are enabled.
TEST(IxdProject, PackRequestsReplaceEnabledPacks)
{
  ProjectFixture f;
  LogCapture log;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  p.enablePack("old");
  p.enableTag("t0");
  std::string rq = f.t.folder("requests");
  writeFile(rq + "/a.rq2", "");
  writeFile(rq + "/B.rq2", "");
  // Only the ".rq2" files are requests; this one must not enable a pack "c".
  writeFile(rq + "/c.ver", "");
  p.findContentPackRequests(rq.c_str());
  EXPECT_EQ(p.enabledPacks, (IxStringSetNoCase{"a", "B"}));
  EXPECT_EQ(p.enabledTags, (IxStringSetNoCase{"pack_a", "pack_B"}));
  EXPECT_TRUE(log.has("Looking for content pack requests in " + rq));
  EXPECT_TRUE(log.has("Found pack request " + rq + "/B.rq2"));
  EXPECT_TRUE(log.has("Enable pack B"));

  p.findContentPackRequests("");
  EXPECT_TRUE(p.packRequestFolder.empty());
  EXPECT_TRUE(log.has("Content packs list clear"));

  // With all packs enabled the search adds to the set instead of replacing it: "x" survives here,
  // where "old" did not above.
  p.enableAllPacks();
  p.enablePack("x");
  p.findContentPackRequests(rq.c_str());
  EXPECT_EQ(p.packRequestFolder.str(), rq);
  EXPECT_EQ(p.enabledPacks, (IxStringSetNoCase{"a", "B", "x"}));
}

// enableAllPacks() leaves the sets alone until the next launch. That launch reads the package's
// tags and replaces what was enabled, so "t" is gone and "pack_hd" yields pack "hd".
TEST(IxdProject, AllPacksDropsEnabledTagsAtTheNextLauncher)
{
  ProjectFixture f;
  f.writePackage(package({entry("a.dat", 3), entry("hd/b.dat", 4)}, {{"pack_hd", {"hd/*"}}, {"pack_sd", {"sd/*"}}}));
  LogCapture log;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  p.enableTag("t");
  p.enableAllPacks();
  std::atomic<int> runs{0};
  p.launch(new TestAction(&p, "probe", &runs));
  // Checked without waiting for the action, so the sets have to be replaced by the time launch()
  // returns.
  EXPECT_EQ(p.enabledTags, (IxStringSetNoCase{"pack_hd", "pack_sd"}));
  EXPECT_EQ(p.enabledPacks, (IxStringSetNoCase{"hd", "sd"}));
  EXPECT_TRUE(log.has("Enable pack hd"));
  // The counter is declared after the project and so destroyed before it. Waiting for the action's
  // deletion keeps its thread from touching a dead counter.
  ASSERT_TRUE(waitLine("Delete complete action \"probe\""));
}

TEST(IxdProject, AllPacksWithoutPackage)
{
  ProjectFixture f;
  LogCapture log;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  p.enableAllPacks();
  p.enableTag("t");
  p.applyAllPacks();
  EXPECT_TRUE(log.has("Couldn't enable all packs due to " + f.folder + "/game.ixp file is missing"));
  // A failure to read the package must leave the enabled tags as they were; they are replaced only
  // once the new ones are known.
  EXPECT_TRUE(p.enabledTags.count("t"));
  // The file now exists but cannot be parsed, which is logged differently from a missing one.
  f.writePackage("garbage");
  p.applyAllPacks();
  EXPECT_TRUE(log.has("Couldn't enable all packs due to " + f.folder + "/game.ixp file error"));
}

TEST(IxdProject, PackSizes)
{
  ProjectFixture f;
  // Each size uses a decimal digit of its own, so a sum shows exactly which files were counted.
  f.writePackage(package({entry("a.dat", 3), entry("hd/b.dat", 40), entry("hd/c.dat", 500), entry("sd/d.dat", 6000)},
    {{"pack_hd", {"hd/*"}}, {"pack_sd", {"sd/*"}}}));
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  // The name "-" stands for the files outside every pack, here a.dat alone.
  const char *outside[] = {"-"};
  EXPECT_EQ(p.getPacksFilesSize(outside, 1), 3);
  // Pack names are matched without regard to case and a null name is skipped: 40 + 500 for hd and
  // 3 for the files outside give 543.
  const char *two[] = {"HD", nullptr, "-"};
  EXPECT_EQ(p.getPacksFilesSize(two, 3), 543);
  EXPECT_EQ(p.getPackFilesSize("sd"), 6000);
  EXPECT_EQ(p.getPackFilesSize("none"), 0);
  // A null array gives 0 whatever the count says, so the count must not be trusted before the
  // pointer is tested.
  EXPECT_EQ(p.getPacksFilesSize(nullptr, 4), 0);
}

TEST(IxdProject, SettersAndTheirLines)
{
  ProjectFixture f;
  LogCapture log;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  // A mode without a name is stored all the same; its log line simply ends after "set to ".
  p.setFileTimeCheckMode(7);
  EXPECT_EQ(p.fileTimeCheckMode, 7);
  EXPECT_TRUE(log.has("File time check mode set to "));
  p.setFileTimeCheckMode(1);
  EXPECT_TRUE(log.has("File time check mode set to ignore"));

  // A relative folder is taken from the project's folder and created; the absolute one below is
  // used as given, and null turns the cache off.
  p.setContentsCacheFolder("cache");
  EXPECT_EQ(p.contentsCacheFolder, f.folder + "/cache");
  EXPECT_TRUE(IxFs::isFolder(f.folder + "/cache"));
  EXPECT_TRUE(log.has("Using .ixp contents cache in " + f.folder + "/cache"));
  std::string abs = f.t / "elsewhere";
  p.setContentsCacheFolder(abs.c_str());
  EXPECT_EQ(p.contentsCacheFolder, abs);
  p.setContentsCacheFolder(nullptr);
  EXPECT_TRUE(p.contentsCacheFolder.empty());
  EXPECT_TRUE(log.has(".ixp contents caching turned off"));

  p.addExtraFile("rel/x.txt");
  p.addExtraFile("/abs/y.txt");
  // A null path is ignored, which is why the set below holds two paths and not three.
  p.addExtraFile(nullptr);
  EXPECT_EQ(p.extraFiles, (IxStringSetNoCase{f.folder + "/rel/x.txt", "/abs/y.txt"}));
  EXPECT_EQ(p.previousIxpPathOrDefault().str(), f.folder + "/game_old.ixp");
  p.setPreviousIxpPath("/x/prev.ixp");
  EXPECT_EQ(p.previousIxpPathOrDefault().str(), "/x/prev.ixp");
  // An empty path does not mean "no previous package": it brings back the default, the project's
  // name with "_old" in the project's folder.
  p.setPreviousIxpPath("");
  EXPECT_EQ(p.previousIxpPathOrDefault().str(), f.folder + "/game_old.ixp");

  Recorder cb2;
  IxdProject other(nullptr, "other", f.folder, &cb2);
  other.enablePack("hd");
  p.copySettingsFrom(&other);
  EXPECT_EQ(p.enabledTags, IxStringSetNoCase{"pack_hd"});
  // Neither null nor the project itself may change anything. Copying from itself is the delicate
  // case, since clearing the sets before filling them would lose them.
  p.copySettingsFrom(nullptr);
  p.copySettingsFrom(&p);
  EXPECT_EQ(p.enabledPacks, IxStringSetNoCase{"hd"});
}

// Errors and states are sent on change only. A repeated code is swallowed until a reset forgets
// it, and a repeated state is sent only when the caller forces it.
TEST(IxdProject, ErrorsAreSentOncePerChange)
{
  ProjectFixture f;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  p.setError(2);
  p.setError(2);
  EXPECT_EQ(cb.count("error 2"), 1u);
  // The reset clears the remembered error, so the same code counts as a new one and is sent again.
  p.cancelAndReset();
  p.setError(2);
  EXPECT_EQ(cb.count("error 2"), 2u);
  p.setState(4, false);
  p.setState(4, false);
  // The forced send reports the state as both new and previous, hence "status 4 4" beside the
  // first "status 4 0".
  p.setState(4, true);
  EXPECT_EQ(cb.count("status 4 0"), 1u);
  EXPECT_EQ(cb.count("status 4 4"), 1u);
  p.resetStatus();
  EXPECT_EQ(cb.lines().back(), "status 0 4");
  // The state is 0 already, so a second reset must stay silent.
  cb.clear();
  p.resetStatus();
  EXPECT_TRUE(cb.lines().empty());
}

TEST(IxdProject, RelaysOfAPlainProject)
{
  ProjectFixture f;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  cb.clear();
  p.notifyTerminated(); // already 0: still sends the state
  // A null list sends nothing, not even the sizes; the call below with a list gives two
  // notifications, the list and then the sizes.
  p.notifyFilesToDownload(nullptr, 1, 2);
  p.notifyFilesToDownload(new IxdStrings({"a"}), 1, 2);
  // The list is handed over with the call and not freed here. A list reports broken files, while
  // null reports a check that found none.
  p.notifyCheckDone(new IxdStrings({"x", "y"}));
  p.notifyCheckDone(nullptr);
  p.notifyCompareDone(nullptr);
  EXPECT_EQ(cb.lines(), (std::vector<std::string>{"terminated", "status 0 0", "to-download 1|a", "files-to-download 1 2",
                          "broken 2|x|y", "done check", "compare none"}));
}

TEST(IxdActionManager, BackToBackLaunchersRunOnlyTheLast)
{
  ProjectFixture f;
  f.writePackage(package({entry("a.dat", 3)}));
  LogCapture log;
  Recorder cb;
  // A long action keeps the thread busy, so the next one is certainly still pending.
  // It holds on after its stop until both are launched, however slowly this thread runs.
  IxEvent release;
  IxdProject p(nullptr, "game", f.folder, &cb);
  // It has to be declared after the project: locals are destroyed in reverse order, so the event
  // is set first and the project's destructor can then join a thread that is able to end.
  struct Release
  {
    IxEvent &e;
    ~Release() { e.set(); } // also on an early return, before the project waits for its thread
  } releaseOnExit{release};
  std::atomic<int> first{0}, second{0};
  auto *blocker = new TestAction(&p, "blocker", nullptr, true, -1);
  // Must come before launch(), as the blocker looks at it on its own thread as soon as it is
  // stopped.
  blocker->release = &release;
  p.launch(blocker);
  for (int i = 0; i < 4000 && !blocker->started; i++)
    IxSys::sleepMs(5);
  ASSERT_TRUE(blocker->started);
  // This launch stops the blocker, which still holds the thread, so "first" stays pending. The
  // next launch replaces it there, and only then is the blocker let go.
  p.launch(new TestAction(&p, "first", &first));
  p.launch(new TestAction(&p, "second", &second));
  release.set();
  ASSERT_TRUE(waitLine("Delete complete action \"second\"", 30000));
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
  EXPECT_TRUE(log.has("Pending action \"first\" cancelled before run"));
  EXPECT_TRUE(log.has("Action \"blocker\" stopped"));
  EXPECT_TRUE(log.has("Going to action \"second\""));
  EXPECT_TRUE(cb.waitFor("terminated"));
}

// An equal error code is normally sent once, so each launch has to forget the last one; otherwise
// the host would never hear that the second action failed too.
TEST(IxdActionManager, EachFailedInitReportsIxp)
{
  ProjectFixture f;
  LogCapture log;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb); // no package file: every init fails
  std::atomic<int> runs{0};
  p.launch(new TestAction(&p, "a", &runs));
  // Without this wait the second launch could cancel "a" while it is still pending, and its error
  // would be missing from the count.
  ASSERT_TRUE(waitLine("Delete uninited action \"a\""));
  p.launch(new TestAction(&p, "b", &runs));
  ASSERT_TRUE(waitLine("Delete uninited action \"b\""));
  EXPECT_EQ(runs.load(), 0);
  // one error per failing action (sent before the line above), though the code stays the same
  EXPECT_EQ(cb.count("error 4"), 2u);
  EXPECT_TRUE(log.has("Couldn't load file " + f.folder + "/game.ixp"));
}

// An action that notes whether a file is still there when it runs.
class SeesFile : public TestAction
{
public:
  // FILE is the path to look for and SAW takes the answer; the test owns SAW and keeps it alive
  // until the action is deleted.
  SeesFile(IxdProject *p, const std::string &file, std::atomic<int> *runs, std::atomic<bool> *saw) :
    TestAction(p, "sees", runs), file(file), saw(saw)
  {}
  void run() override
  {
    *saw = IxFs::exists(file);
    // Counting the run comes after the look. The count is what lets the held-back clearing go on,
    // so the other order could let the file vanish before it is looked for.
    TestAction::run();
  }
  std::string file;
  std::atomic<bool> *saw;
};

// Kept at namespace scope because the hook that reads it is a lambda without captures.
std::atomic<int> runsBeforeClearing{0};

TEST(IxdActionManager, ActionsWaitForTheStartUpClearingOfObsolete)
{
  ProjectFixture f;
  f.writePackage(package({entry("a.dat", 3)}));
  std::string old = f.folder + "/.obsolete/a.dat.17";
  // Written before the project exists, since the clearing starts when the project is constructed.
  writeFile(old, "old");
  LogCapture log;
  Recorder cb;
  runsBeforeClearing = 0;
  // Starts as true, so the false expected later can only have come from the action itself.
  std::atomic<bool> sawOld{true};
  // The clearing starts late: it holds back until an action has run, for a bounded while.
  IxdProject::ClearObsolete::beforeClearing = [] {
    // When actions wait as they should, the counter stays 0 for the whole loop, so the test takes
    // at least 600 times 5 ms, that is 3 s. An action that did not wait would run meanwhile and
    // see the old file.
    for (int i = 0; i < 600 && runsBeforeClearing == 0; i++)
      IxSys::sleepMs(5);
  };
  // The hook is shared by all projects of the process, so it is taken off even after a failed
  // assertion. The project lives in the inner scope and is gone by then.
  struct Unhook
  {
    ~Unhook() { IxdProject::ClearObsolete::beforeClearing = nullptr; }
  } unhook;
  {
    IxdProject p(nullptr, "game", f.folder, &cb);
    p.launch(new SeesFile(&p, old, &runsBeforeClearing, &sawOld));
    ASSERT_TRUE(waitLine("Delete complete action \"sees\"", 30000));
    // Whatever an action parks in ".obsolete" stays there: the clearing was over before it ran.
    EXPECT_FALSE(sawOld.load());
    EXPECT_TRUE(log.has("Obsolete " + old + " removed"));
    EXPECT_FALSE(IxFs::exists(old));
  }
  EXPECT_EQ(runsBeforeClearing.load(), 1);
}

TEST(IxdActionManager, IdleProjectEndsQuickly)
{
  ProjectFixture f;
  Recorder cb;
  auto *p = new IxdProject(nullptr, "game", f.folder, &cb);
  // Gives the manager's thread time to settle into its wait, so that the deletion has to end that
  // wait.
  IxSys::sleepMs(20);
  auto start = std::chrono::steady_clock::now();
  delete p;
  // One 50 ms step of the manager's wait, with room for a loaded machine (a wait for work would not end).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// Progress is not queued like other messages: only the latest value is kept, and it is cut, not
// rounded. So 10.9, 20.5 and 30.2 arrive as a single 30.0.
TEST(IxdProjectPoll, ProgressIsCoalescedAndCutToWholeNumbers)
{
  ProjectFixture f;
  Recorder cb(true);
  IxdProjectPoll p(nullptr, "game", f.folder, &cb);
  cb.clear();
  EXPECT_FALSE(p.poll());
  p.notifyProgress(10.9f);
  p.notifyProgress(20.5f);
  p.notifyProgress(30.2f);
  // False although the progress was delivered by this very call: the result does not tell whether
  // anything was sent.
  EXPECT_FALSE(p.poll());
  EXPECT_EQ(cb.lines(), std::vector<std::string>{"progress 30.0"});

  cb.clear();
  p.notifyStatus(4, 2);
  p.notifyProgress(50);
  p.notifyStatus(5, 4);
  // Replaces the 50 even though a status was queued in between, and is delivered after both
  // statuses.
  p.notifyProgress(100);
  EXPECT_TRUE(cb.lines().empty());
  EXPECT_TRUE(p.poll());
  EXPECT_TRUE(p.poll());
  EXPECT_FALSE(p.poll());
  EXPECT_EQ(cb.lines(), (std::vector<std::string>{"status 4 2", "status 5 4", "progress 100.0"}));
}

TEST(IxdProjectPoll, EveryRelayReplaysInOrder)
{
  ProjectFixture f;
  Recorder cb(true);
  IxdProjectPoll p(nullptr, "game", f.folder, &cb);
  // Leaves the state at 4, which is why the termination further down is replayed with "status 0
  // 4".
  p.setState(4, false);
  EXPECT_FALSE(p.poll());
  cb.clear();
  IxdNetStatus ns{};
  ns.peers = 3;
  p.notifyNetStatus(&ns);
  p.notifyTerminated();
  p.notifyError(5);
  p.notifyCheckDone(new IxdStrings({"f"}));
  p.notifyCheckDone(nullptr);
  p.notifyDownloadDone();
  p.notifyUninstallDone();
  p.notifyPurifyDone();
  // A null list leaves no message at all, so no line with 9 appears in the replay.
  p.notifyFilesToDownload(nullptr, 9, 9);
  p.notifyFilesToDownload(new IxdStrings({"g"}), 16384, 32768);
  p.notifyPackComplete("hd");
  p.notifyTorrentPause(true);
  p.notifyCompareDone(nullptr); // always direct
  // Everything else is still queued here, so the direct comparison result overtakes messages that
  // were sent before it.
  EXPECT_EQ(cb.lines(), std::vector<std::string>{"compare none"});
  while (p.poll())
  {}
  // Terminating gives two messages, the notice and the state going back to 0, and a file list
  // gives two as well. The rest replay one for one in the order sent.
  EXPECT_EQ(cb.lines(), (std::vector<std::string>{"compare none", "net 3", "terminated", "status 0 4", "error 5", "broken 1|f",
                          "done check", "done download", "done uninstall", "done purify", "to-download 1|g",
                          "files-to-download 16384 32768", "pack hd", "pause 1"}));
}

TEST(IxdProjectPoll, UnreplayedListsAreReleased)
{
  // Run under the address sanitizer: the lists must not leak.
  ProjectFixture f;
  Recorder cb(true);
  auto *p = new IxdProjectPoll(nullptr, "game", f.folder, &cb);
  p->notifyCheckDone(new IxdStrings({"a", "b"}));
  p->notifyFilesToDownload(new IxdStrings({"c"}), 1, 1);
  // Each list waits as one message that nobody will poll for, so the project's destructor has to
  // free both.
  EXPECT_EQ(p->queuedCount(), 2u);
  delete p;
}

TEST(IxdProjectPoll, ActionNotificationsArriveOnlyThroughPoll)
{
  ProjectFixture f;
  f.writePackage(package({entry("a.dat", 3)}));
  Recorder cb(true);
  IxdProjectPoll p(nullptr, "game", f.folder, &cb);
  cb.clear();
  LogCapture log;
  auto *a = new TestAction(&p, "stopped", nullptr, true, -1);
  p.launch(a);
  // Cancelling before the action runs would only drop it from the queue. Reading through the
  // pointer is fine up to the cancel, because the action cannot end, and so is not deleted, before
  // it is stopped.
  for (int i = 0; i < 6000 && !a->started; i++)
    IxSys::sleepMs(5);
  p.cancel();
  ASSERT_TRUE(waitLine("Delete complete action \"stopped\""));
  // The action has ended and been deleted, yet the host has heard nothing: its messages wait for
  // the polls below.
  EXPECT_TRUE(cb.lines().empty());
  while (p.poll())
  {}
  EXPECT_EQ(cb.lines(), (std::vector<std::string>{"terminated", "status 0 0"}));
  for (auto id : cb.threadsOf())
    EXPECT_EQ(id, std::this_thread::get_id());
}

// An action that sends one error; with WAIT it first waits to be stopped, then stops.
class ErrorAction : public IxdProject::Action
{
public:
  ErrorAction(IxdProject *p, const std::string &name, int32_t code, bool wait) : Action(p, name), code(code), wait(wait) {}
  void run() override
  {
    started = true;
    if (wait)
      stopEvent.wait(-1);
    // With WAIT set this is sent after the stop, when a newer action may already have been
    // launched.
    project->notifyError(code);
    if (wait)
      stop();
  }
  int32_t code;
  bool wait;
  std::atomic<bool> started{false};
};

// Polls once more inside the first error it hears, as a host whose callback starts the next action.
struct PollingInsideError : Recorder
{
  using Recorder::Recorder;
  // The inner poll comes before this error is recorded, so the message it replays is listed first.
  // The flag is set before polling to keep the nesting to one level.
  void onError(Ixvane2Error c) override
  {
    if (project && !nested)
    {
      nested = true;
      project->poll();
    }
    Recorder::onError(c);
  }
  IxdProjectPoll *project = nullptr;
  bool nested = false;
};

// Actions are numbered from 1 in the order of their launch, separately in each project, and 0
// means no action. A queued message keeps the number of its sender, whichever action is running
// when it is replayed.
TEST(IxdProjectPoll, EachMessageNamesTheActionThatSentIt)
{
  ProjectFixture f;
  f.writePackage(package({entry("a.dat", 3)}));
  LogCapture log;
  {
    Recorder cb(true);
    IxdProjectPoll p(nullptr, "game", f.folder, &cb);
    // Evaluated while a callback is being recorded, so each line carries the sender that the host
    // would be told at that moment.
    cb.suffix = [&] { return " from " + std::to_string(p.notifyingAction()); };
    cb.clear();
    EXPECT_EQ(p.lastQueuedAction(), 0u);
    auto *a = new ErrorAction(&p, "a", IXV2_ERROR_DISK, true);
    p.launch(a);
    EXPECT_EQ(p.lastQueuedAction(), 1u);
    for (int i = 0; i < 6000 && !a->started; i++)
      IxSys::sleepMs(5);
    ASSERT_TRUE(a->started);
    // B replaces A while it runs: what A sends after that still names A
    p.launch(new ErrorAction(&p, "b", IXV2_ERROR_SPACE, false));
    // The number belongs to the launch, not to the run: it is 2 at once, though the first action
    // may still be busy.
    EXPECT_EQ(p.lastQueuedAction(), 2u);
    ASSERT_TRUE(waitLine("Delete complete action \"b\""));
    // B's span ends after that line, once it is deleted: until then what is sent still counts as B's
    ASSERT_TRUE(testutil::waitUntil([&] { return p.sendingAction == 0; }, 60000));
    p.notifyError(IXV2_ERROR_NETWORK); // the host's own thread, no action running
    while (p.poll())
    {}
    EXPECT_EQ(cb.lines(),
      (std::vector<std::string>{"error 5 from 1", "terminated from 1", "status 0 0 from 1", "error 2 from 2", "error 8 from 0"}));
    EXPECT_EQ(p.notifyingAction(), 0u);
  }
  {
    // A poll inside a replayed message names the inner one's sender, then the outer's again.
    PollingInsideError cb(true);
    IxdProjectPoll p(nullptr, "game", f.folder, &cb);
    cb.project = &p;
    cb.suffix = [&] { return " from " + std::to_string(p.notifyingAction()); };
    cb.clear();
    // The sender is set by hand, which gives two messages of different senders without running any
    // action.
    p.sendingAction = 7;
    p.notifyError(IXV2_ERROR_DISK);
    p.sendingAction = 9;
    p.notifyCheckDone(nullptr);
    p.sendingAction = 0;
    while (p.poll())
    {}
    // The first poll replays the error of 7, whose callback polls again and records "done check
    // from 9". Back in the outer callback the number must be 7 again, not 9 or 0.
    EXPECT_EQ(cb.lines(), (std::vector<std::string>{"done check from 9", "error 5 from 7"}));
  }
  {
    // A plain project's callback runs on the action's thread while the action runs.
    Recorder cb;
    IxdProject p(nullptr, "game", f.folder, &cb);
    cb.suffix = [&] { return " from " + std::to_string(p.notifyingAction()); };
    cb.clear();
    p.launch(new ErrorAction(&p, "c", IXV2_ERROR_DISK, false));
    ASSERT_TRUE(cb.waitFor("error 5 from 1"));
  }
}

// Selection and archive walks through a test action that records what it is given.
class WalkAction : public IxdProject::Action
{
public:
  using Action::Action;
  // Empty because the tests call init() and processArchive() on their own thread and never launch
  // this action.
  void run() override {}
  bool onArchiveEntry(zip_file *&, const IxPath &target, const struct zip_stat &, int32_t kind) override
  {
    targets.push_back(target.str() + " " + std::to_string(kind));
    // False tells the walk to stop at this entry.
    return answer;
  }
  std::vector<std::string> targets;
  bool answer = true;
};

TEST(IxdAction, SkippedFilesAreLoggedOncePerChange)
{
  ProjectFixture f;
  f.writePackage(package({entry("a.dat", 3), entry("hd/b.dat", 4)}, {{"pack_hd", {"hd/*"}}}));
  LogCapture log;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  WalkAction a(&p, "walk");
  ASSERT_TRUE(a.init());
  EXPECT_TRUE(a.isSelected(0));
  EXPECT_FALSE(a.isSelected(1));
  // The package has two files, so index 2 is past the end and must answer false instead of reading
  // beyond the selection.
  EXPECT_FALSE(a.isSelected(2));
  EXPECT_EQ(log.count("Skipped file hd/b.dat"), 1u);
  ASSERT_TRUE(a.init());
  EXPECT_EQ(log.count("Skipped file hd/b.dat"), 1u);
  // The tag selects nothing, but any change of the enabled tags makes the skipped files be logged
  // once more.
  p.enableTag("unrelated");
  ASSERT_TRUE(a.init());
  EXPECT_EQ(log.count("Skipped file hd/b.dat"), 2u);
  p.enablePack("hd");
  ASSERT_TRUE(a.init());
  EXPECT_TRUE(a.isSelected(1));
  p.skipFilesOutsidePacks();
  ASSERT_TRUE(a.init());
  EXPECT_FALSE(a.isSelected(0));
  EXPECT_EQ(log.count("Skipped file a.dat"), 1u);
  // The selection's word layout: four flags to a word.
  EXPECT_EQ(a.selection.size(), 1u);
  // File 0 is off and file 1 is on, so with file 0 in the lowest bit the word is binary 10, that
  // is 2.
  EXPECT_EQ(a.selection[0], 2u);
}

TEST(IxdAction, ChangedFilesComparePathsAsTheVolumeDoes)
{
  ProjectFixture f;
  std::string h1(20, 'a'), h2(20, 'b');
  // Against the old package, the first file differs only in the case of its path, b.bin has
  // another hash, and new.bin is not listed there.
  f.writePackage(package({entry("Data/A.bin", 3, h1), entry("b.bin", 3, h1), entry("new.bin", 3, h1)}));
  writeFile(f.folder + "/game_old.ixp", package({entry("data/a.bin", 3, h1), entry("b.bin", 3, h2)}));
  LogCapture log;
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  p.limitToChangedFiles();
  WalkAction a(&p, "walk");
  ASSERT_TRUE(a.init());
  // Where "Data/A.bin" and "data/a.bin" are two files, the one the package names now is not there.
  EXPECT_EQ(a.isSelected(0), volumeTellsCaseApart(IxPath(f.folder)));
  EXPECT_TRUE(a.isSelected(1));
  EXPECT_TRUE(a.isSelected(2));

  // Layout-1 hashes differing only in case are different hashes.
  writeFile(f.folder + "/game_old.ixp",
    be::dict({{"ixp",
      be::dict({{"files", be::list({be::dict({{"path", be::str("new.bin")},
                                      {"hash", be::str("6161616161616161616161616161616161616161")}, {"size", be::num(3)}}),
                            be::dict({{"path", be::str("b.bin")}, {"hash", be::str("6262626262626262626262626262626262626262")},
                              {"size", be::num(3)}})})}})}}));
  writeFile(f.folder + "/game_old.ixp", readFile(f.folder + "/game_old.ixp"));
  // The old package now gives its hashes as hex text. Twenty times "61" is the same digest as
  // twenty letters 'a', so new.bin counts as unchanged, while "62" still differs for b.bin.
  ASSERT_TRUE(a.init());
  EXPECT_FALSE(a.isSelected(2));
  EXPECT_TRUE(a.isSelected(1));

  std::remove((f.folder + "/game_old.ixp").c_str());
  // Without the old package there is nothing to compare with, so init() fails instead of selecting
  // every file.
  EXPECT_FALSE(a.init());
  EXPECT_TRUE(log.has("File " + f.folder + "/game_old.ixp doesn't exist"));
}

TEST(IxdAction, ProcessArchiveWalksEntries)
{
  ProjectFixture f;
  f.writePackage(package({entry("a.dat", 3)}));
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  WalkAction a(&p, "walk");
  LogCapture log;

  ASSERT_TRUE(makeZip(f.folder + "/empty.zip", {}));
  // libzip writes no file for an empty archive; an empty central directory stands in.
  writeFile(f.folder + "/empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // The 4-byte signature and 18 zero bytes form a complete 22-byte end record that announces no
  // entries. Such an archive is a success, not an error.
  EXPECT_TRUE(a.processArchive(f.folder + "/empty.zip", 1));
  EXPECT_TRUE(log.has("0 files in empty.zip"));
  EXPECT_TRUE(log.has(f.folder + "/empty.zip done"));

  makeFolders(f.folder + "/bin");
  ASSERT_TRUE(makeZip(f.folder + "/bin/pack.zip", {{"x.txt", "x"}, {"sub/y.txt", "y"}}));
  // The host may redirect each target: an empty answer keeps the default, any other is used as the
  // path.
  cb.replace = [&](const char *target, const char *, uint32_t) {
    return std::string(target).find("y.txt") != std::string::npos ? f.folder + "/moved/y.txt" : std::string();
  };
  EXPECT_TRUE(a.processArchive(f.folder + "/bin/pack.zip", 2));
  // Default targets start at the archive's own folder, hence "bin/x.txt", and the number given to
  // processArchive() reaches each entry unchanged.
  EXPECT_EQ(a.targets, (std::vector<std::string>{f.folder + "/bin/x.txt 2", f.folder + "/moved/y.txt 2"}));
  EXPECT_TRUE(log.has(f.folder + "/bin/sub/y.txt translated to " + f.folder + "/moved/y.txt"));
  EXPECT_TRUE(log.has("Processing " + f.folder + "/bin/pack.zip..."));
  EXPECT_TRUE(log.has("2 files in pack.zip"));

  a.targets.clear();
  a.answer = false;
  cb.replace = nullptr;
  EXPECT_FALSE(a.processArchive(f.folder + "/bin/pack.zip", 2));
  // The refusal at the first entry ends the walk, so the second is never offered; the last error
  // text then names the refused target.
  EXPECT_EQ(a.targets.size(), 1u);
  EXPECT_TRUE(log.has("Stop processing " + f.folder + "/bin/pack.zip"));
  EXPECT_EQ(std::string(p.getLastErrorText()), "\n" + f.folder + "/bin/x.txt");

  EXPECT_FALSE(a.processArchive(f.folder + "/missing.zip", 1));
  EXPECT_TRUE(log.hasPrefix("Couldn't open " + f.folder + "/missing.zip, error "));
  // A stop that is already set ends the walk before the first entry, although the action would
  // accept every one.
  a.stopEvent.set();
  a.answer = true;
  a.targets.clear();
  EXPECT_FALSE(a.processArchive(f.folder + "/bin/pack.zip", 2));
  EXPECT_TRUE(a.targets.empty());
}

TEST(IxdAction, UnsafeArchiveEntriesStopTheWalk)
{
  ProjectFixture f;
  f.writePackage(package({entry("a.dat", 3)}));
  Recorder cb;
  IxdProject p(nullptr, "game", f.folder, &cb);
  TempFolder outside;
  // One name climbs out at once, one is absolute, and one enters a folder before climbing:
  // "a/../../evil" comes down to "../evil".
  for (const char *bad : {"../evil", "/abs/x", "a/../../evil"})
  {
    SCOPED_TRACE(bad);
    WalkAction a(&p, "walk");
    LogCapture log;
    ASSERT_TRUE(makeZip(f.folder + "/bad.zip", {{"fine.txt", "ok"}, {bad, "evil"}}));
    EXPECT_FALSE(a.processArchive(f.folder + "/bad.zip", 1));
    EXPECT_TRUE(log.has(std::string("Unsafe entry ") + bad + " in " + f.folder + "/bad.zip"));
    // The good entry comes first and is still handed over. Entries are checked one at a time as
    // the walk reaches them, so a refusal does not undo the earlier ones.
    EXPECT_EQ(a.targets.size(), 1u);
    EXPECT_NE(std::string(p.getLastErrorText()).find(bad), std::string::npos);
  }
  // A folder link inside the project that leads out is refused as well.
  ASSERT_EQ(symlink(outside.path.c_str(), (f.folder + "/out").c_str()), 0);
  WalkAction a(&p, "walk");
  // The name itself has no ".." and is relative, so only resolving the link on disk shows that it
  // leads out of the project.
  ASSERT_TRUE(makeZip(f.folder + "/link.zip", {{"out/x.txt", "evil"}}));
  EXPECT_FALSE(a.processArchive(f.folder + "/link.zip", 1));
  // The check comes before the entry is handed to the action, so nothing could have been written
  // through the link.
  EXPECT_TRUE(a.targets.empty());
}
