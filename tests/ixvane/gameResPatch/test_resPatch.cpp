// The resource pack patcher on real folders: identical packs, reused, moved and new resources and textures,
// the figures, failures, cancel, dry runs and progress.
#include "ixvane/gameResPatch/gameResPatch.h"
#include "tests/ixvane/gameResPatch/resPatchTestUtil.h"
#include "tools/vromfsbuild/vromfsBuild.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

using namespace respatch_test;

namespace
{
const char HDR[] = "grp_hdr.vromfs.bin";
const char LIST[] = "resPacks.blk";

// A value of -1 means no figures were read, which keeps a missing log line apart from a real count
// of zero.
struct Figures
{
  long long grpTotal = -1, grpReused = -1, grpIdent = -1, dxpTotal = -1, dxpReused = -1, dxpIdent = -1;
};

// Scans the shared g_log rather than the argument. When several lines match, the last one wins, so
// the figures of one run have to be taken before the next run logs its own.
Figures figures_of(const LevelLog &)
{
  Figures f;
  for (auto &l : g_log)
  {
    size_t at = l.text.find("GRP (total/reused/ident)");
    if (at == std::string::npos)
      continue;
    sscanf(l.text.c_str() + at, "GRP (total/reused/ident) %lld / %lld / %lld", &f.grpTotal, &f.grpReused, &f.grpIdent);
    // The DxP numbers are taken from the same log line as the GRP ones, with the search restarted
    // from its beginning.
    at = l.text.find("DxP (total/reused/ident)");
    sscanf(l.text.c_str() + at, "DxP (total/reused/ident) %lld / %lld / %lld", &f.dxpTotal, &f.dxpReused, &f.dxpIdent);
  }
  return f;
}

// Rounds the length of the leading bytes up to a multiple of 16: 20 becomes (20 + 15) / 16 * 16 =
// 32, while 32 stays 32. Resource data in a grp pack starts at this offset.
size_t lead_size(const std::string &pack) { return (respack_leading_bytes(pack).size() + 15) / 16 * 16; }

// The rebuilt form of NP: its header, the resources named in KEEP as in the true new pack, zeros elsewhere.
std::string expected_grp(const GrpBuildPack &np, const std::set<std::string> &keep)
{
  std::string truth = build_grp2(np);
  // Starting from zeros of the full size means a resource left out of keep must read back as
  // zeros, so a stray copy fails the comparison as surely as a lost one.
  std::string out(truth.size(), '\0');
  size_t r = lead_size(truth);
  out.replace(0, r, truth, 0, r);
  size_t at = r;
  for (auto &x : np.res)
  {
    if (keep.count(x.name))
      out.replace(at, x.data.size(), truth, at, x.data.size());
    // The offset moves on for skipped resources too, because the data blocks follow each other
    // without padding and the next one would otherwise be compared at the wrong place.
    at += x.data.size();
  }
  return out;
}

// Fixture that gives each test a temporary folder. A test installs the old packs with install,
// builds the header image of the new ones with image, and hands that to patch. The image brings no
// pack data, so whatever a rebuilt pack holds beyond its header must come from the installed
// files.
class ResPatch : public TempFolderTest
{
protected:
  std::string resDir() const { return dir + "/res"; }
  std::string pack(const std::string &p) const { return resDir() + "/" + p; }

  // The assertion returns from this helper alone, so the test body goes on after a failed install
  // and its later checks fail as well.
  void install(const ResFolderBuild &f)
  {
    std::string err;
    ASSERT_TRUE(write_res_folder(f, resDir(), true, &err)) << err;
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. After a failure the
  // caller gets whatever the builder left in the string.
  static std::string image(const ResFolderBuild &f)
  {
    std::string img, err;
    EXPECT_TRUE(build_res_header_image(f, img, &err)) << err;
    return img;
  }
  // Runs the patcher on the test folder. The tests expect -1 for a failure or a cancel, and
  // otherwise the percentage of the new packs' bytes that was already present, whether reused or
  // identical.
  int patch(const std::string &img, IGameResPatchProgressBar *bar = nullptr, bool dry = false, const char *mount = "res")
  {
    return patch_update_game_resources(dir.c_str(), img.data(), int(img.size()), mount, bar, dry, HDR, LIST);
  }
};

// Old: A with "same", "resized"; B with "moved" and a "resized" of the new size. New: A only.
struct MovedCase
{
  // In the new a.grp, "same" is found in place and "moved" comes from b.grp. "resized" has 10
  // bytes in the old a.grp and 20 in b.grp, so the matching size lies in the other pack. "fresh"
  // exists nowhere in the old folder.
  ResFolderBuild oldF, newF;
  MovedCase()
  {
    oldF.grp.push_back({"a.grp", {res("same", std::string(100, 's')), res("resized", std::string(10, 'r'))}});
    oldF.grp.push_back({"b.grp", {res("moved", std::string(50, 'm')), res("resized", std::string(20, 'R'))}});
    newF.grp.push_back({"a.grp", {res("same", std::string(100, 's')), res("moved", std::string(50, 'm')),
                                   res("resized", std::string(20, 'R')), res("fresh", std::string(30, 'f'))}});
  }
};
} // namespace

TEST_F(ResPatch, IdenticalPackIsLeftAloneAndCountsAsIdentical)
{
  // The two packs agree in names and sizes but differ in data. The pack still counts as identical,
  // which shows that the comparison rests on the headers and that the old "aaaa" and "bbbb" stay
  // on disk.
  ResFolderBuild o, n;
  o.grp.push_back({"a.grp", {res("x", "aaaa"), res("y", "bbbb")}});
  n.grp.push_back({"a.grp", {res("x", "cccc"), res("y", "dddd")}});
  install(o);
  std::string before = read_file(pack("a.grp"));
  LevelLog log;
  EXPECT_EQ(patch(image(n)), 100);
  EXPECT_TRUE(log.has("skipping identical " + pack("a.grp"), LOGLEVEL_DEBUG)) << log.dump();
  EXPECT_EQ(read_file(pack("a.grp")), before);
  // A pack is rebuilt under its own path plus ".1", so a leftover file of that name would mean
  // that a rebuild had started.
  EXPECT_FALSE(exists(pack("a.grp.1")));
  Figures f = figures_of(log);
  EXPECT_EQ(f.grpTotal, (long long)before.size());
  EXPECT_EQ(f.grpIdent, (long long)before.size());
  // Identical bytes are counted apart from reused ones, yet both raise the result: it is 100 here
  // with nothing reused.
  EXPECT_EQ(f.grpReused, 0);
}

TEST_F(ResPatch, ResourcesAreCopiedByNameAndSize)
{
  MovedCase c;
  install(c.oldF);
  std::string b_before = read_file(pack("b.grp"));
  std::string img = image(c.newF);
  LevelLog log;
  int result = patch(img);
  const GrpBuildPack &na = c.newF.grp[0];
  std::string truth = build_grp2(na);
  EXPECT_EQ(read_file(pack("a.grp")), expected_grp(na, {"same", "moved"}));
  EXPECT_TRUE(log.has("moved res: moved  sz=50", LOGLEVEL_DEBUG));
  EXPECT_FALSE(log.has("moved res: resized")); // the same-named pack holds it with another size
  EXPECT_TRUE(log.has("new res: fresh  sz=30", LOGLEVEL_DEBUG));
  // b.grp is not in the new list, but it is neither deleted nor changed after serving as a source.
  EXPECT_EQ(read_file(pack("b.grp")), b_before);
  EXPECT_FALSE(exists(pack("a.grp.1")));
  // On success the header file on disk becomes an exact copy of the new image.
  EXPECT_EQ(read_file(resDir() + "/" + HDR), img);

  Figures f = figures_of(log);
  // The padded header counts as reused, plus 100 bytes of "same" and 50 of "moved". The 20 bytes
  // of "resized" and the 30 of "fresh" are missing from the sum.
  long long reused = (long long)lead_size(truth) + 100 + 50;
  EXPECT_EQ(f.grpTotal, (long long)truth.size());
  EXPECT_EQ(f.grpReused, reused);
  EXPECT_EQ(f.grpIdent, 0);
  // The percentage is cut to a whole number by integer division, not rounded.
  EXPECT_EQ(result, int(reused * 100 / (long long)truth.size()));
  EXPECT_TRUE(log.has("FILES UPDATED"));
}

// The dry run goes first, so that both runs start from the same old folder. In the other order the
// real run would already have replaced a.grp and the figures could not be compared.
TEST_F(ResPatch, DryRunReportsTheSameFiguresAndChangesNothing)
{
  MovedCase c;
  install(c.oldF);
  std::string a_before = read_file(pack("a.grp")), hdr_before = read_file(resDir() + "/" + HDR);
  LevelLog dry_log;
  int dry = patch(image(c.newF), nullptr, true);
  // Read here because the second run adds its own figures to the log that figures_of searches.
  Figures df = figures_of(dry_log);
  EXPECT_TRUE(dry_log.has("NO DATA CHANGED"));
  EXPECT_TRUE(dry_log.has("patch_update_game_resources [DRY RUN]"));
  EXPECT_EQ(read_file(pack("a.grp")), a_before);
  EXPECT_EQ(read_file(resDir() + "/" + HDR), hdr_before);
  EXPECT_FALSE(exists(pack("a.grp.1")));

  LevelLog log;
  EXPECT_EQ(patch(image(c.newF)), dry);
  Figures f = figures_of(log);
  EXPECT_EQ(df.grpTotal, f.grpTotal);
  EXPECT_EQ(df.grpReused, f.grpReused);
}

// The old a.grp is the one source of "x". Once a.grp has been rebuilt with "z" added, it no longer
// serves as a source, so the new b.grp has to report "x" as new although the same bytes lie in
// a.grp.
TEST_F(ResPatch, RebuiltPackIsNoSourceForLaterPacks)
{
  ResFolderBuild o, n;
  o.grp.push_back({"a.grp", {res("x", "0123456789")}});
  n.grp.push_back({"a.grp", {res("x", "0123456789"), res("z", "zz")}});
  n.grp.push_back({"b.grp", {res("x", "0123456789")}});
  install(o);
  LevelLog log;
  patch(image(n));
  EXPECT_EQ(read_file(pack("a.grp")), expected_grp(n.grp[0], {"x"}));
  // With an empty keep set the expected pack is its header followed by zeros.
  EXPECT_EQ(read_file(pack("b.grp")), expected_grp(n.grp[1], {}));
  EXPECT_TRUE(log.has("new res: x  sz=10")) << log.dump();
}

TEST_F(ResPatch, UnnamedResourceIsNeverReused)
{
  ResFolderBuild o, n;
  o.grp.push_back({"a.grp", {res("", "0123456789"), res("k", "kk")}});
  // The added "n" makes the packs differ and so forces a rebuild. Without it the pack would be
  // skipped as identical and the unnamed resource would never be looked up.
  n.grp.push_back({"a.grp", {res("", "0123456789"), res("k", "kk"), res("n", "n")}});
  install(o);
  patch(image(n));
  // The unnamed resource has equal size and data in both packs, yet its ten bytes are expected as
  // zeros, while "k" is carried over.
  EXPECT_EQ(read_file(pack("a.grp")), expected_grp(n.grp[0], {"k"}));
}

// Covers four outcomes. "rock?Ac" matches "rock" since the part from the question mark on is not
// compared. "small" keeps its header but changes size, "fmt" differs in one header value, and
// "stone" must not match "stone_big" by its beginning.
TEST_F(ResPatch, TexturesMatchByPlainNameAndHeader)
{
  ResFolderBuild o, n;
  std::string rock(13, 'k'), small_old(10, 's'), small_new(24, 'S'), fmt(8, 'f');
  o.dxp.push_back({"t.dxp.bin", {tex("rock?Ac", 4, 4, 1, rock), tex("small", 8, 8, 2, small_old), tex("fmt", 2, 2, 3, fmt)}});
  o.dxp.push_back({"o.dxp.bin", {tex("stone_big", 4, 4, 1, rock)}});
  n.dxp.push_back({"t.dxp.bin", {tex("rock", 4, 4, 1, rock), tex("small", 8, 8, 2, small_new), tex("fmt", 2, 2, 4, fmt)}});
  n.dxp.push_back({"n.dxp.bin", {tex("stone", 4, 4, 1, rock)}});
  install(o);
  LevelLog log;
  patch(image(n));

  // sorted: fmt (8, no pad), rock (13 + 3 pad), small (24, last)
  std::string truth = build_dxp2(n.dxp[0]);
  // For texture packs the data starts right after the leading bytes, without the rounding that
  // lead_size does for grp packs.
  size_t r = respack_leading_bytes(truth).size();
  std::string want(truth.size(), '\0');
  want.replace(0, r, truth, 0, r);
  // The 8 bytes of fmt before this offset stay zero: the size is the same, but the header value
  // went from 3 to 4, so the old data is not taken.
  want.replace(r + 8, 13, rock);
  // The old 10 bytes are copied to the front of the new 24-byte slot, and the other 14 stay zero.
  want.replace(r + 8 + 16, 10, small_old);
  EXPECT_EQ(read_file(pack("t.dxp.bin")), want);
  EXPECT_TRUE(log.has("new tex: stone  sz=13")) << log.dump();
  EXPECT_FALSE(log.has("moved tex: stone"));

  Figures f = figures_of(log);
  std::string nn = build_dxp2(n.dxp[1]);
  EXPECT_EQ(f.dxpTotal, (long long)(truth.size() + nn.size()));
  // headers and the rock texture with its pad; the resized one is copied but no proven reuse
  EXPECT_EQ(f.dxpReused, (long long)(r + 16 + respack_leading_bytes(nn).size()));
}

// The question mark suffix is on the new name this time, so it is dropped on that side of the
// comparison too. The old pack also has another file name, which makes this a move.
TEST_F(ResPatch, TexturesMoveBetweenPacks)
{
  ResFolderBuild o, n;
  o.dxp.push_back({"old.dxp.bin", {tex("a", 4, 4, 1, "0123456789abcdef")}});
  n.dxp.push_back({"new.dxp.bin", {tex("a?Ac", 4, 4, 1, "0123456789abcdef"), tex("b", 1, 1, 1, "b")}});
  install(o);
  LevelLog log;
  patch(image(n));
  EXPECT_TRUE(log.has("moved tex: a  sz=16")) << log.dump();
  std::string truth = build_dxp2(n.dxp[0]);
  std::string got = read_file(pack("new.dxp.bin"));
  ASSERT_EQ(got.size(), truth.size());
  size_t r = respack_leading_bytes(truth).size();
  // The 16 bytes of "a" need no padding, so header and texture form one unbroken run that must
  // equal the true pack. What follows belongs to "b", which has no source and stays zero.
  EXPECT_EQ(got.substr(0, r + 16), truth.substr(0, r + 16));
  EXPECT_EQ(got.substr(r + 16), std::string(got.size() - r - 16, '\0'));
}

// Stages must arrive once each and in order. Within a stage the progress runs from 0 to 1000 and
// may repeat a value but not fall.
TEST_F(ResPatch, StagesAndProgress)
{
  MovedCase c;
  c.oldF.dxp.push_back({"t.dxp.bin", {tex("a", 4, 4, 1, "0123456789")}});
  c.newF.dxp.push_back({"t.dxp.bin", {tex("a", 4, 4, 1, "0123456789"), tex("b", 4, 4, 1, "xyz")}});
  install(c.oldF);
  RecordingBar bar;
  EXPECT_GT(patch(image(c.newF), &bar), 0);
  EXPECT_EQ(bar.stages, (std::vector<int>{0, 1, 2, 3}));
  std::map<int, int> last;
  for (auto [stage, v] : bar.progress)
  {
    EXPECT_LE(v, 1000);
    // A stage not seen before starts at 0 in the map, so its first value is checked against zero.
    EXPECT_GE(v, last[stage]) << "stage " << stage;
    last[stage] = v;
  }
  EXPECT_EQ(last[1], 1000);
  EXPECT_EQ(last[2], 1000);
}

// A texture pack without textures gives the texture stage nothing to copy. It must still end at
// 1000, and the run must still go on to stage 3.
TEST_F(ResPatch, EmptyTexturePhaseReportsFullProgress)
{
  ResFolderBuild o, n;
  o.grp.push_back({"a.grp", {res("x", "1")}});
  n.grp = o.grp;
  n.dxp.push_back({"t.dxp.bin", {}});
  install(o);
  RecordingBar bar;
  LevelLog log;
  EXPECT_GE(patch(image(n), &bar), 0);
  ASSERT_FALSE(bar.progress.empty());
  EXPECT_EQ(bar.progress.back(), (std::pair<int, int>{2, 1000}));
  EXPECT_EQ(bar.stages.back(), 3);
}

// The steps build on each other: each takes away or replaces one more input file, and the
// unchanged a.grp is checked along the way.
TEST_F(ResPatch, LoadFailures)
{
  ResFolderBuild o;
  o.grp.push_back({"a.grp", {res("x", "1")}});
  install(o);
  std::string before = read_file(pack("a.grp"));
  {
    LevelLog log;
    // This string has 12 characters, which is the size the error line must give.
    std::string junk = "not an image";
    EXPECT_EQ(patch(junk), -1);
    EXPECT_TRUE(log.has("failed to load new VROMFS ptr=", LOGLEVEL_ERR));
    EXPECT_TRUE(log.has(" sz=12", LOGLEVEL_ERR));
  }
  ResFolderBuild n;
  n.grp.push_back({"a.grp", {res("x", "2"), res("y", "3")}});
  // Without the old header there is nothing to compare against. That ends in a warning and a
  // result of 0, not in the -1 of a real failure, and the packs stay untouched.
  ASSERT_EQ(unlink((resDir() + "/" + HDR).c_str()), 0);
  {
    LevelLog log;
    EXPECT_EQ(patch(image(n)), 0);
    EXPECT_TRUE(log.has("failed to load old VROMFS " + resDir() + "/" + HDR, LOGLEVEL_WARN));
  }
  EXPECT_EQ(read_file(pack("a.grp")), before);
  EXPECT_FALSE(exists(pack("a.grp.1")));

  // an image without the pack list (and none on the disk either)
  ASSERT_EQ(unlink(pack(LIST).c_str()), 0);
  std::string img;
  // The image itself is well formed and loads; it just holds another file in place of the list. So
  // the run gets past loading the header and fails at the packs.
  ASSERT_TRUE(vromfs_build_image({{"res/other.txt", "x"}}, VromfsBuildOptions{}, img));
  write("res/" + std::string(HDR), img);
  {
    LevelLog log;
    EXPECT_EQ(patch(image(n)), -1);
    EXPECT_TRUE(log.has("can't load old packs", LOGLEVEL_ERR));
  }
  // Restores a usable old folder, so that the run gets past the old packs this time and fails on
  // the new image. The list on disk is removed again, since it could stand in for the one the
  // image lacks.
  install(o);
  ASSERT_EQ(unlink(pack(LIST).c_str()), 0);
  {
    LevelLog log;
    EXPECT_EQ(patch(img), -1);
    EXPECT_TRUE(log.has("can't load new pack headers", LOGLEVEL_ERR));
  }
  EXPECT_EQ(read_file(pack("a.grp")), before);
}

// Packs are replaced one at a time, so a cancel leaves a mixed folder: a.grp is already in its new
// form, while b.grp and the header file are still the old ones.
TEST_F(ResPatch, CancelKeepsRebuiltPacksAndErasesTheTemporary)
{
  ResFolderBuild o, n;
  o.grp.push_back({"a.grp", {res("x", "0123456789")}});
  o.grp.push_back({"b.grp", {res("y", "abcdefghij")}});
  n.grp.push_back({"a.grp", {res("x", "0123456789"), res("x2", "22")}});
  n.grp.push_back({"b.grp", {res("y", "abcdefghij"), res("y2", "33")}});
  install(o);
  std::string b_before = read_file(pack("b.grp")), hdr_before = read_file(resDir() + "/" + HDR);
  RecordingBar bar;
  // Becomes true as soon as the temporary of b.grp exists. The cancel therefore lands in the
  // middle of the second pack, after a.grp has been finished.
  bar.cancel = [&] { return exists(pack("b.grp.1")); };
  EXPECT_EQ(patch(image(n), &bar), -1);
  EXPECT_EQ(read_file(pack("a.grp")), expected_grp(n.grp[0], {"x"}));
  EXPECT_EQ(read_file(pack("b.grp")), b_before);
  EXPECT_FALSE(exists(pack("b.grp.1")));
  EXPECT_EQ(read_file(resDir() + "/" + HDR), hdr_before);
  // Stage 2 is never announced, because the cancel comes during the grp packs.
  EXPECT_EQ(bar.stages, (std::vector<int>{0, 1}));
}

// Makes the two ends of a rebuild fail, creating the temporary for a.grp and the final rename for
// b.grp. A failure in the first pack must not keep the second from being tried.
TEST_F(ResPatch, PackThatCannotBeRebuiltStaysAsItIs)
{
  ResFolderBuild o, n;
  o.grp.push_back({"a.grp", {res("x", "0123456789")}});
  o.grp.push_back({"b.grp", {res("y", "abcdefghij")}});
  n.grp.push_back({"a.grp", {res("x", "0123456789"), res("x2", "22")}});
  n.grp.push_back({"b.grp", {res("y", "abcdefghij"), res("y2", "33")}});
  install(o);
  std::string a_before = read_file(pack("a.grp"));
  // the temporary of a cannot be created; b's place is taken by a folder the rename cannot replace
  ASSERT_EQ(mkdir(pack("a.grp.1").c_str(), 0755), 0);
  write("res/a.grp.1/keep", "k");
  ASSERT_EQ(unlink(pack("b.grp").c_str()), 0);
  write("res/b.grp/keep", "k");
  LevelLog log;
  patch(image(n));
  EXPECT_TRUE(log.has("failed to create temp: " + pack("a.grp.1"), LOGLEVEL_ERR)) << log.dump();
  EXPECT_EQ(read_file(pack("a.grp")), a_before);
  EXPECT_TRUE(log.has("failed to replace " + pack("b.grp"), LOGLEVEL_ERR)) << log.dump();
  EXPECT_FALSE(exists(pack("b.grp.1")));
  // The file inside proves that the folder in the way was not removed to make room.
  EXPECT_EQ(read_file(pack("b.grp/keep")), "k");
  Figures f = figures_of(log);
  // The total counts both new packs in full, even though neither of them reached its place.
  EXPECT_EQ(f.grpTotal, (long long)(build_grp2(n.grp[0]).size() + build_grp2(n.grp[1]).size()));
}

TEST_F(ResPatch, OtherMountsKeepTheirFilesAtTheImageTop)
{
  ResFolderBuild o, n;
  // The mount name goes into the image when it is built and has to equal the one passed to patch
  // below. The folder under dir is named after it too.
  o.mount = n.mount = "ui";
  o.grp.push_back({"a.grp", {res("x", "0123456789")}});
  n.grp.push_back({"a.grp", {res("x", "0123456789"), res("z", "z")}});
  std::string err;
  ASSERT_TRUE(write_res_folder(o, dir + "/ui", true, &err)) << err;
  std::string img = image(n);
  LevelLog log;
  EXPECT_GT(patch(img, nullptr, false, "ui"), 0) << log.dump();
  EXPECT_EQ(read_file(dir + "/ui/a.grp"), expected_grp(n.grp[0], {"x"}));
  EXPECT_EQ(read_file(dir + "/ui/" + HDR), img);
}

TEST_F(ResPatch, FromFile)
{
  MovedCase c;
  install(c.oldF);
  std::string img_path = write("new.vromfs.bin", image(c.newF));
  LevelLog log;
  // A dry run, so the old folder remains usable for the calls that follow.
  EXPECT_GT(patch_update_game_resources_from_file(dir.c_str(), img_path.c_str(), "res", nullptr, true, HDR, LIST), 0);
  EXPECT_TRUE(log.has("new_vromfs_fn=" + img_path));
  EXPECT_EQ(patch_update_game_resources_from_file(dir.c_str(), (dir + "/none").c_str(), "res", nullptr, true, HDR, LIST), -1);

  std::string big = dir + "/big.bin";
  FILE *fp = fopen(big.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  // Growing the empty file with truncate gives it the wanted length without writing the data. The
  // limit is 134217728 bytes, and one more makes the 134217729 expected in the log.
  ASSERT_EQ(truncate(big.c_str(), GAMERES_MAX_IMAGE_FILE_SIZE + 1), 0);
  log.clear();
  EXPECT_EQ(patch_update_game_resources_from_file(dir.c_str(), big.c_str(), "res", nullptr, false, HDR, LIST), -1);
  EXPECT_TRUE(log.has("sz=134217729")) << log.dump();
}

TEST(RespackbuildTool, BuildsAFolderFromADescription)
{
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char t[] = "/tmp/sk_respackbuild_XXXXXX";
  ASSERT_TRUE(mkdtemp(t));
  std::string d = t;
  {
    // The inner block closes the stream, which puts the text on disk before the tool reads it.
    std::ofstream desc(d + "/desc.blk");
    desc << "grp{ path:t=\"a.grp\"; res{ name:t=\"x\"; data:t=\"hello\" } res{ name:t=\"y\"; size:i=8; fill:i=65 } }\n"
            "dxp{ path:t=\"t.dxp.bin\"; tex{ name:t=\"rock?Ac\"; width:i=4; height:i=4; format:i=1; data:t=\"abcd\" } }\n";
  }
  std::string tool = std::string(SK_BIN_DIR) + "/respackbuild";
  std::string cmd = tool + " " + d + "/desc.blk " + d + "/res >/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  GrpPackList grp;
  DxpPackList dxp;
  ASSERT_TRUE(loadResPackList((d + "/res/resPacks.blk").c_str(), nullptr, grp, dxp, false, nullptr));
  ASSERT_EQ(grp.size(), 1u);
  ASSERT_EQ(dxp.size(), 1u);
  EXPECT_STREQ(grp[0]->resName(1), "y");
  // "y" has no data of its own in the description: size 8 with a fill value makes its eight bytes.
  EXPECT_EQ(grp[0]->res[1].size, 8);
  EXPECT_EQ(dxp_plain_tex_name(dxp[0]->tex[0].name), "rock");
  EXPECT_TRUE(exists(d + "/res/grp_hdr.vromfs.bin"));

  // system returns a wait status, from which WEXITSTATUS takes the exit code. Wrong usage gives 2,
  // an input that cannot be read gives 1, and asking for help gives 0.
  EXPECT_EQ(WEXITSTATUS(system((tool + " >/dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(system((tool + " --bogus a b >/dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(system((tool + " " + d + "/missing.blk " + d + "/x >/dev/null 2>&1").c_str())), 1);
  EXPECT_EQ(WEXITSTATUS(system((tool + " --help >/dev/null").c_str())), 0);
  // With an error code argument remove_all reports a failure there instead of throwing, so the
  // cleanup cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(d, ec);
}
