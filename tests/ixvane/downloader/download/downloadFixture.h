#pragma once
// Real downloads on 127.0.0.1: a package built from files, a web seed serving it, a seeder (a
// second engine session with DHT, local discovery and port mapping off) and a downloader root.
#include "ixvane/base/logCapture.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/ixdProject.h"
#include "ixvane/downloader/ixdRecorder.h"
#include "ixvane/downloader/ixdTestUtil.h"
#include "testUtil/tempFolder.h"
#include "tools/ixpbuild/ixpBuild.h"
#include "tools/webstub/webStub.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dltest
{
namespace fs = std::filesystem;

// Bytes that differ per file and per position.
inline std::string content(size_t size, uint32_t seed)
{
  std::string s(size, '\0');
  std::mt19937 g(seed);
  for (size_t i = 0; i < size; i++)
    s[i] = char(g() >> 24);
  return s;
}

// A package of FILES (relative path -> bytes) under the torrent name torrentName, project "game",
// and the web seed's folder holding it at <project>/<version>/<torrent name>/.
struct Package
{
  testutil::TempFolder dir{"sk_dl"};
  std::map<std::string, std::string> files;
  std::string project = "game", version = "1.0";
  std::string src, ixp, www;
  std::string torrentName = "game"; // the torrent's top folder
  int pieceSize = 16384;

  bool build(int layout = 2)
  {
    src = dir / ("src/" + torrentName);
    for (auto &[path, bytes] : files)
      if (!ixdtest::writeFile(src + "/" + path, bytes))
        return false;
    IxpBuildOptions o;
    o.folder = src;
    o.out = dir / "pkg.ixp";
    o.project = project;
    o.version = version;
    o.pieceSize = pieceSize;
    o.layout = layout;
    std::string error;
    if (!ixpbuild(o, error))
    {
      ADD_FAILURE() << error;
      return false;
    }
    ixp = o.out;
    www = dir / "www";
    fs::create_directories(www + "/" + project + "/" + version);
    fs::copy(src, www + "/" + project + "/" + version + "/" + torrentName, fs::copy_options::recursive);
    return true;
  }
  // An install folder holding the package file as NAME.ixp.
  std::string install(const std::string &folder)
  {
    std::string f = dir / folder;
    fs::create_directories(f);
    fs::copy_file(ixp, f + "/" + project + ".ixp", fs::copy_options::overwrite_existing);
    return f;
  }
  uint64_t totalSize() const
  {
    uint64_t n = 0;
    for (auto &f : files)
      n += f.second.size();
    return n;
  }
  // Every file of the package is in FOLDER with its bytes.
  ::testing::AssertionResult identical(const std::string &folder) const
  {
    for (auto &[path, bytes] : files)
    {
      std::string got;
      if (!ixdtest::readFile(folder + "/" + path, got))
        return ::testing::AssertionFailure() << path << " missing";
      if (got != bytes)
        return ::testing::AssertionFailure() << path << " differs (" << got.size() << " of " << bytes.size() << " bytes)";
    }
    return ::testing::AssertionSuccess();
  }
};

// A second engine session seeding the package from its source folder, TCP on 127.0.0.1 only.
class Seeder
{
public:
  explicit Seeder(const Package &pkg)
  {
    lt::settings_pack p;
    p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    p.set_bool(lt::settings_pack::enable_dht, false);
    p.set_bool(lt::settings_pack::enable_lsd, false);
    p.set_bool(lt::settings_pack::enable_upnp, false);
    p.set_bool(lt::settings_pack::enable_natpmp, false);
    p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    p.set_bool(lt::settings_pack::enable_incoming_utp, false);
    p.set_int(lt::settings_pack::alert_mask, int(static_cast<uint32_t>(lt::alert_category::error)));
    ses = std::make_unique<lt::session>(std::move(p));
    lt::add_torrent_params a;
    a.ti = std::make_shared<lt::torrent_info>(pkg.ixp);
    a.save_path = fs::path(pkg.src).parent_path().string();
    a.flags = lt::torrent_flags::seed_mode;
    handle = ses->add_torrent(std::move(a));
    for (int i = 0; i < 500 && !ses->listen_port(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = ses->listen_port();
  }
  std::unique_ptr<lt::session> ses;
  lt::torrent_handle handle;
  int port = 0;
};

// A downloader root for tests: its own registry, no DHT, local discovery or port mapping.
inline IxdLoader *makeLoader(const testutil::TempFolder &dir)
{
  IxdLoader::Options o;
  o.registryRoot = dir / "registry";
  o.portMapping = false;
  o.dhtBootstrap.clear();
  IxdLoader *l = IxdLoader::create(o);
  l->setDht(false);
  l->setLsd(false);
  static std::mt19937 g(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint16_t first = uint16_t(20000 + g() % 30000);
  l->setListenPorts(first, uint16_t(first + 50));
  return l;
}

// Polls PRED every 10 ms for at most MS.
template <typename F>
bool waitUntil(F pred, int ms)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
  {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The recorded lines that start with PREFIX, in order.
inline std::vector<std::string> withPrefix(const std::vector<std::string> &lines, const std::string &prefix)
{
  std::vector<std::string> out;
  for (auto &l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0)
      out.push_back(l);
  return out;
}
} // namespace dltest
