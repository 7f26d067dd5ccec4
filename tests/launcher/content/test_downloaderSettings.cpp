// Downloader settings natives: every value reaches its setter unchanged.
#include "tests/launcher/fakeDownloader/fakeDownloader.h"
#include "launcher/content/downloaderSettings.h"
#include "launcher/base/launcherContext.h"

#include <gtest/gtest.h>

namespace
{
// Calls the settings functions and compares what a fake downloader recorded with the expected
// texts, in order. Each test points the launcher's global downloader at a local fake and clears
// the pointer before that fake goes out of scope. The seed calls take script values, which this
// helper gets by compiling and running the expression as a return statement, so it needs a VM that
// has been started.
LorrowObject scriptValue(const char *expr)
{
  LorrowObject closure, result;
  std::string text = std::string("return ") + expr;
  EXPECT_TRUE(LorrowVM::CompileBuffer(text.c_str(), closure, "test"));
  EXPECT_TRUE(LorrowVM::RunScript(closure, result));
  return result;
}
} // namespace

TEST(DownloaderSettings, EachSetterReachesTheDownloader)
{
  fakedl::FakeDownloader d;
  launcher().process.downloader = &d;
  setForeignCdnTimeout(120);
  setDownloadLimit(1048576);
  // The downloader gets the limit as an unsigned 32-bit value, so -1 is recorded as 4294967295.
  setUploadLimit(-1);
  setDHT(false);
  setPeerExchange(true);
  setUTP(false);
  setIncomingEncryption(true);
  setOutcomingEncryption(true);
  setEncryptionLevel(2);
  setPreferRc4(true);
  EXPECT_EQ(d.calls(), (std::vector<std::string>{"setForeignCdnTimeout 120", "setDownloadLimit 1048576",
                         "setUploadLimit 4294967295", "setDht 0", "setPeerExchange 1", "setUtp 0", "setIncomingEncryption 1",
                         "setOutgoingEncryption 1", "setEncryptionLevel 2", "setPreferRc4 1"}));
  launcher().process.downloader = nullptr;
}

TEST(DownloaderSettings, ForcedPeersAndSeeds)
{
  fakedl::FakeDownloader d;
  launcher().process.downloader = &d;
  EXPECT_FALSE(forceAddPeer("peer.example", 0));
  EXPECT_FALSE(forceAddPeer("", 6881));
  EXPECT_FALSE(forceAddPeer(nullptr, 6881));
  // Port 0, an empty host and a null host are each refused before the downloader is called.
  EXPECT_TRUE(d.calls().empty());
  EXPECT_TRUE(forceAddPeer("no-such-host.invalid", 6881)); // resolving is the downloader's
  EXPECT_EQ(d.calls(), std::vector<std::string>{"forceAddPeer no-such-host.invalid 6881"});

  LorrowVM::Init(0);
  {
    d.clearCalls();
    forceHttpSeed(scriptValue("\"http://one/\""));
    forceHttpSeed(scriptValue("[\"http://a/\", 5, \"http://b/\"]"));
    forceHttpSeed(scriptValue("{x = \"http://t/\"}"));
    forceHttpSeed(scriptValue("null"));
    // An array is passed on element by element, and the number 5 in it still makes a call, with a
    // null address. The table and the plain null make no call.
    EXPECT_EQ(d.calls(), (std::vector<std::string>{"forceHttpSeed http://one/", "forceHttpSeed http://a/", "forceHttpSeed (null)",
                           "forceHttpSeed http://b/"}));
  }
  LorrowVM::Shutdown();
  launcher().process.downloader = nullptr;
}
