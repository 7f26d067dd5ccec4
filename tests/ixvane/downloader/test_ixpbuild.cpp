// The package builder: torrent layout, digests and times, the "ixp" description, refusals.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/ixdIxp.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tools/ixpbuild/ixpBuild.h"
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <libtorrent/torrent_info.hpp>
#include <sys/wait.h>

using namespace ixdtest;

namespace
{
// These tests build packages from a small source tree and read them back with libtorrent, the raw
// bencode reader and the package reader, so that each checks the builder from its own side.
// Fixture writes the tree and keeps the expected bytes by relative path in content, which the
// tests compare hashes, sizes and file counts with. It gives every file a different time, one
// second apart, so a mixed up time shows. options() fills in a build for the library call, while
// run() starts the command line tool for its exit codes.
struct Fixture
{
  TempFolder t;
  std::string src;
  std::map<std::string, std::string> content;
  Fixture()
  {
    src = t / "src";
    content["piece.bin"] = std::string(16384, 'p');
    content["one"] = "1";
    content["deep/er/nested.txt"] = "nested file";
    for (auto &[rel, data] : content)
      writeFile(src + "/" + rel, data);
    // The archive is written by a helper, so its bytes are read back afterwards to become part of
    // the expected content.
    EXPECT_TRUE(makeZip(src + "/pack.zip", {{"inner.txt", "zipped", 0}}));
    content["pack.zip"] = readFile(src + "/pack.zip");
    int64_t when = 1500000000;
    for (auto &[rel, data] : content)
      IxFs::setFileTime(src + "/" + rel, when++);
  }
};

// Throws the output away and returns the exit code, or -1 when the tool did not exit by itself, a
// value no expected code equals.
int run(const std::string &args)
{
  int st = system((std::string(SK_BIN_DIR) + "/ixpbuild " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

IxpBuildOptions options(const Fixture &f, const std::string &out)
{
  IxpBuildOptions o;
  o.folder = f.src;
  o.out = out;
  o.project = "game";
  o.version = "2.5";
  o.pieceSize = 16384;
  // "exe:linux" means tag "exe" under the platform key "linux", while "bin" without a key applies
  // everywhere. No file in the tree ends in .so.
  o.tags = {{"*.zip", {"bin"}}, {"*.so", {"exe:linux"}}};
  o.webSeeds = {"http://127.0.0.1:9/seed"};
  return o;
}
} // namespace

TEST(Ixpbuild, LayoutTwoPackage)
{
  Fixture f;
  std::string out = f.t / "game.ixp";
  std::string error;
  ASSERT_TRUE(ixpbuild(options(f, out), error)) << error;

  lt::error_code ec;
  std::string bytes = readFile(out);
  // Reading the package with libtorrent shows that it is a valid torrent, apart from what ixd's
  // own reader makes of it.
  lt::torrent_info ti(bytes.data(), int(bytes.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  const lt::file_storage &fs = ti.files();
  EXPECT_EQ(ti.piece_length(), 16384);
  EXPECT_EQ(ti.name(), "game");
  EXPECT_EQ(ti.web_seeds().size(), 1u);
  // The raw tree shows keys that the package reader filters, such as tags of another platform.
  IxBencode raw;
  ASSERT_TRUE(raw.parse(IxBytes(bytes.begin(), bytes.end())));
  EXPECT_EQ(raw.root.get("url-list").asString(), "http://127.0.0.1:9/seed");
  EXPECT_EQ(raw.root.get("ixp").get("tags").get("exe").get("linux").arrayItems().size(), 1u);
  // Every real file starts on a piece boundary; pad files never come first or in pairs.
  bool previousPad = true;
  std::vector<std::string> order;
  for (lt::file_index_t i : fs.file_range())
  {
    if (fs.pad_file_at(i))
    {
      // previousPad starts out true, so a pad file in first place fails here just like the second
      // of a pair.
      EXPECT_FALSE(previousPad);
      previousPad = true;
      continue;
    }
    EXPECT_EQ(fs.file_offset(i) % 16384, 0) << fs.file_path(i);
    previousPad = false;
    // Cuts the torrent's name and its slash, "game/", which is 5 characters, to get the path as
    // the package reader gives it.
    order.push_back(fs.file_path(i).substr(5));
  }

  LogCapture log;
  IxdIxpData d;
  ASSERT_TRUE(loadIxpFile(out, d, IXD_IXP_KEEP_PIECES));
  EXPECT_EQ(d.project, "game");
  EXPECT_EQ(d.version, "2.5");
  // Each piece has one SHA-1 digest of 20 bytes. IXD_IXP_KEEP_PIECES is needed for this, as pieces
  // stay empty without it.
  EXPECT_EQ(d.pieces.size(), size_t(ti.num_pieces()) * 20);
  ASSERT_EQ(d.entries.size(), f.content.size());
  for (size_t k = 0; k < d.entries.size(); k++)
  {
    const IxdIxpEntry &e = d.entries[k];
    SCOPED_TRACE(e.path);
    // Entries keep the order of the torrent's real files once the pads are left out.
    EXPECT_EQ(e.path, order[k]);
    const std::string &data = f.content.at(e.path);
    // The hash covers the whole file and is kept as hex text, unlike the piece digests, which are
    // raw bytes.
    EXPECT_EQ(e.hash, sha1Hex(data.data(), data.size()));
    EXPECT_EQ(e.size, int64_t(data.size()));
    EXPECT_EQ(e.mtime, IxFs::fileTime(f.src + "/" + e.path));
    EXPECT_EQ(e.archiveKind, e.path == "pack.zip" ? IXD_ARCHIVE_BIN : IXD_ARCHIVE_NONE);
  }
  // The linux-only tag lands under its key, so this platform sees nothing of it.
  EXPECT_EQ(d.tagFiles.count("exe"), 0u);
  // The output is not packaged into itself on a second run.
  std::string inside = f.src + "/game.ixp";
  IxpBuildOptions o = options(f, inside);
  ASSERT_TRUE(ixpbuild(o, error)) << error;
  // The first build leaves game.ixp inside the source folder and the second finds it there. The
  // count below must stay at the four source files.
  ASSERT_TRUE(ixpbuild(o, error)) << error;
  ASSERT_TRUE(loadIxpFile(inside, d, 0));
  EXPECT_EQ(d.entries.size(), f.content.size());
}

TEST(Ixpbuild, LayoutOneHasTheSameHashes)
{
  Fixture f;
  std::string out = f.t / "game.ixp";
  IxpBuildOptions o = options(f, out);
  o.layout = 1;
  std::string error;
  ASSERT_TRUE(ixpbuild(o, error)) << error;
  IxdIxpData d;
  ASSERT_TRUE(loadIxpFile(out, d, 0));
  ASSERT_EQ(d.entries.size(), f.content.size());
  for (const IxdIxpEntry &e : d.entries)
  {
    const std::string &data = f.content.at(e.path);
    EXPECT_EQ(e.hash, sha1Hex(data.data(), data.size())) << e.path;
    // This layout does not carry file times, so they come back as 0 though the source files have
    // them.
    EXPECT_EQ(e.mtime, 0);
  }
}

TEST(Ixpbuild, RefusesWhatCannotBePackaged)
{
  struct Case
  {
    const char *name;
    // Adds the one thing to the source folder that must make the build fail. The link case points
    // at a regular file in the same folder and is refused all the same.
    std::function<void(const std::string &)> prepare;
    const char *why; // the end of the error
  } cases[] = {
    {"empty file", [](const std::string &s) { writeFile(s + "/empty", ""); }, "/empty: empty files cannot be packaged"},
    {"link", [](const std::string &s) { symlink("one", (s + "/link").c_str()); }, ""},
    {"fifo", [](const std::string &s) { mkfifo((s + "/fifo").c_str(), 0600); }, ""},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.prepare(f.src);
    std::string out = f.t / "game.ixp";
    // An older package stands where the output goes, and a refused build must leave it as it was.
    writeFile(out, "old");
    std::string error;
    EXPECT_FALSE(ixpbuild(options(f, out), error));
    EXPECT_NE(error.find(f.src), std::string::npos) << error;
    // min() keeps the start of substr within the error text when that is shorter than expected.
    // For an empty why this compares two empty strings, so those cases rest on the path check
    // above.
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), strlen(c.why))), c.why);
    EXPECT_EQ(readFile(out), "old");
  }
  // The usage says so too.
  EXPECT_NE(std::string(ixpbuildUsage()).find("a package cannot hold empty files"), std::string::npos);
}

// A FIFO or a folder where the package or a section's file goes is refused before anything is written
// or read: a FIFO would hang the build or give whatever a writer sends.
TEST(Ixpbuild, AFifoOrAFolderWhereAFileGoesIsRefused)
{
  for (bool fifo : {true, false})
  {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    Fixture f;
    std::string odd = f.t / "odd";
    if (fifo)
      ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
    else
      ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    std::string error;
    // First the odd path is the output, then below it is the input of a section while the output
    // is fine.
    EXPECT_FALSE(ixpbuild(options(f, odd), error));
    EXPECT_EQ(error, odd + ": not a regular file");
    IxpBuildOptions o = options(f, f.t / "game.ixp");
    o.sections = {{"zip", odd}};
    EXPECT_FALSE(ixpbuild(o, error));
    EXPECT_EQ(error, odd + ": not a regular file");
    // The second refusal came before the output was created, so nothing half built is left.
    EXPECT_FALSE(exists(f.t / "game.ixp"));
  }
}

TEST(Ixpbuild, CommandLine)
{
  Fixture f;
  std::string base = f.src + " " + (f.t / "g.ixp") + " --project game --version 1";
  EXPECT_EQ(run(base + " --piece-size 16384 --tag '*.zip=bin'"), 0);
  EXPECT_TRUE(exists(f.t / "g.ixp"));
  EXPECT_EQ(run("--help"), 0);
  // Wrong values, a tag without "=", an unknown option and missing arguments are usage errors and
  // give 2. A source folder that does not exist gives 1, because the command itself was well
  // formed.
  EXPECT_EQ(run(base + " --piece-size 1000"), 2);
  EXPECT_EQ(run(base + " --layout 3"), 2);
  EXPECT_EQ(run(base + " --tag nothing"), 2);
  EXPECT_EQ(run(base + " --bogus"), 2);
  EXPECT_EQ(run(f.src + " --project game --version 1"), 2);
  EXPECT_EQ(run(f.src + " " + (f.t / "g.ixp") + " --version 1"), 2);
  EXPECT_EQ(run((f.t / "missing") + " " + (f.t / "g.ixp") + " --project game --version 1"), 1);
  // Has to come last: with the empty file in the source folder, base can no longer be built.
  writeFile(f.src + "/empty", "");
  EXPECT_EQ(run(base), 1);
}

TEST(Ixpbuild, SectionsAndResourcePatches)
{
  Fixture f;
  // The 14 bytes are the 13 written characters and the literal's closing NUL. A section cut at the
  // first NUL would keep 7 of them.
  writeFile(f.t / "ui.zip", std::string("PK\x03\x04zip\0bytes", 14));
  writeFile(f.t / "one.img", "image-1");
  writeFile(f.t / "two.img", "image-2");
  for (int layout : {1, 2})
  {
    SCOPED_TRACE(layout);
    std::string out = f.t / "game.ixp";
    IxpBuildOptions o = options(f, out);
    o.layout = layout;
    o.sections = {{"ui", f.t / "ui.zip"}};
    // One patch for two folders and one for a single folder, each paired with the image file it is
    // read from.
    o.resPatches = {{{"res", "pkg/res"}, f.t / "one.img"}, {{"other"}, f.t / "two.img"}};
    std::string error;
    ASSERT_TRUE(ixpbuild(o, error)) << error;
    IxdIxpData data;
    ASSERT_TRUE(loadIxpFile(IxPath(out), data, IXD_IXP_KEEP_SECTIONS));
    EXPECT_EQ(data.version, "2.5");
    ASSERT_EQ(data.sections.count("ui"), 1u); // beside "url-list" of the web seed
    EXPECT_EQ(data.sections["ui"], std::string("PK\x03\x04zip\0bytes", 14));
    IxBencode b;
    ASSERT_TRUE(b.loadFile(out));
    const IxParserVal &rp = b.root.get("ixp").get("respatch");
    ASSERT_EQ(rp.arrayItems().size(), 2u);
    // The package holds the image's bytes, not its path, and the patches stay in the order they
    // were given.
    EXPECT_EQ(rp.arrayItems()[0].get("patch").asString(), "image-1");
    ASSERT_EQ(rp.arrayItems()[0].get("folders").arrayItems().size(), 2u);
    EXPECT_EQ(rp.arrayItems()[0].get("folders").arrayItems()[1].asString(), "pkg/res");
    EXPECT_EQ(rp.arrayItems()[1].get("folders").arrayItems()[0].asString(), "other");

    // A patch without folders is stored as plain text, not as a list of one, so a reader of
    // "respatch" has to expect both forms.
    o.resPatches = {{{}, f.t / "one.img"}};
    ASSERT_TRUE(ixpbuild(o, error)) << error;
    IxBencode single;
    ASSERT_TRUE(single.loadFile(out));
    EXPECT_EQ(single.root.get("ixp").get("respatch").asString(), "image-1");
  }

  std::string base = f.src + " " + (f.t / "g.ixp") + " --project game --version 1";
  // A wrong command line gives 2 and a file that is missing gives 1. Section names share the top
  // level with the package's own keys, so "ixp", "info" and a name given twice are refused. A
  // patch without folders cannot stand beside another one, as the stored form has no place for
  // both.
  struct Case
  {
    std::string args;
    int status;
  } cases[] = {
    {" --section ui=" + (f.t / "ui.zip") + " --respatch " + (f.t / "one.img"), 0},
    {" --respatch res,more=" + (f.t / "one.img") + " --respatch x=" + (f.t / "two.img"), 0},
    {" --section ui", 2},
    {" --section =x.zip", 2},
    {" --section ixp=" + (f.t / "ui.zip"), 2},
    {" --section info=" + (f.t / "ui.zip"), 2},
    {" --section ui=" + (f.t / "ui.zip") + " --section ui=" + (f.t / "ui.zip"), 2},
    {" --respatch " + (f.t / "one.img") + " --respatch x=" + (f.t / "two.img"), 2},
    {" --respatch ,=" + (f.t / "one.img"), 2},
    {" --respatch res=", 2},
    {" --section ui=" + (f.t / "missing.zip"), 1},
    {" --respatch " + (f.t / "missing.img"), 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(run(base + c.args), c.status) << c.args;
}
