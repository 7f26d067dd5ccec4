// Names the download engine cannot keep: it shortens a path element longer than its limit, so the torrent's
// file is no longer the package's. ixpbuild refuses to make such a package; ixd refuses to read one made by
// another tool, naming the entry; every name up to the limit downloads byte for byte.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include "ixvane/downloader/ixdIxp.h"

#include <cctype>
#include <climits>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

using namespace dltest;

namespace
{
// N bytes: UNIT repeated while it fits, then "b" to fill, then TAIL.
std::string nameOf(size_t n, const std::string &unit, const std::string &tail = "")
{
  std::string s;
  while (s.size() + unit.size() + tail.size() <= n)
    s += unit;
  while (s.size() + tail.size() < n)
    s += 'b';
  return s + tail;
}

const std::pair<const char *, std::string> UNITS[] = {
  {"ASCII", "b"},
  {"2-byte UTF-8", "\xc3\xa9"},
  {"3-byte UTF-8", "\xe2\x82\xac"},
  {"4-byte UTF-8", "\xf0\x9f\x98\x80"},
  {"spaces and URL specials", " %#?+&"},
};

// The path the engine gives a file named NAME in a torrent of its own making.
std::string engineKeeps(const std::string &name)
{
  lt::file_storage fs;
  fs.add_file("game/" + name, 1000);
  lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
  ct.set_hash(lt::piece_index_t(0), lt::sha1_hash("01234567890123456789"));
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), ct.generate());
  lt::error_code ec;
  lt::torrent_info info(lt::span<const char>(bytes.data(), std::ptrdiff_t(bytes.size())), ec, lt::from_span);
  EXPECT_FALSE(ec) << ec.message();
  return ec ? std::string() : info.orig_files().file_path(lt::file_index_t(0));
}

int run(const std::string &cmd)
{
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string shellQuoted(const std::string &s)
{
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
} // namespace

// The limit is the engine's: a name of IXD_MAX_NAME_BYTES is kept as it is, one byte more is not.
TEST(LongNames, TheLimitIsTheEngines)
{
  for (auto &[what, unit] : UNITS)
  {
    SCOPED_TRACE(what);
    for (size_t n : {IXD_MAX_NAME_BYTES - 1, IXD_MAX_NAME_BYTES})
    {
      std::string name = nameOf(n, unit);
      EXPECT_EQ(engineKeeps(name), "game/" + name) << n;
    }
    std::string over = nameOf(IXD_MAX_NAME_BYTES + 1, unit);
    EXPECT_NE(engineKeeps(over), "game/" + over);
  }
}

namespace
{
// Names of N bytes in UNIT, as a file and as a folder (holding "f.bin").
struct Row
{
  std::string what;
  std::string name;
  bool folder;
};
std::vector<Row> rowsOf(const std::string &what, const std::string &unit, std::initializer_list<size_t> sizes)
{
  std::vector<Row> rows;
  for (bool folder : {false, true})
    for (size_t n : sizes)
      rows.push_back(
        {what + (folder ? " folder " : " file ") + std::to_string(n), nameOf(n, unit, folder ? ".dir" : ".bin"), folder});
  return rows;
}

// One kind of name each: every run of ixpbuild and ixd starts a process, so a kind has its own time limit.
struct TooLongNames : ::testing::TestWithParam<size_t>
{};
} // namespace

TEST_P(TooLongNames, AreRefusedWhereMadeAndWhereRead)
{
  const auto &[what, unit] = UNITS[GetParam()];
  const std::vector<Row> tooLong = rowsOf(what, unit, {241, 245, 250, 255, 256});
  const std::string bin = SK_BIN_DIR;
  testutil::TempFolder t{"sk_names"};

  // ixpbuild refuses each name that is too long, naming the file or folder (a name past NAME_MAX cannot be
  // on disk to be packed).
  for (const Row &r : tooLong)
  {
    SCOPED_TRACE(r.what);
    if (r.name.size() > NAME_MAX)
      continue;
    std::string src = t / ("src" + std::to_string(&r - tooLong.data()));
    std::string path = src + "/" + r.name + (r.folder ? "/f.bin" : "");
    ASSERT_TRUE(ixdtest::writeFile(path, "abc"));
    std::string err = t / "ixpbuild.err";
    EXPECT_EQ(run(bin + "/ixpbuild " + shellQuoted(src) + " " + shellQuoted(t / "out.ixp") + " --project game --version 1 2>" +
                  shellQuoted(err)),
      1);
    std::string said;
    ixdtest::readFile(err, said);
    EXPECT_NE(said.find(src + "/" + r.name + ": its name is " + std::to_string(r.name.size()) + " bytes"), std::string::npos)
      << said;
    EXPECT_FALSE(ixdtest::exists(t / "out.ixp"));
  }

  // A package of another tool that holds one: ixd check and download end naming the entry, nothing written.
  // One package for files and one for folders, each with a placeholder entry the row's name replaces.
  const std::string PLACEHOLDER = "XPLACEHOLDERX.bin";
  const std::string from = std::to_string(PLACEHOLDER.size()) + ":" + PLACEHOLDER;
  Package made[2];
  std::string madeBytes[2];
  for (int folder : {0, 1})
  {
    made[folder].files[folder ? PLACEHOLDER + "/f.bin" : PLACEHOLDER] = content(3000, 5);
    ASSERT_TRUE(made[folder].build());
    ASSERT_TRUE(ixdtest::readFile(made[folder].ixp, madeBytes[folder]));
    ASSERT_NE(madeBytes[folder].find(from), std::string::npos);
  }
  // Ports of a range no other kind's test takes, as these tests may run at once.
  const std::string ports = std::to_string(41600 + 10 * GetParam()) + "-" + std::to_string(41609 + 10 * GetParam());
  for (const Row &r : tooLong)
  {
    SCOPED_TRACE(r.what);
    std::string bytes = madeBytes[r.folder];
    bytes.replace(bytes.find(from), from.size(), std::to_string(r.name.size()) + ":" + r.name);
    std::string folder = t / ("inst" + std::to_string(&r - tooLong.data()) + "/game");
    ASSERT_TRUE(ixdtest::writeFile(folder + "/game.ixp", bytes));
    const std::string entry = r.name + (r.folder ? "/f.bin" : "");
    const std::string said = "error 4 " + folder +
                             "/game.ixp holds a file whose name is too long for the download engine: " + entry + " (a name of " +
                             std::to_string(r.name.size()) + " bytes, at most 240)";
    for (const char *action : {"check", "download"})
    {
      SCOPED_TRACE(action);
      Child c(ixdArgs(t / ("reg" + std::to_string(&r - tooLong.data())), ports, {action, "game", folder}));
      std::vector<std::string> lines;
      std::string l;
      while (c.line(l))
        lines.push_back(l);
      EXPECT_EQ(c.wait(), 1);
      EXPECT_EQ(withPrefix(lines, "error "), std::vector<std::string>{said});
      EXPECT_EQ(withPrefix(lines, "done "), std::vector<std::string>{});
      std::vector<std::string> left;
      for (auto &e : fs::recursive_directory_iterator(folder))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"game.ixp"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LongNames, TooLongNames, ::testing::Range(size_t(0), std::size(UNITS)),
  [](const ::testing::TestParamInfo<size_t> &info) {
    std::string name;
    for (char c : std::string(UNITS[info.param].first))
      if (isalnum(static_cast<unsigned char>(c)))
        name += c;
    return name;
  });

// Every name up to the limit, beside deep paths and the two forms of one accented name, downloads whole.
TEST(LongNames, EveryNameUpToTheLimitDownloads)
{
  std::vector<Row> sound;
  for (auto &[what, unit] : UNITS)
    for (Row &r : rowsOf(what, unit, {239, 240}))
      sound.push_back(std::move(r));
  const std::string bin = SK_BIN_DIR;
  testutil::TempFolder t{"sk_names"};
  Package pkg;
  uint32_t seed = 1;
  for (const Row &r : sound)
  {
    pkg.files[r.name + (r.folder ? "/f.bin" : "")] = content(2000 + seed * 7, seed);
    seed++;
  }
  std::string deep;
  for (int i = 0; i < 48; i++)
    deep += "d" + std::to_string(i) + "/";
  pkg.files[deep + "deep.bin"] = content(1000, seed++);
  pkg.files["caf\xc3\xa9.bin"] = content(1100, seed++);  // composed
  pkg.files["cafe\xcc\x81.bin"] = content(1200, seed++); // decomposed
  ASSERT_TRUE(pkg.build());
  std::string err = t / "ixpbuild.err";
  EXPECT_EQ(run(bin + "/ixpbuild " + shellQuoted(pkg.src) + " " + shellQuoted(t / "sound.ixp") +
                " --project game --version 1.0 2>" + shellQuoted(err)),
    0);
  webstub::Server server;
  server.serveFolder(pkg.www);
  ASSERT_GT(server.start(), 0);
  std::string folder = pkg.install("inst/sound");
  Child c(ixdArgs(pkg.dir / "reg", "41660-41669", {"--seed-url", server.url(""), "--give-up", "60", "download", "game", folder}));
  std::vector<std::string> lines;
  std::string l;
  while (c.line(l))
    lines.push_back(l);
  EXPECT_EQ(c.wait(), 0) << (lines.empty() ? "" : lines.back());
  EXPECT_EQ(withPrefix(lines, "error "), std::vector<std::string>{});
  EXPECT_TRUE(pkg.identical(folder));
}
