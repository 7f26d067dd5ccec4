// Resume files: any bytes are taken or refused cleanly, and what is taken reaches the engine's
// reader; a taken entry written back and read again gives the same bytes.
// With SK_RESUME_SEED=PATH set, writes a well-formed resume entry for the fixture there and exits.
#include "fuzzProjectCb.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/transfer/ixdDownload.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/transfer/ixdLtDownloadSeam.h"
#include "ixvane/downloader/actions/ixdResume.h"
#include "ixvane/downloader/package/ixdStorage.h"
#include "tools/ixpbuild/ixpBuild.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <utime.h>

namespace fs = std::filesystem;

namespace
{
constexpr time_t FILE_TIME = 1000000000;

void fail(const char *what)
{
  fprintf(stderr, "RESUME CHECK FAILED: %s\n", what);
  abort();
}

void writeFixed(const std::string &path, size_t size, char fill)
{
  fs::create_directories(fs::path(path).parent_path());
  if (!IxFs::saveFile(IxPath(path), IxBytes(size, uint8_t(fill))))
    fail("fixture file");
  utimbuf u{FILE_TIME, FILE_TIME};
  utime(path.c_str(), &u);
}

// A project of two installed files with fixed sizes and times, and a download over its package.
struct World
{
  std::string base, folder;
  QuietProjectCb cb;
  std::unique_ptr<IxdStorage> storage;
  std::unique_ptr<IxdProject> p;
  std::unique_ptr<IxdProject::Download> d;

  World()
  {
    IxLog::setPrimarySink([](const char *) {});
    base = IxFs::newTempPath().str();
    folder = base + "/game";
    writeFixed(base + "/src/game/a.bin", 3000, 'a');
    writeFixed(base + "/src/game/sub/b.bin", 20000, 'b');
    IxpBuildOptions o;
    o.folder = base + "/src/game";
    o.out = folder + "/game.ixp";
    o.project = "game";
    o.version = "1";
    o.pieceSize = 16384;
    fs::create_directories(folder);
    std::string error;
    if (!ixpbuild(o, error))
      fail(error.c_str());
    fs::copy(base + "/src/game", folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const char *f : {"/a.bin", "/sub/b.bin"})
    {
      utimbuf u{FILE_TIME, FILE_TIME};
      utime((folder + f).c_str(), &u);
    }
    storage = std::make_unique<IxdStorage>(base + "/registry");
    p = std::make_unique<IxdProject>(nullptr, "game", folder, &cb);
    d = std::make_unique<IxdProject::Download>(p.get(), *storage);
    if (!d->init())
      fail("download init");
    static std::string root = base;
    atexit([] { IxFs::removeTree(IxPath(root), false); });
  }
  IxPath resume() const { return resumePath(p->ixpPath); }
};

World &world()
{
  static World *w = new World; // kept to the end: the atexit handler removes its folder
  return *w;
}

bool take(World &w, const std::string &bytes, std::vector<char> &out)
{
  if (!IxFs::saveFile(w.resume(), IxBytes(bytes.begin(), bytes.end())))
    abort();
  return w.d->takeResumeInfo(out);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  const char *seed = getenv("SK_RESUME_SEED");
  if (!seed)
    return 0;
  World &w = world();
  lt::torrent_info info(w.p->ixpPath.str());
  info.remap_files(ixdLtLayout(*w.d));
  lt::entry e;
  if (!buildResumeEntry(e, w.p->folder, info, ixdLtLayout(*w.d), w.d->selection, w.d->selectionCount, {}, nullptr))
    fail("seed build");
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), e);
  std::vector<char> out;
  if (!take(w, bytes, out))
    fail("seed not taken");
  if (!IxFs::saveFile(IxPath(seed), IxBytes(bytes.begin(), bytes.end())))
    fail("seed write");
  exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  World &w = world();
  std::vector<char> first;
  if (!take(w, std::string(reinterpret_cast<const char *>(data), size), first))
    return 0;
  // What was taken is a dictionary the engine reads (as the set-up hands it over).
  lt::error_code ec;
  lt::bdecode_node n = lt::bdecode(first, ec);
  if (ec || n.type() != lt::bdecode_node::dict_t)
    fail("taken bytes are not a dictionary");
  lt::add_torrent_params params = lt::read_resume_data(first, ec);
  (void)params;
  std::vector<char> second;
  if (!take(w, std::string(first.begin(), first.end()), second))
    fail("taken entry refused when read again");
  if (first != second)
    fail("taken entry changed when read again");
  return 0;
}
