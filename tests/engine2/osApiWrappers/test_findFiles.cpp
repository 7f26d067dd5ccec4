/*
 * Tests wildcard matching, the step-by-step search over folders on disk, and the collectors that
 * gather names from disk and from mounted images. The FileSearch fixture writes a real tree with
 * put(), builds images in memory with mount(), and detaches and frees them at the end. Searches
 * hold a place from a limited number until they run out or are closed, so tests that stop early
 * have to close them.
 */
#include "engine2/coreUtil/dynTab.h"
#include "engine2/ioSys/vromfs.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/findFiles.h"
#include "tools/vromfsbuild/vromfsBuild.h"
#include "tests/engine2/engineLogLines.h"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include "tests/testUtil/tempFolder.h"

using namespace engine_test;

namespace
{

// Owns the strings a collector appends: they come from string_allocator and have to go back to it,
// as the list holds bare pointers and would not free them.
struct Names
{
  DynTab<char *> list;
  ~Names() { clear(); }
  void clear()
  {
    for (char *s : list)
      string_allocator->deallocate(s);
    list.clear();
  }
  std::vector<std::string> get() const
  {
    std::vector<std::string> v;
    for (char *s : list)
      v.push_back(s);
    return v;
  }
};

class FileSearch : public ::testing::Test
{
protected:
  testutil::TempFolder tmp{"sk_find"};
  std::string root;
  std::vector<VromfsImage *> images;
  void SetUp() override
  {
    ASSERT_FALSE(tmp.path.empty());
    root = tmp.path;
    clear_base_paths();
  }
  // An image must leave the registry before its memory is freed, or lookups would go through a
  // dangling pointer.
  void TearDown() override
  {
    for (VromfsImage *i : images)
    {
      remove_vromfs(i);
      default_allocator->deallocate(i);
    }
    clear_base_paths();
  }
  // Creates missing parent folders first. A failing ASSERT leaves only this helper, and the
  // calling test carries on.
  void put(const std::string &rel, const std::string &data = "x")
  {
    std::string p = root + "/" + rel;
    (void)system(("mkdir -p \"$(dirname '" + p + "')\"").c_str());
    ASSERT_TRUE(vromfs_write_file(p, data));
  }
  // The built bytes are local and gone on return; what stays mounted is the block from
  // default_allocator, kept in images until TearDown. mount_path is not const, so callers pass an
  // array instead of a literal.
  void mount(std::vector<VromfsBuildFile> files, char *mount_path = nullptr)
  {
    std::string bytes;
    ASSERT_TRUE(vromfs_build_image(files, {}, bytes));
    VromfsImage *img = load_vromfs_from_memory(bytes.data(), (int)bytes.size(), default_allocator);
    ASSERT_NE(img, nullptr);
    add_vromfs(img, false, mount_path);
    images.push_back(img);
  }
};
} // namespace

// A '?' takes exactly one character, so "a*b?c" fails on "abc", where only the 'c' follows the
// 'b'. A '*' may take none, and "*a*a" on "banana" needs the matcher to try again after an early
// 'a'. Brackets have no special meaning, and case matters.
TEST(Wildcard, Match)
{
  struct
  {
    const char *pattern, *name;
    bool match;
  } cases[] = {
    {"a*b?c", "axxbyc", true},
    {"a*b?c", "abyc", true},
    {"a*b?c", "abc", false},
    {"", "", true},
    {"", "a", false},
    {"*", "", true},
    {"*", "anything", true},
    {"abc", "abc", true},
    {"abc", "ABC", false},
    {"a?", "a", false},
    {"[ab]", "[ab]", true},
    {"[ab]", "a", false},
    {"x**", "x", true},
    {"*.blk", "ui.blk", true},
    {"*.blk", "ui.blkx", false},
    {"*a*a", "banana", true},
    {"?*?", "q", false},
  };
  for (auto &c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST_F(FileSearch, DirectorySearchOverBasePaths)
{
  put("one/a.txt", "12345");
  put("one/b.dat");
  put("one/sub/c.txt");
  put("two/d.txt");
  add_base_path((root + "/one/").c_str());
  add_base_path((root + "/two/").c_str());

  FileFindData ff;
  std::vector<std::string> seen;
  for (bool ok = file_find_first("*.txt", 0, &ff); ok; ok = file_find_next(&ff))
  {
    seen.push_back(ff.name + std::string("@") + std::to_string(ff.basePathIndex));
    EXPECT_EQ(ff.attr, (uint32_t)FILE_ATTR_FILE);
  }
  // A folder delivers its entries in no fixed order, so the names are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt@0", "d.txt@1"}));
  // Running to the end already gave up the search, so the index is back at -1 and a further close
  // has nothing to do and answers false.
  EXPECT_EQ(ff.basePathIndex, -1);
  EXPECT_FALSE(file_find_close(&ff));

  // a mask without wildcards finds exactly that name, with its status
  ASSERT_TRUE(file_find_first("a.txt", 0, &ff));
  EXPECT_STREQ(ff.name, "a.txt");
  EXPECT_EQ(ff.size, 5);
  EXPECT_GT(ff.mtime, 0);
  EXPECT_FALSE(file_find_next(&ff));

  // folders only with the flag
  ASSERT_TRUE(file_find_first("su*", FILE_FIND_INCLUDE_FOLDERS, &ff));
  EXPECT_STREQ(ff.name, "sub");
  EXPECT_EQ(ff.attr, (uint32_t)FILE_ATTR_FOLDER);
  // This search was stopped before its end, so close still finds something to release and answers
  // true.
  EXPECT_TRUE(file_find_close(&ff));
  EXPECT_FALSE(file_find_first("su*", 0, &ff));

  // absolute masks are searched once
  ASSERT_TRUE(file_find_first((root + "/two/*").c_str(), 0, &ff));
  // -2 marks a hit that belongs to no base path, as distinct from -1 for a finished search.
  EXPECT_EQ(ff.basePathIndex, -2);
  EXPECT_STREQ(ff.name, "d.txt");
  EXPECT_FALSE(file_find_next(&ff));
  EXPECT_EQ(ff.basePathIndex, -1);

  // no base path with that folder: false and no state held
  EXPECT_FALSE(file_find_first("nowhere/*", 0, &ff));
  EXPECT_EQ(ff.state, nullptr);
  EXPECT_FALSE(file_find_close(&ff));
  EXPECT_FALSE(file_find_first("a.txt", 0, nullptr));
}

// There is one more slot in the vector than searches allowed, to hold the attempt that must fail.
// Closing search 0 lets that last one succeed, so the final loop runs from 1 and includes it.
TEST_F(FileSearch, AtMost32OpenSearches)
{
  put("f1");
  add_base_path((root + "/").c_str());
  std::vector<FileFindData> open(FILE_FIND_MAX_SEARCHES + 1);
  for (int i = 0; i < FILE_FIND_MAX_SEARCHES; i++)
    ASSERT_TRUE(file_find_first("f1", 0, &open[i])) << i;
  EXPECT_FALSE(file_find_first("f1", 0, &open[FILE_FIND_MAX_SEARCHES]));
  EXPECT_TRUE(file_find_close(&open[0]));
  EXPECT_TRUE(file_find_first("f1", 0, &open[FILE_FIND_MAX_SEARCHES]));
  for (int i = 1; i <= FILE_FIND_MAX_SEARCHES; i++)
    EXPECT_TRUE(file_find_close(&open[i]));
}

TEST_F(FileSearch, SuffixWithWildcardsIsRefused)
{
  Names n;
  g_lines.clear();
  log_hook_t prev = set_log_hook(line_hook);
  EXPECT_EQ(find_files_in_folder(n.list, "ui", "*.b?k"), 0);
  // The old hook goes back before the ASSERT, which would leave the test early on failure and keep
  // line_hook installed.
  set_log_hook(prev);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "find_files_in_folder: bad file_suffix_to_match=\"*.b?k\", no wildcard matching allowed!");
  EXPECT_EQ(n.list.size(), 0);
}

TEST_F(FileSearch, DiskAndImageNamesListedOnce)
{
  put("ui/x.blk");
  put("ui/y.blk");
  put("ui/z.txt");
  put("ui/deep/w.blk");
  add_base_path((root + "/").c_str());
  mount({{"ui/x.blk", "img"}, {"ui/v.blk", "img"}, {"ui/deep/u.blk", "img"}, {"other/q.blk", "img"}});
  char mp[] = "mnt/";
  mount({{"ui/m.blk", "img"}}, mp);

  Names n;
  n.list.push_back(dup_string("zz-before", string_allocator));
  // x.blk is on disk and in the image but counts once, so x, y and v make 3; files in ui/deep need
  // the recursive flag. The result counts only new names, while sorting covers the whole list and
  // moves the earlier "zz-before" as well.
  EXPECT_EQ(find_files_in_folder(n.list, "ui", "*.blk"), 3);
  EXPECT_EQ(n.get(), (std::vector<std::string>{"ui/v.blk", "ui/x.blk", "ui/y.blk", "zz-before"}));

  // The suffix may be written ".blk" or "*.blk", and both "*" and "*.*" accept every file. Names
  // from an image with a mount path carry that prefix, here "mnt/".
  struct
  {
    const char *folder, *suffix;
    bool images, disk, recursive;
    std::vector<std::string> want;
  } cases[] = {
    {"ui", ".blk", true, false, false, {"ui/x.blk", "ui/v.blk"}},
    {"ui", "*.blk", false, true, false, {"ui/x.blk", "ui/y.blk"}},
    {"ui", "*", false, true, false, {"ui/x.blk", "ui/y.blk", "ui/z.txt"}},
    {"ui", "*.*", true, true, true, {"ui/deep/u.blk", "ui/deep/w.blk", "ui/v.blk", "ui/x.blk", "ui/y.blk", "ui/z.txt"}},
    {"UI", ".BLK", true, false, false, {"ui/x.blk", "ui/v.blk"}}, // images are matched lower-cased
    {"mnt/ui", ".blk", true, false, false, {"mnt/ui/m.blk"}},
    {"ui", ".blk", true, false, true, {"ui/deep/u.blk", "ui/x.blk", "ui/v.blk"}},
  };
  for (auto &c : cases)
  {
    Names r;
    find_files_in_folder(r.list, c.folder, c.suffix, c.images, c.disk, c.recursive);
    std::vector<std::string> got = r.get(), want = c.want;
    if (!(c.images && c.disk)) // only the merged list is sorted
      std::sort(got.begin(), got.end()), std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.folder << " " << c.suffix << " " << c.images << c.disk << c.recursive;
  }

  Names all;
  // Covers the images alone, at any depth: four entries of the first and one of the second make 5.
  // y.blk and deep/w.blk exist only on disk and must not appear.
  EXPECT_EQ(find_files_in_all_images(all.list, ".BLK"), 5);
  std::vector<std::string> got = all.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"mnt/ui/m.blk", "other/q.blk", "ui/deep/u.blk", "ui/v.blk", "ui/x.blk"}));
}

// The skipped names are compared without case, as ".Svn" and ".GIT" show, and at any depth. The
// whole name has to match, so "gitx" is still searched.
TEST_F(FileSearch, RecursionSkipsVersionControlFolders)
{
  put("data/a.blk");
  put("data/CVS/b.blk");
  put("data/.Svn/c.blk");
  put("data/.GIT/d.blk");
  put("data/sub/.git/e.blk");
  put("data/sub/f.blk");
  put("data/sub/gitx/g.blk");
  add_base_path((root + "/").c_str());
  Names n;
  EXPECT_EQ(find_files_in_folder(n.list, "data", ".blk", false, true, true), 3);
  // The order is checked on the first element before sorting, which would hide it.
  std::vector<std::string> got = n.get();
  // files of a folder come before those of its sub-folders
  EXPECT_EQ(got[0], "data/a.blk");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"data/a.blk", "data/sub/f.blk", "data/sub/gitx/g.blk"}));
}
