// Package file reader: layouts, tags, packs, archive kinds, faults and unsafe paths.
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/ixdIxp.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include <functional>
#include <gtest/gtest.h>

using namespace ixdtest;

namespace
{
// These tests build packages in memory from small bencode helpers, hand them to parseIxp and look
// at the entries, tags, packs and log lines that come out. file2 and layout2 write the layout that
// takes its files from "info", file1 the one that lists them inside "ixp". ParserTable runs one
// table of good and bad packages through the same steps, and the later tests cover loading from
// disk, the snapshot given out through the interface, and tag lookup. The constant is a digest of
// 20 equal bytes, which reads as forty "1" characters in hex.
const std::string SHA(20, '\x11');

// length comes already bencoded, so a case can pass a number, decimal text or something
// unreadable. An empty attr and a zero mtime leave their keys out, since a missing key is a case
// of its own.
std::string file2(const std::vector<std::string> &path, const std::string &length = be::num(10), const std::string &sha1 = SHA,
  const std::string &attr = "", long long mtime = 0)
{
  std::map<std::string, std::string> d{{"path", be::strList(path)}, {"length", length}, {"sha1", be::str(sha1)}};
  if (!attr.empty())
    d["attr"] = be::str(attr);
  if (mtime)
    d["mtime"] = be::num(mtime);
  return be::dict(d);
}

// A filler entry as torrents use them to align files, marked by the "p" in attr. It has no sha1,
// so a reader that took it for a real file would refuse it.
std::string pad(long long n)
{
  return be::dict({{"attr", be::str("xp")}, {"length", be::num(n)}, {"path", be::strList({".pad", std::to_string(n)})}});
}

// tags: tag -> platform key -> patterns
using Tags = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Turns the nested map into tag, then platform key, then pattern list. The empty platform key
// holds patterns that apply on every platform.
std::string tagsDict(const Tags &tags)
{
  std::map<std::string, std::string> t;
  for (auto &[tag, keys] : tags)
  {
    std::map<std::string, std::string> k;
    for (auto &[key, patterns] : keys)
      k[key] = be::strList(patterns);
    t[tag] = be::dict(k);
  }
  return be::dict(t);
}

// extraRoot adds keys beside "info" and "ixp". Those two are set after it, so an extra key cannot
// replace them.
std::string layout2(const std::vector<std::string> &files, const Tags &tags = {},
  std::map<std::string, std::string> extraRoot = {})
{
  std::map<std::string, std::string> root = std::move(extraRoot);
  root["info"] = be::dict({{"files", be::list(files)}, {"piece length", be::num(16384)}, {"pieces", be::str("P")}});
  root["ixp"] = be::dict(
    {{"project", be::str("game")}, {"version", be::str("1.2")}, {"ixp_version", be::num(2)}, {"tags", tagsDict(tags)}});
  return be::dict(root);
}

// Here the path is one string with slashes, while file2 takes a list of components.
std::string file1(const std::string &path, const std::string &hash = "abc", long long size = 5)
{
  return be::dict({{"path", be::str(path)}, {"hash", be::str(hash)}, {"size", be::num(size)}});
}

struct Case
{
  const char *name;
  std::string text;
  uint32_t flags;
  // Platform keys registered before the parse, on top of the platform's own.
  std::vector<std::string> extraKeys;
  bool ok;
  std::string logLine; // expected among the lines when not empty
  // May be null, as it is for packages that must be refused: there is no result to look at.
  std::function<void(const IxdIxpData &)> check;
};

IxBytes bytesOf(const std::string &s) { return IxBytes(s.begin(), s.end()); }
} // namespace

TEST(IxdIxp, ParserTable)
{
  // Names a file found nowhere else. If the layout 1 cases read the list in "info", torrent.dat
  // would turn up in place of the expected path.
  std::string infoFiles = be::dict({{"files", be::list({file2({"torrent.dat"})})}, {"piece length", be::num(16384)}});
  std::vector<Case> cases = {
    {"layout 1 when ixp_version is 1", be::dict({{"info", infoFiles}, {"ixp", be::dict({{"ixp_version", be::num(1)},
      {"files", be::list({file1("a/b.dat", "HASH", 7)})}})}}), 0, {}, true, "",
      [](const IxdIxpData &d) {
        // The one entry comes from the "ixp" list. This layout keeps the hash as the text it was
        // given and has no file times, hence the 0.
        ASSERT_EQ(d.entries.size(), 1u);
        EXPECT_EQ(d.entries[0].path, "a/b.dat");
        EXPECT_EQ(d.entries[0].hash, "HASH");
        EXPECT_EQ(d.entries[0].size, 7);
        EXPECT_EQ(d.entries[0].mtime, 0);
      }},
    {"layout 1 when ixp_version is absent", be::dict({{"info", infoFiles}, {"ixp", be::dict({{"files",
      be::list({file1("x")})}})}}), 0, {}, true, "",
      [](const IxdIxpData &d) { ASSERT_EQ(d.entries.size(), 1u); EXPECT_EQ(d.entries[0].path, "x"); }},
    {"layout 1 without files", be::dict({{"info", infoFiles}, {"ixp", be::dict({})}}), 0, {}, false,
      "No files node found", nullptr},
    {"a torrent of another tool", be::dict({{"info", infoFiles}, {"announce", be::str("http://t/a")}}), 0, {}, false,
      "the file is a torrent but not a package: no ixp description", nullptr},
    {"layout 1 without hash", be::dict({{"ixp", be::dict({{"files", be::list({file1("q", "")})}})}}), 0, {}, false,
      "No hash found for file #0 q", nullptr},
    {"layout 1 size 0", be::dict({{"ixp", be::dict({{"files", be::list({file1("q", "h", 0)})}})}}), 0, {}, false,
      "No file size found for file #0 q", nullptr},
    {"pad file is no entry", layout2({pad(5), file2({"a.bin"}, be::num(3), SHA, "", 1700000000)}, {{"bin", {{"", {"*.bin"}}}}}),
      0, {}, true, "",
      [](const IxdIxpData &d) {
        // The pad file stands first in the package, yet a.bin has index 0: tagFiles counts
        // entries, not positions in the torrent. Messages count the other way, so in the next case
        // the file behind a pad is #1.
        ASSERT_EQ(d.entries.size(), 1u);
        EXPECT_EQ(d.tagFiles.at("bin"), std::vector<uint32_t>{0});
        EXPECT_EQ(d.entries[0].hash, "1111111111111111111111111111111111111111");
        EXPECT_EQ(d.entries[0].mtime, 1700000000);
        EXPECT_EQ(d.pieceLength, 16384);
        EXPECT_EQ(d.project, "game");
        EXPECT_EQ(d.version, "1.2");
        EXPECT_TRUE(d.pieces.empty());
      }},
    {"message numbers count pad files", layout2({pad(5), file2({"b.dat"}, be::num(3), std::string(21, 'h'))}), 0, {},
      false, "Wrong hash entry size 21 for file #1 b.dat", nullptr},
    {"bin and exe give exe", layout2({file2({"x.zip"})}, {{"BIN", {{"", {"*.zip"}}}}, {"exe", {{"mac", {"x.*"}}}}}), 0, {},
      true, "",
      [](const IxdIxpData &d) {
        // The exe pattern sits under the "mac" key. Had that key not applied here, the "BIN" tag
        // alone would have made this a bin archive.
        EXPECT_TRUE(d.entries[0].isArchive);
        EXPECT_EQ(d.entries[0].archiveKind, IXD_ARCHIVE_EXE);
      }},
    {"exe and sign give sign", layout2({file2({"x.zip"})}, {{"exe", {{"", {"*.zip"}}}}, {"sign", {{"", {"*"}}}}}), 0,
      {}, true, "", [](const IxdIxpData &d) { EXPECT_EQ(d.entries[0].archiveKind, IXD_ARCHIVE_SIGN); }},
    {"pack tags and ignorable", layout2({file2({"p.dat"})}, {{"pack_", {{"", {"p.dat"}}}}, {"pack_HD", {{"", {"*"}}}},
      {"ignorable", {{"", {"*.dat"}}}}, {"pack_none", {{"pc", {"*"}}}}}), 0, {}, true, "",
      [](const IxdIxpData &d) {
        // The tag "pack_" with nothing after it gives a pack with an empty name. "pack_none" has
        // patterns just for "pc", which does not apply here, so it is missing from packs
        // altogether.
        EXPECT_TRUE(d.entries[0].inPack);
        EXPECT_TRUE(d.entries[0].ignorable);
        EXPECT_FALSE(d.entries[0].isArchive);
        EXPECT_EQ(d.packs, (IxStringSetNoCase{"", "HD"}));
      }},
    {"star crosses folders without case", layout2({file2({"bin", "x.DLL"}), file2({"y.txt"})}, {{"dlls", {{"", {"*.dll"}}}}}),
      0, {}, true, "",
      [](const IxdIxpData &d) {
        // The components are joined with a slash, and "*.dll" matches the joined path, so the star
        // has to run across the folder.
        EXPECT_EQ(d.entries[0].path, "bin/x.DLL");
        EXPECT_EQ(d.entries[0].tags, IxStringSetNoCase{"dlls"});
        EXPECT_TRUE(d.entries[1].tags.empty());
      }},
    {"linux tag is not this platform's", layout2({file2({"a.so"})}, {{"exe", {{"linux", {"*.so"}}}}}), 0, {}, true, "",
      [](const IxdIxpData &d) { EXPECT_TRUE(d.entries[0].tags.empty()); }},
    {"extra key applies to exe", layout2({file2({"a.so"})}, {{"exe", {{"linux", {"*.so"}}}}}), 0, {"linux"}, true, "",
      [](const IxdIxpData &d) { EXPECT_EQ(d.entries[0].archiveKind, IXD_ARCHIVE_EXE); }},
    {"extra key does not apply to other tags", layout2({file2({"a.so"})}, {{"libs", {{"linux", {"*.so"}}}}}), 0,
      {"linux"}, true, "", [](const IxdIxpData &d) { EXPECT_TRUE(d.entries[0].tags.empty()); }},
    {"two exe patterns list a file twice", layout2({file2({"bin", "a.exe"})}, {{"exe", {{"", {"*.exe", "bin/*"}}}}}), 0,
      {}, true, "",
      [](const IxdIxpData &d) { EXPECT_EQ(d.tagFiles.at("EXE"), (std::vector<uint32_t>{0, 0})); }},
    {"length as decimal text", layout2({file2({"a"}, be::str("123"))}), 0, {}, true, "",
      [](const IxdIxpData &d) { EXPECT_EQ(d.entries[0].size, 123); }},
    {"length missing", layout2({file2({"a"}, be::str("zz"))}), 0, {}, false, "No file size found for file #0 a", nullptr},
    {"empty name", layout2({file2({})}), 0, {}, false, "No file name found for file #0", nullptr},
    {"no files is an empty package", layout2({}), 0, {}, true, "",
      [](const IxdIxpData &d) { EXPECT_TRUE(d.entries.empty()); }},
    {"pieces kept on request", layout2({}), IXD_IXP_KEEP_PIECES, {}, true, "",
      [](const IxdIxpData &d) { EXPECT_EQ(d.pieces, "P"); }},
    {"announce is no section without the flag", layout2({}, {}, {{"announce", be::str("http://t")}}), 0, {}, true, "",
      [](const IxdIxpData &d) { EXPECT_TRUE(d.sections.empty()); }},
    {"announce is a section with the flag", layout2({}, {}, {{"announce", be::str("http://t")}, {"creation date",
      be::num(5)}, {"zipped", be::num(3)}}), IXD_IXP_KEEP_SECTIONS, {}, true, "",
      [](const IxdIxpData &d) {
        // "creation date" is left out even with the flag. "zipped" is kept though its value is a
        // number, and as it has no text its section is empty.
        EXPECT_EQ(d.sections.size(), 2u);
        EXPECT_EQ(d.sections.at("announce"), "http://t");
        EXPECT_EQ(d.sections.at("zipped"), "");
      }},
    {"not bencode", "d3:ixp", 0, {}, false, "", nullptr},
  };
  // In layout 2 the whole bad path is a single component, so a slash inside a component is covered
  // too. In layout 1 a good file comes first, so the message must say #1.
  for (const char *bad : {"../x", "/etc/x", "~/x", "a/./b", "a//b", "a/..", "a\\..\\b", "./x", "a/"})
  {
    cases.push_back(
      {"unsafe layout 2", layout2({file2({bad})}), 0, {}, false, std::string("Unsafe path ") + bad + " for file #0", nullptr});
    cases.push_back({"unsafe layout 1", be::dict({{"ixp", be::dict({{"files", be::list({file1("ok"), file1(bad)})}})}}), 0, {},
      false, std::string("Unsafe path ") + bad + " for file #1", nullptr});
  }
  // The length is given because a plain literal would end at the NUL and become the harmless name
  // "a".
  cases.push_back({"unsafe NUL", layout2({file2({std::string("a\0b", 3)})}), 0, {}, false, "", nullptr});
  cases.push_back(
    {"unsafe component list", layout2({file2({"a", "..", "b"})}), 0, {}, false, "Unsafe path a/../b for file #0", nullptr});

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The extra keys outlive a parse. Without this a case that adds "linux" would change the
    // result of the ones after it.
    clearExtraPlatformKeys();
    for (auto &k : c.extraKeys)
      addExtraPlatformKey(k);
    // A new capture for each case, so a line logged by an earlier one cannot satisfy this one.
    LogCapture log;
    IxdIxpData d;
    bool ok = parseIxp(bytesOf(c.text), d, c.flags);
    EXPECT_EQ(ok, c.ok);
    if (!c.logLine.empty())
    {
      EXPECT_TRUE(log.has(c.logLine)) << c.logLine;
    }
    if (ok)
    {
      EXPECT_TRUE(log.hasPrefix(".ixp parsed for "));
    }
    // The result is examined just after a successful parse, as the checks index straight into
    // entries.
    if (ok && c.check)
      c.check(d);
  }
  // Leaves the shared list empty for other tests in the same process.
  clearExtraPlatformKeys();
}

TEST(IxdIxp, LoadFileAndStatusSnapshot)
{
  TempFolder t;
  LogCapture log;
  IxdIxpData d;
  EXPECT_FALSE(loadIxpFile(t / "none.ixp", d, 0));
  EXPECT_TRUE(log.has("Couldn't load file " + (t / "none.ixp")));

  writeFile(t / "g.ixp",
    layout2({file2({"a.zip"}), file2({"b", "c.dat"})}, {{"bin", {{"", {"*.zip"}}}}, {"pack_hd", {{"", {"b/*"}}}}}));
  ASSERT_TRUE(loadIxpFile(t / "g.ixp", d, 0));
  EXPECT_TRUE(log.has("Parsing " + (t / "g.ixp") + "..."));
  // The status is no part of the package file; setting it here shows below that the snapshot
  // carries it along.
  d.entries[1].status = IXD_FILE_COMPLETE;

  // Made with new and given up through release() at the end, so there is no delete.
  IxdIxpStatus *st = new IxdIxpStatus;
  st->assign(d);
  // The snapshot must hold its own copies: everything read from it below comes after the data it
  // was made from is gone.
  d.clear();
  IIxvane2Ixp *ixp = st;
  EXPECT_STREQ(ixp->getProject(), "game");
  EXPECT_STREQ(ixp->getVersion(), "1.2");
  EXPECT_EQ(ixp->getPieceLength(), 16384);
  ASSERT_EQ(ixp->getFileCount(), 2u);
  // An index equal to the count gives null, and getTag below behaves the same.
  EXPECT_EQ(ixp->getFile(2), nullptr);
  IIxvane2IxpFile *a = ixp->getFile(0), *b = ixp->getFile(1);
  EXPECT_STREQ(a->getPath(), "a.zip");
  EXPECT_TRUE(a->isArchive());
  EXPECT_EQ(a->getArchiveKind(), 1);
  EXPECT_EQ(a->getSize(), 10);
  EXPECT_STREQ(a->getHash(), "1111111111111111111111111111111111111111");
  EXPECT_EQ(b->getStatus(), IXD_FILE_COMPLETE);
  // The pack name is compared without case and without the "pack_" prefix. An empty or null name
  // is in no pack here.
  EXPECT_TRUE(b->isInPack("HD"));
  EXPECT_FALSE(b->isInPack(""));
  EXPECT_FALSE(b->isInPack(nullptr));
  EXPECT_FALSE(a->isInPack("hd"));
  ASSERT_EQ(b->getTagCount(), 1u);
  EXPECT_STREQ(b->getTag(0), "pack_hd");
  EXPECT_EQ(b->getTag(1), nullptr);
  ixp->release();
}

TEST(IxdIxp, HasAnyTagIgnoresCase)
{
  // Case is ignored in both directions: "Pack_HD" answers to "pack_hd" and "exe" to "EXE". An
  // empty question matches nothing.
  IxdIxpEntry e;
  e.tags = {"Pack_HD", "exe"};
  EXPECT_TRUE(e.hasAnyTag({"pack_hd"}));
  EXPECT_TRUE(e.hasAnyTag({"x", "EXE"}));
  EXPECT_FALSE(e.hasAnyTag({"bin"}));
  EXPECT_FALSE(e.hasAnyTag({}));
}
