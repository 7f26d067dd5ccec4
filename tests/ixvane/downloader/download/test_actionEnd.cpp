// An action's last word finds its folder free: the host's own file writes that the word starts (the page
// removing the launcher's files once an uninstall is done) are let in while the action winds down.
#include "tests/ixvane/downloader/download/generations.h"

#include "ixvane/downloader/ixdFolderLock.h"

#include <functional>

using namespace dltest;

TEST(ActionEnd, TheLastWordOfAnActionLetsTheHostWriteTheFolder)
{
  const char *junk[] = {"*.tmp"};
  struct Case
  {
    const char *what;
    std::function<void(IxdProject &)> start;
    std::function<void(const std::string &)> spoil; // what is done to the installed folder first
    const char *word;
  } cases[] = {
    {"uninstall", [](IxdProject &p) { p.uninstall(); }, nullptr, "done uninstall"},
    {"uninstall of a file it cannot remove", [](IxdProject &p) { p.uninstall(); },
      [](const std::string &f) {
        fs::remove(f + "/a.txt");
        fs::create_directories(f + "/a.txt/inside");
      },
      "broken 1|a.txt"},
    {"purify", [&](IxdProject &p) { p.purify(junk, 1, nullptr, 0); },
      [](const std::string &f) { ixdtest::writeFile(f + "/left.tmp", "x"); }, "done purify"},
    {"fast check", [](IxdProject &p) { p.checkFast(); }, nullptr, "done check"},
    {"fast check of a missing file", [](IxdProject &p) { p.checkFast(); }, [](const std::string &f) { fs::remove(f + "/a.txt"); },
      "broken 1|a.txt"},
    {"uninstall without a package file", [](IxdProject &p) { p.uninstall(); },
      [](const std::string &f) { fs::remove(f + "/game.ixp"); }, "error 4"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Generations g;
    ixdtest::GenFiles files = {{"a.txt", "alpha"}, {"data/b.bin", content(40000, 7)}};
    std::string f = g.install("game", g.build("1", files), files);
    if (c.spoil)
      c.spoil(f);
    Host host(g.dir);
    const std::string registry = host.loader->storage().registryFolder().str();
    // Each word is told on the action's thread while it still runs: try the host's write right then.
    host.rec.suffix = [registry, f] {
      IxdFolderLock write;
      std::string err;
      return write.acquire(IxPath(registry), f, err, IxdFolderLock::FILE_WRITE) ? " admitted" : " refused: " + err;
    };
    ASSERT_TRUE(host.open(f));
    c.start(*host.project);
    EXPECT_TRUE(host.rec.waitFor(std::string(c.word) + " admitted")) << testing::PrintToString(host.rec.lines());
    // Once it has ended, no action holds the folder.
    ASSERT_TRUE(waitUntil([&] { return host.project->isIdle(); }, 30000));
    IxdFolderLock action;
    std::string err;
    EXPECT_TRUE(action.acquire(IxPath(registry), f, err)) << err;
  }
}
