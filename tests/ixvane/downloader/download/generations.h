#pragma once
// Package generations for real downloads: files with fixed times and tags, built with ixpbuild,
// and a web seed folder that serves every generation at <project>/<version>/<torrent name>/.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include "ixvane/downloader/ixdFiles.h"
#include "tests/ixvane/downloader/ixdGenerations.h"

namespace dltest
{
struct Generations
{
  testutil::TempFolder dir{"sk_gen"};
  std::string www = dir.folder("www");

  // Builds version from files into dir/<version>.ixp; answers the package path.
  std::string build(const std::string &version, const ixdtest::GenFiles &files, const ixdtest::GenTags &tags = {})
  {
    std::string src = dir.folder("src-" + version + "/game");
    ixdtest::writeTree(src, files);
    IxpBuildOptions o;
    o.folder = src;
    o.out = dir / (version + ".ixp");
    o.project = "game";
    o.version = version;
    o.pieceSize = 16384;
    o.tags = tags;
    std::string error;
    EXPECT_TRUE(ixpbuild(o, error)) << error;
    fs::create_directories(www + "/game/" + version);
    fs::copy(src, www + "/game/" + version + "/game", fs::copy_options::recursive);
    return o.out;
  }

  // An installation of files under dir/<name> with package ixp in place.
  std::string install(const std::string &name, const std::string &ixp, const ixdtest::GenFiles &files)
  {
    std::string f = dir.folder(name);
    ixdtest::writeTree(f, files);
    fs::copy_file(ixp, f + "/game.ixp", fs::copy_options::overwrite_existing);
    return f;
  }
};

// Every file of files is in folder with its bytes and time.
inline ::testing::AssertionResult sameFiles(const std::string &folder, const ixdtest::GenFiles &files)
{
  for (const ixdtest::GenFile &f : files)
  {
    std::string got;
    if (!ixdtest::readFile(folder + "/" + f.path, got))
      return ::testing::AssertionFailure() << f.path << " missing";
    if (got != f.data)
      return ::testing::AssertionFailure() << f.path << " differs";
    if (ixdtest::timeOf(folder + "/" + f.path) != f.mtime)
      return ::testing::AssertionFailure() << f.path << " time " << ixdtest::timeOf(folder + "/" + f.path);
  }
  return ::testing::AssertionSuccess();
}

// A project of a downloader root for tests, shut down the host's way.
struct Host
{
  explicit Host(const testutil::TempFolder &dir) : loader(makeLoader(dir)) {}
  ~Host() { close(); }
  IxdProject *open(const std::string &folder)
  {
    project = static_cast<IxdProject *>(loader->openProject("game", folder.c_str(), &rec));
    return project;
  }
  void close() { shutDown(loader, project, 60000); }
  IxdLoader *loader;
  IxdProject *project = nullptr;
  ixdtest::Recorder rec;
};
} // namespace dltest
