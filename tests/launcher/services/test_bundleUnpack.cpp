// Placing unpacked archive entries in the game bundle: folders by type, one emptying per action, refusals.
#include "launcher/services/bundleUnpack.h"

#include "tests/engine2/engineLogLines.h"
#include "ixvane/base/ixFs.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

using engine_test::LogCapture;

TEST(BundleUnpack, FolderByType)
{
  testutil::TempFolder t("sk_bundle");
  std::string bundle = t / "Game.app";
  BundleCleaning c;
  struct Case
  {
    uint32_t type;
    const char *folder;
  } cases[] = {{0, "Contents/Resources"}, {1, "Contents/Frameworks"}, {2, "Contents/MacOS"}, {3, "Contents/_CodeSignature"},
    {4, "Contents"}, {5, "Contents/Resources"}, {9, "Contents/Resources"}};
  for (const Case &k : cases)
  {
    EXPECT_EQ(placeBundleEntry(bundle, "sub/e.txt", k.type, c), bundle + "/" + k.folder + "/sub/e.txt") << k.type;
    EXPECT_TRUE(IxFs::isFolder(IxPath(bundle + "/" + k.folder))) << k.type;
  }
}

TEST(BundleUnpack, EachFolderEmptiedOncePerActionKeepingWhatItPlaced)
{
  testutil::TempFolder t("sk_bundle");
  std::string bundle = t / "Game.app";
  std::string oldLib = t.file("Game.app/Contents/Frameworks/old.dylib", "x");
  std::string oldExe = t.file("Game.app/Contents/MacOS/old", "x");
  std::string oldRes = t.file("Game.app/Contents/Resources/old.txt", "x");
  std::string sign = t.file("Game.app/Contents/_CodeSignature/CodeResources", "x");
  std::string oldSign = t.file("Game.app/Contents/_CodeSignature/old", "x");
  BundleCleaning c;
  c.start();
  LogCapture log(true);
  std::string first = placeBundleEntry(bundle, "a.dylib", 1, c);
  EXPECT_FALSE(IxFs::exists(IxPath(oldLib)));
  EXPECT_TRUE(log.has("Removed obsolete file " + oldLib));
  t.file("Game.app/Contents/Frameworks/a.dylib", "new"); // the downloader writes the entry
  std::string second = placeBundleEntry(bundle, "b.dylib", 1, c);
  t.file("Game.app/Contents/Frameworks/b.dylib", "new");
  EXPECT_TRUE(IxFs::exists(IxPath(first)));

  placeBundleEntry(bundle, "CodeResources", 3, c); // type 3 never empties
  EXPECT_TRUE(IxFs::exists(IxPath(sign)));

  // The Contents pass empties everything below Contents except the entries of this action.
  std::string info = placeBundleEntry(bundle, "Info.plist", 4, c);
  t.file("Game.app/Contents/Info.plist", "new");
  EXPECT_TRUE(IxFs::exists(IxPath(first)));
  EXPECT_TRUE(IxFs::exists(IxPath(second)));
  EXPECT_FALSE(IxFs::exists(IxPath(oldExe)));
  EXPECT_FALSE(IxFs::exists(IxPath(oldRes)));
  EXPECT_FALSE(IxFs::exists(IxPath(oldSign)));
  EXPECT_TRUE(IxFs::exists(IxPath(sign))); // placed by this action (type 3)
  // A type-2 entry after the Contents pass still gets its own (now empty) MacOS pass.
  std::string exe = placeBundleEntry(bundle, "game", 2, c);
  t.file("Game.app/Contents/MacOS/game", "new");
  placeBundleEntry(bundle, "More.plist", 4, c);
  EXPECT_TRUE(IxFs::exists(IxPath(info)));
  EXPECT_TRUE(IxFs::exists(IxPath(exe)));

  // After the action ended nothing is emptied.
  c.finish();
  std::string stray = t.file("Game.app/Contents/Frameworks/stray", "x");
  placeBundleEntry(bundle, "c.dylib", 1, c);
  placeBundleEntry(bundle, "x.plist", 4, c);
  EXPECT_TRUE(IxFs::exists(IxPath(stray)));
}

TEST(BundleUnpack, UnsafeEntriesAreRefused)
{
  testutil::TempFolder t("sk_bundle");
  std::string bundle = t / "Game.app";
  BundleCleaning c;
  LogCapture log(true);
  for (const char *bad : {"../x", "a/../../x", "/abs", "a\\b", "C:x", ""})
  {
    EXPECT_EQ(placeBundleEntry(bundle, bad, 0, c), "") << bad;
    EXPECT_TRUE(log.has(std::string("Unsafe bundle entry ") + bad + " refused")) << bad;
  }
  // A linked folder leading out of the bundle.
  t.folder("outside");
  t.folder("Game.app/Contents/Resources");
  ASSERT_EQ(symlink((t / "outside").c_str(), (bundle + "/Contents/Resources/link").c_str()), 0);
  EXPECT_EQ(placeBundleEntry(bundle, "link/x", 0, c), "");
  EXPECT_EQ(placeBundleEntry(bundle, "ok/x", 0, c), bundle + "/Contents/Resources/ok/x");
}
