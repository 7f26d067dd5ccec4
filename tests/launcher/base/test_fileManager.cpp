// The launcher's file map: mounts of zip packages and folders, look-ups without case, marker expansion.
#include "launcher/base/fileManager.h"
#include "tests/testUtil/readFile.h"
#include "tools/zipsign/zipSigner.h"
#include "tests/launcher/fixture/zipTestUtil.h"
#include "tests/engine2/engineLogLines.h"
#include "engine2/startup/localization.h"
#include "ixvane/base/ixFs.h"
#include "tests/testUtil/peakSampler.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include "engine2/base/platformInfo.h"
#include "engine2/coreUtil/delayedAction.h"
#include "launcher/base/launcherContext.h"
#include <atomic>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <memory>

using engine_test::LogCapture;

namespace
{
std::string contentOf(MemGeneralLoadCB *r) { return r ? std::string((const char *)r->getData(), r->dataSize()) : "<none>"; }

std::string expand(const std::string &text, bool quote_guard)
{
  MemGeneralLoadCB src(text.data(), int(text.size()));
  std::unique_ptr<InPlaceMemLoadCB> out(FileManager(false, false).readText(&src, quote_guard));
  return std::string((const char *)out->getData(), out->dataSize());
}
} // namespace

TEST(FileManager, ZipNamesPrefixesAndReplacement)
{
  testutil::TempFolder dir("sk_fm");
  std::string a = dir / "a.zip", b = dir / "b.zip";
  ASSERT_TRUE(ziptest::writeZip(a,
    {{"skin/main.html", "<p/>"}, {"Script.nut", "one"}, {"dir/", ""}, {"a/b.txt", "ab"}, {".//lead.txt", "L"}}));
  ASSERT_TRUE(ziptest::writeZip(b, {{"script.NUT", "two"}}));
  FileManager fm(false, false);
  LogCapture log(true);
  EXPECT_TRUE(fm.mountZipFile("", IxPath(a)));
  EXPECT_TRUE(log.has("Mounting " + a + "..."));
  EXPECT_TRUE(log.has("Mounted skin/main.html"));
  EXPECT_TRUE(fm.mountZipFile("", IxPath(b)));
  EXPECT_TRUE(fm.mountZipFile("plug", IxPath(a)));
  struct Case
  {
    const char *name;
    const char *content;
  } cases[] = {
    {"SKIN\\MAIN.HTML", "<p/>"},
    {"./skin/main.html", "<p/>"},
    {"script.nut", "two"},
    {"dir", ""},
    {"dir/", ""},
    {"a/b.txt", "ab"},
    {"plug/a/b.txt", "ab"},
    {"plug\\SKIN\\main.html", "<p/>"},
    {"lead.txt", "L"}, // an entry's own leading "./" is dropped at the root and under a prefix alike
    {"plug/lead.txt", "L"},
    {"missing", "<none>"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(contentOf(fm.getFile(c.name)), c.content) << c.name;
  EXPECT_EQ(fm.getFile(""), nullptr);
  EXPECT_EQ(fm.getFile(nullptr), nullptr);
  ASSERT_NE(fm.files.find("script.nut"), fm.files.end());
  EXPECT_EQ(fm.files.find("script.nut")->first, "Script.nut"); // the first spelling stays

  // Readers come back rewound.
  MemGeneralLoadCB *r = fm.getFile("a/b.txt");
  char c;
  r->read(&c, 1);
  EXPECT_EQ(fm.getFile("a/b.txt")->tell(), 0);

  EXPECT_FALSE(fm.mountZipFile(nullptr, IxPath(a)));
  fm.unmountAll();
  EXPECT_TRUE(fm.files.empty());
}

// An archive names each entry's size itself: one that claims 2 GB for a kilobyte of data must not make
// the mount set 2 GB aside before the read finds the data short.
TEST(FileManager, EntryClaimingAHugeSizeReservesOnlyWhatArrives)
{
  testutil::TempFolder dir("sk_fm");
  std::string path = dir / "liar.zip";
  ASSERT_TRUE(ziptest::writeZip(path, {{"big.txt", std::string(1000, 'x')}, {"small.txt", "s"}}));
  std::string bytes = testutil::readFile(path);
  // The uncompressed size of the first entry, in its local header and in the central directory.
  const uint32_t claimed = 0x7ff00000;
  size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  memcpy(&bytes[22], &claimed, 4);
  memcpy(&bytes[central + 24], &claimed, 4);
  std::vector<uint8_t> data(bytes.begin(), bytes.end());

  FileManager fm(false, false);
  LogCapture log(true);
  testutil::PeakSampler peak;
  bool mounted = fm.mountZipData("", data);
  uint64_t used = peak.finish();
  EXPECT_LT(used, uint64_t(64) << 20) << "peak " << used << " bytes over the start";
  EXPECT_TRUE(mounted);
  EXPECT_TRUE(log.has("Couldn't read big.txt from .zip"));
  EXPECT_EQ(fm.getFile("big.txt"), nullptr);
  EXPECT_EQ(contentOf(fm.getFile("small.txt")), "s"); // the rest of the archive still mounts
}

TEST(FileManager, SignaturesAndRefusals)
{
  testutil::TempFolder dir("sk_fm");
  std::string plain = dir / "plain.zip";
  ASSERT_TRUE(ziptest::writeZip(plain, {{"x.txt", "x"}}));
  FileManager fm(true, false);
  LogCapture log(true);
  EXPECT_FALSE(fm.mountZipFile("", IxPath(plain)));
  EXPECT_TRUE(log.has("Couldn't verify " + plain + ": sign too short"));
  EXPECT_TRUE(fm.files.empty());
  std::string bytes = testutil::readFile(plain);
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  EXPECT_FALSE(fm.mountZipData("", data));
  EXPECT_TRUE(fm.files.empty());

  // A relative package path is looked for beside the executable, not in the working folder.
  EXPECT_FALSE(fm.mountZipFile("", IxPath("no_such_package.zip")));
  EXPECT_TRUE(
    log.has("File " + IxPath::join(IxPath::folder(IxFs::modulePath().str()), "no_such_package.zip").str() + " doesn't exist"));

  engine_test::g_lines.clear();
  EXPECT_FALSE(fm.mountZipData("", {}));
  EXPECT_TRUE(engine_test::g_lines.empty());
  std::vector<uint8_t> junk(100, 'x');
  EXPECT_FALSE(fm.mountZipData("", junk));
  EXPECT_TRUE(log.has("Couldn't open in-memory 100 bytes size .zip file, error "));

  if (*SK_LAUNCHER_TEST_PRIVKEY)
  {
    ASSERT_GT(signZipFile(plain.c_str(), SK_LAUNCHER_TEST_PRIVKEY), 0u);
    EXPECT_TRUE(fm.mountZipFile("", IxPath(plain)));
    bytes = testutil::readFile(plain);
    data.assign(bytes.begin(), bytes.end());
    EXPECT_TRUE(fm.mountZipData("p", data));
    EXPECT_EQ(contentOf(fm.getFile("X.TXT")), "x");
    EXPECT_EQ(contentOf(fm.getFile("p/x.txt")), "x");
  }
}

TEST(FileManager, Folders)
{
  testutil::TempFolder dir("sk_fm");
  dir.file("data/sub/f.txt", "ff");
  std::string missing = dir / "missing";
  LogCapture log(true);
  FileManager off(false, false);
  engine_test::g_lines.clear();
  // Folder mounts off: an existing folder is refused with that reason; a missing one is named missing
  // first, with that one line only.
  EXPECT_FALSE(off.mountFolder("", IxPath(dir / "data")));
  EXPECT_TRUE(log.has("Couldn't mount folder " + (dir / "data") + ": folder mounts are off"));
  EXPECT_FALSE(off.mountFolder("", IxPath(missing)));
  EXPECT_TRUE(log.has("Couldn't mount folder " + missing + ", it doesn't exist"));
  EXPECT_FALSE(log.has("Couldn't mount folder " + missing + ": folder mounts are off"));
  EXPECT_TRUE(off.files.empty());
  FileManager onMissing(false, true);
  EXPECT_FALSE(onMissing.mountFolder("", IxPath(missing)));
  EXPECT_TRUE(log.has("Couldn't mount folder " + missing + ", it doesn't exist"));

  FileManager on(false, true);
  EXPECT_TRUE(on.mountFolder("pre", IxPath(dir / "data")));
  EXPECT_EQ(contentOf(on.getFile("PRE/Sub/F.txt")), "ff");

  launcher().process.fileManager = &on;
  EXPECT_FALSE(mountDir("pre", (dir / "data").c_str()));
  EXPECT_TRUE(log.has("Mounting folder " + dir / "data" + " prohibited"));
  launcher().process.fileManager = nullptr;
}

TEST(FileManager, GetResourceStopsAtZero)
{
  testutil::TempFolder dir("sk_fm");
  std::string z = dir / "r.zip";
  ASSERT_TRUE(ziptest::writeZip(z, {{"r.bin", std::string("ab\0cd", 5)}, {"empty", ""}}));
  FileManager fm(false, false);
  LogCapture log(true);
  ASSERT_TRUE(fm.mountZipFile("", IxPath(z)));
  launcher().process.fileManager = &fm;
  EXPECT_STREQ(getResource("R.BIN"), "ab");
  EXPECT_STREQ(getResource("empty"), "");
  EXPECT_STREQ(getResource("none"), "");
  launcher().process.fileManager = nullptr;
  EXPECT_STREQ(getResource("r.bin"), "");
}

TEST(FileManager, LocMarkers)
{
  std::string csv = "key;English\nk;K\nq;say \"hi\"\n";
  ASSERT_TRUE(load_localization_from_mem(csv.data(), (int)csv.size(), "English"));
  LogCapture log(true);
  // a miss is reported once in the process's life: a repeated run needs a key of its own
  static int run = 0;
  const std::string missing = "btn_ok" + std::to_string(run++);
  struct Case
  {
    std::string text;
    bool quoteGuard;
    std::string expected;
  } cases[] = {
    {"x@loc:k@y@loc:k@z", false, "xKyKz"},
    {"a@loc:@b", false, "ab"},
    {"Press @loc:" + missing + "@ now", false, "Press " + missing + " now"},
    {"x@loc:q@y", true, "xqy"},
    {"x@loc:q@y", false, "xsay \"hi\"y"},
    {"no markers", false, "no markers"},
    {"a@loc:k", false, "a@loc:k"},
    {"@loc:k@@loc:k", false, "K@loc:k"},
    {std::string("@loc:k@\0@loc:k@", 15), false, std::string("K\0@loc:k@", 9)},
    {"", false, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(expand(c.text, c.quoteGuard), c.expected) << c.text;
  EXPECT_TRUE(log.has("[LANG] error: no key '" + missing + "' in localization table"));
  // A text whose first byte is zero is empty.
  EXPECT_EQ(expand(std::string("\0@loc:k@", 8), false), "");
  shutdown_localization();
}

TEST(FileManager, MountFromWorkerRunsOnTheMainThread)
{
  remember_main_thread();
  testutil::TempFolder dir("sk_fm");
  std::string zipPath = dir / "w.zip";
  ASSERT_TRUE(ziptest::writeZip(zipPath, {{"w.txt", "w"}}));
  std::string bytes = testutil::readFile(zipPath);
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  FileManager fm(false, false);

  // The worker waits while the main thread pumps the delayed actions.
  std::atomic<int> result{-1};
  std::thread worker([&] { result = fm.mountZipDataFromWorker("", data) ? 1 : 0; });
  for (int i = 0; i < 15000 && result < 0; i++)
  {
    perform_delayed_actions();
    usleep(2000);
  }
  worker.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(contentOf(fm.getFile("W.TXT")), "w");

  // At shutdown a waiting worker gives up; the mount still happens later on the main thread.
  FileManager late(false, false);
  launcher().script.shutdownEvent.set();
  std::thread gaveUp([&] { result = late.mountZipDataFromWorker("", data) ? 1 : 0; });
  gaveUp.join();
  launcher().script.shutdownEvent.reset();
  EXPECT_EQ(result, 0);
  while (delayed_actions_pending() > 0)
    perform_delayed_actions();
  EXPECT_EQ(contentOf(late.getFile("w.txt")), "w");
}
