/*
 * Checks path handling as pure text first (normalising, ASCII case folding, splitting names), then
 * the operations that reach the disk, such as creating, renaming, erasing and resolving. The disk
 * tests build a temporary tree, register its folder as a base path and then use relative names.
 * They share the global base path list without a fixture, so each one clears it before adding and
 * again at the end.
 */
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "tests/testUtil/tempFolder.h"

namespace
{
// normalize_path edits its argument in place, so literals are copied into a writable buffer first.
std::string normalized(const char *s)
{
  char buf[DFILE_PATH_BUF];
  snprintf(buf, sizeof(buf), "%s", s);
  normalize_path(buf);
  return buf;
}

using TempDir = testutil::TempFolder;

// The mode is set by chmod afterwards, because the bits given at creation are filtered by the
// umask. Mode 0 gives a file that exists but grants nobody access.
void touch(const std::string &p, mode_t mode = 0644)
{
  FILE *fp = fopen(p.c_str(), "wb");
  fputs("x", fp);
  fclose(fp);
  chmod(p.c_str(), mode);
}

bool is_dir(const std::string &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
} // namespace

// A ".." removes the folder before it, and stays when there is none, as in "../../y" or "/../x". A
// mount name, a drive and the "//" of a scheme survive. Backslashes become slashes except a
// leading one, and surrounding spaces and quotes are trimmed.
TEST(NormalizePath, Table)
{
  struct
  {
    const char *in, *out;
  } cases[] = {
    {"a/./b", "a/b"},
    {"a/b/../c", "a/c"},
    {"a/b/../../c", "c"},
    {"../../x/../y", "../../y"},
    {"/../x", "/../x"},
    {"scheme://x//y", "scheme://x/y"},
    {"%mnt/a/../b", "%mnt/b"},
    {"%mnt", "%mnt"},
    {"x", "x"},
    {"\\", "\\"},
    {"\\a\\b", "\\a/b"},
    {"a//b///c", "a/b/c"},
    {"./././a", "a"},
    {"  \"a/b\"  ", "a/b"},
    {"c:/./x", "c:/x"},
    {"a/b/..", "a/"},
    {"../a", "../a"},
  };
  for (auto &c : cases)
    EXPECT_EQ(normalized(c.in), c.out) << c.in;
  // Null is allowed; the call only has to return.
  normalize_path(nullptr);
}

TEST(CaseUtils, AsciiOnly)
{
  EXPECT_EQ(ascii_stricmp("Hello", "hELLO"), 0);
  EXPECT_LT(ascii_stricmp("abc", "abd"), 0);
  EXPECT_GT(ascii_stricmp("abc", "ab"), 0);
  EXPECT_NE(ascii_stricmp("\xC4", "\xE4"), 0); // bytes above 127 are never folded
  EXPECT_EQ(ascii_stricmp("\xC4x", "\xC4X"), 0);
  // Only the first 3 characters count, so the differing fourth is not looked at.
  EXPECT_EQ(ascii_strnicmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(ascii_strnicmp("a", "b", 0), 0);
  // The length rules here, not the terminator: comparison goes on past the zero byte and answers
  // the difference of the folded letters, -1.
  EXPECT_EQ(ascii_memicmp("a\0b", "A\0c", 3), 'B' - 'C');
  char s[] = "MiXeD\xC4";
  EXPECT_STREQ(ascii_strlwr(s), "mixed\xC4");
  EXPECT_STREQ(ascii_strupr(s), "MIXED\xC4");
  EXPECT_EQ(ascii_strlwr(nullptr), nullptr);
  EXPECT_EQ(ascii_toupper('q'), 'Q');
  // '[' directly follows 'Z' in ASCII, so this catches a range check that is off by one.
  EXPECT_EQ(ascii_tolower('['), '[');
}

TEST(PathUtils, NamesExtensionsLocations)
{
  EXPECT_STREQ(path_file_name("a\\b/c.txt"), "c.txt");
  EXPECT_STREQ(path_file_name("a/b\\c"), "c");
  EXPECT_STREQ(path_file_name(""), "");
  // Only the last dot counts, and only within the file name: the one in "dir.d" is no extension.
  EXPECT_STREQ(path_extension("dir.d/file.tar.gz"), ".gz");
  EXPECT_EQ(path_extension("dir.d/file"), nullptr);
  EXPECT_EQ(path_extension(""), nullptr);
  char buf[DFILE_PATH_BUF];
  // The folder part is normalised and keeps its final slash. A data name has no location, even
  // though it contains slashes.
  EXPECT_STREQ(path_location(buf, "a/./b/c.blk"), "a/b/");
  EXPECT_STREQ(path_location(buf, "c:file"), "c:");
  EXPECT_STREQ(path_location(buf, "plain"), "");
  EXPECT_STREQ(path_location(buf, "b64://abcd/ef"), "");
  EXPECT_STREQ(path_name_no_ext(buf, sizeof(buf), "a/b/name.ext"), "name");
  EXPECT_EQ(path_name_no_ext(buf, sizeof(buf), nullptr), nullptr);
  char small[5];
  EXPECT_STREQ(path_name_no_ext(small, sizeof(small), "abcdefgh.x"), "abcd");
  char s[8] = "a";
  append_slash(s);
  EXPECT_STREQ(s, "a/");
  append_slash(s);
  EXPECT_STREQ(s, "a/");
  // Both sides are compared after normalising and without regard to case. Null equals only null.
  EXPECT_TRUE(same_path("A/./b", "a/B"));
  EXPECT_FALSE(same_path("a", nullptr));
  EXPECT_TRUE(same_path(nullptr, nullptr));
}

TEST(FileSystemOps, MakeDirsAndMkdirUnderBasePath)
{
  TempDir t;
  std::string deep = t / "one/two/three";
  // With the mask at 0 the system removes no permission bits, so the 0755 found below is what
  // make_dirs itself asked for. The old mask is put back at once because it applies to the whole
  // process.
  mode_t old_mask = umask(0); // folders must not be world-writable even then
  EXPECT_TRUE(make_dirs(deep.c_str()));
  umask(old_mask);
  EXPECT_TRUE(is_dir(deep));
  EXPECT_TRUE(make_dirs(deep.c_str())); // already there
  struct stat st;
  stat((t / "one").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  touch(t / "file");
  EXPECT_FALSE(make_dirs((t / "file").c_str())); // a file is not a folder
  EXPECT_TRUE(make_dirs(""));

  clear_base_paths();
  std::string base = t / "missing_base/";
  add_base_path(base.c_str());
  std::string real_base = t / "";
  add_base_path(real_base.c_str());
  // The first base folder does not exist and is passed over, so both levels are created under the
  // second.
  EXPECT_TRUE(dfile_mkdir("x/y"));
  EXPECT_FALSE(is_dir(t / "missing_base")); // base folders are never created
  EXPECT_TRUE(is_dir(t / "x/y"));
  EXPECT_TRUE(dfile_dir_exists("x/y"));
  EXPECT_FALSE(dfile_dir_exists("x/nope"));
  EXPECT_TRUE(make_dir_for_file("a/b/c.txt"));
  EXPECT_TRUE(is_dir(t / "a/b"));
  EXPECT_FALSE(make_dir_for_file("b64://xx"));
  // Without a folder part there is nothing to create, which counts as success.
  EXPECT_TRUE(make_dir_for_file("nofolder.txt"));

  touch(t / "a/b/c.txt");
  EXPECT_TRUE(dfile_rename("a/b/c.txt", "a/b/d.txt"));
  EXPECT_TRUE(dd_file_exist("a/b/d.txt"));
  EXPECT_FALSE(dd_file_exist("a/b/c.txt"));
  EXPECT_TRUE(dfile_erase("./a/b/d.txt"));
  EXPECT_FALSE(dfile_erase("a/b/d.txt"));
  EXPECT_TRUE(dfile_rmdir("x/y"));
  EXPECT_FALSE(is_dir(t / "x/y"));
  clear_base_paths();
}

TEST(FileSystemOps, FileExistRules)
{
  TempDir t;
  touch(t / "readable");
  touch(t / "secret", 0);
  clear_base_paths();
  add_base_path((t / "").c_str());
  EXPECT_TRUE(dd_file_exist("readable"));
  EXPECT_TRUE(dd_file_exist((t / "readable").c_str()));
  EXPECT_FALSE(dd_file_exist("Readable")); // the file system keeps its case
  // The file is there, but with mode 0 it cannot be read, and the test for existence answers no.
  EXPECT_FALSE(dd_file_exist("secret"));
  EXPECT_FALSE(dd_file_exist(t.path.c_str())); // a folder
  EXPECT_FALSE(dd_file_exist("readable/"));
  EXPECT_FALSE(dd_file_exist(""));
  EXPECT_TRUE(dd_file_exist("b64://anything"));
  EXPECT_FALSE(dd_file_exist("asset://readable"));
  clear_base_paths();
}

TEST(Resolver, AnswersInputPointerWhenUnchanged)
{
  TempDir t;
  touch(t / "f.txt");
  std::string abs = t / "f.txt";
  // A name that is already clean comes back as the very same pointer, so a caller can tell by
  // comparing pointers that nothing changed. One with "./" in it comes back as different,
  // normalised text.
  EXPECT_EQ(resolve_file_name(abs.c_str()), abs.c_str());
  std::string messy = t / "./f.txt";
  const char *r = resolve_file_name(messy.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, messy.c_str());
  EXPECT_EQ(std::string(r), abs);

  clear_base_paths();
  add_base_path((t / "").c_str());
  r = resolve_file_name("f.txt");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), abs);
  EXPECT_EQ(resolve_file_name("none.txt"), nullptr);
  // The file exists, but the folder variant accepts folders only.
  EXPECT_EQ(resolve_dir_name("f.txt"), nullptr);
  EXPECT_EQ(std::string(resolve_dir_name(t.path.c_str())), t.path);
  clear_base_paths();
}
