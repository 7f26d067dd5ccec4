// Archives of a package: any zip bytes are walked and unpacked into the project folder or refused;
// nothing lands outside that folder and no link is made (checked after every input).
#include "fuzzProjectCb.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdIxp.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "ixvane/downloader/package/ixdUnpack.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <zip.h>

namespace fs = std::filesystem;

namespace
{
// Unpacks every entry as a download does.
class UnpackAction : public IxdProject::Action
{
public:
  using Action::Action;
  void run() override {}
  bool onArchiveEntry(zip_file *&entry, const IxPath &target, const struct zip_stat &st, int32_t kind) override
  {
    int64_t mtime = (st.valid & ZIP_STAT_MTIME) ? int64_t(st.mtime) : 0;
    return unpackFile(entry, project->folder, target, int64_t(st.size), mtime, kind == IXD_ARCHIVE_EXE, &stopEvent);
  }
};

struct World
{
  std::string base, project, outside;
  QuietProjectCb cb;
  std::unique_ptr<IxdProject> p;
  std::unique_ptr<UnpackAction> action;

  World()
  {
    IxLog::setPrimarySink([](const char *) {});
    base = IxFs::newTempPath().str();
    project = base + "/game";
    outside = base + "/outside";
    fs::create_directories(project + "/bin");
    fs::create_directories(outside);
    p = std::make_unique<IxdProject>(nullptr, "game", project, &cb);
    action = std::make_unique<UnpackAction>(p.get(), "fuzz");
    static std::string folder = base;
    atexit([] { IxFs::removeTree(IxPath(folder), false); });
  }
};

World &world()
{
  static World *w = new World; // kept to the end: the atexit handler removes its folder
  return *w;
}

void fail(const std::string &what)
{
  fprintf(stderr, "ARCHIVE CHECK FAILED: %s\n", what.c_str());
  abort();
}

// Everything under base is the project folder's, regular files and folders only.
void checkTree(const World &w)
{
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(w.base, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
  {
    if (ec)
      fail("walk: " + ec.message());
    std::string path = it->path().string();
    if (path == w.project || path == w.outside)
      continue;
    if (path.compare(0, w.project.size() + 1, w.project + "/") != 0)
      fail("written outside the project folder: " + path);
    if (it->is_symlink())
      fail("link made: " + path);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  World &w = world();
  // A fresh project folder per input: only this input's entries are judged.
  std::error_code ec;
  fs::remove_all(w.project, ec);
  fs::create_directories(w.project + "/bin/sub");
  std::string zip = w.project + "/bin/sub/pack.zip";
  if (!IxFs::saveFile(IxPath(zip), IxBytes(data, data + size)))
    abort();
  int32_t kind = size % 2 ? IXD_ARCHIVE_EXE : IXD_ARCHIVE_BIN;
  w.action->processArchive(IxPath(zip), kind);
  checkTree(w);
  return 0;
}
