// A project's actions on a folder that another process holds: each one refused and answered with
// IXV2_ERROR_FILE_LOCKED, the holder in the last error text; the folder works again once the holder is gone.
#include "tests/ixvane/downloader/folderHolder.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "tests/ixvane/downloader/ixdRecorder.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ixdtest;

TEST(FolderRefusal, EveryRefusedActionIsAnsweredWithTheHolder)
{
  holdFolderWhenAsked();
  TempFolder t;
  std::string registry = t.folder("reg"), game = t.folder("game");
  FolderHolder held(registry, game, t / "ready");
  pid_t holder = held.pid();
  ASSERT_GT(holder, 0);

  IxdLoader::Options o;
  o.registryRoot = registry;
  o.portMapping = false;
  o.dhtBootstrap = "";
  IxdLoader *loader = IxdLoader::create(o);
  Recorder rec;
  auto *project = static_cast<IxdProject *>(loader->openProject("game", game.c_str(), &rec));
  ASSERT_NE(project, nullptr);
  const std::string text = "Folder " + game + " is in use by another process (pid " + std::to_string(holder) + ")";
  // The same refusal twice in a row still answers twice: nobody reset the error in between.
  for (int round = 1; round <= 2; round++)
  {
    project->uninstall();
    ASSERT_TRUE(rec.waitFor("error 7"));
    for (int i = 0; i < 3000 && (rec.count("error 7") < size_t(round) || !project->isIdle()); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rec.count("error 7"), size_t(round));
    EXPECT_EQ(project->getLastErrorText(), text);
  }
  EXPECT_EQ(rec.count("done uninstall"), 0u);

  held.stop();
  rec.clear();
  project->cancelAndReset();
  project->checkFast();
  // No package in the folder: the check now runs and fails on that, not on the lock.
  EXPECT_TRUE(rec.waitFor("error 4"));
  EXPECT_EQ(rec.count("error 7"), 0u);
  loader->release();
}
