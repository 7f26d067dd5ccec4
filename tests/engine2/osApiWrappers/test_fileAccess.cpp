#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/osApiWrappers/vromfsSeam.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "tests/testUtil/logLines.h"
#include "tests/testUtil/tempFolder.h"

namespace
{
// The hook is a plain function without a context argument, so what it records has to live in a
// global.
std::vector<std::string> g_missing;
void missing_hook(const char *name) { g_missing.push_back(name); }

using TempDir = testutil::TempFolder;

// Replaces any existing content. The folder must already exist, since fopen does not create it.
void write_file(const std::string &p, const char *text)
{
  FILE *fp = fopen(p.c_str(), "wb");
  fputs(text, fp);
  fclose(fp);
}

// Stops at 0 (end of data) as well as at a negative result, so a null handle, which reads as -1,
// gives an empty string.
std::string read_all(DFileHandle h)
{
  std::string s;
  char buf[64];
  int n;
  while ((n = dfile_read(h, buf, sizeof(buf))) > 0)
    s.append(buf, n);
  return s;
}

// A stand-in image registry: one image with a few entries.
struct FakeImage
{
  // With 0 the disk is tried first and the image is the fallback; with 1 the image wins.
  int prio = 0;
  // Comes back as the mtime when an image entry is queried with dfile_stat.
  int64_t stamp = 1234;
  // While this is empty the entries live in memory; otherwise it is the path of the file that
  // holds their bytes.
  std::string backing;
  bool tagged = false;
};
FakeImage g_img;
const char g_entry[] = "from image";

// The returned pointer has two meanings: the data itself for an entry in memory, or an offset cast
// to a pointer when the image has a backing file. The image is handed out before the name is
// compared, so it is set even when nothing is found.
const void *fake_find(const char *name, int64_t *out_size, VromfsImage **out_image)
{
  if (out_image)
    *out_image = (VromfsImage *)&g_img;
  if (strcmp(name, "img/a.txt") == 0)
  {
    if (!g_img.backing.empty())
    {
      if (!out_image)
        return nullptr; // file-backed entries need the caller to take the image
      *out_size = 4;
      return (const void *)intptr_t(3); // offset in the backing file
    }
    *out_size = 10;
    return g_entry;
  }
  if (strcmp(name, "img/empty.txt") == 0)
  {
    *out_size = 0;
    // Null means "not found", so an empty entry needs some other value. Address 1 must not be
    // read, which the size of 0 ensures.
    return (const void *)intptr_t(1);
  }
  return nullptr;
}
int fake_priority(const VromfsImage *i) { return ((const FakeImage *)i)->prio; }
int64_t fake_stamp(const VromfsImage *i) { return ((const FakeImage *)i)->stamp; }
const char *fake_backing(const VromfsImage *i, bool *tagged)
{
  const FakeImage *f = (const FakeImage *)i;
  *tagged = f->tagged;
  return f->backing.empty() ? nullptr : f->backing.c_str();
}
// The same function fills both lookup slots, so the two kinds of lookup give the same answers.
const VromfsFileLayerHooks fake_hooks = {fake_find, fake_find, fake_priority, fake_stamp, fake_backing, nullptr};

struct FileAccess : ::testing::Test
{
  void SetUp() override
  {
    clear_base_paths();
    g_missing.clear();
    file_missing_hook = missing_hook;
  }
  // The hooks are process-wide, so leaving them set would let later tests see the fake image.
  // Assigning a new FakeImage brings back priority 0, no backing file and no tag.
  void TearDown() override
  {
    file_missing_hook = nullptr;
    set_vromfs_file_layer_hooks(nullptr);
    g_img = FakeImage();
    clear_base_paths();
  }
};
} // namespace

// Data names need no disk: 8 base64 characters hold 6 bytes, less one for the single '=', which
// gives the 5 of "hello". The ".dds" after the padding is not part of the data.
TEST_F(FileAccess, Base64Data)
{
  DFileHandle h = dfile_open("b64://aGVsbG8=.dds", DF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dfile_length(h), 5);
  char buf[16] = {};
  EXPECT_EQ(dfile_read(h, buf, 16), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(dfile_read(h, buf, 16), 0);
  // Position 5, just past the last byte, is allowed and 6 is not. A seek before the start fails as
  // well: from 2, moving by -3 would give -1.
  EXPECT_EQ(dfile_seek_to(h, 5), 0);
  EXPECT_EQ(dfile_seek_to(h, 6), -1);
  EXPECT_EQ(dfile_seek_end(h, 1), -1);
  EXPECT_EQ(dfile_seek_end(h, -5), 0);
  EXPECT_EQ(dfile_tell(h), 0);
  EXPECT_EQ(dfile_seek_rel(h, 2), 0);
  EXPECT_EQ(dfile_seek_rel(h, -3), -1);
  // Memory data is read-only, and writing to it answers 0 bytes, not the -1 given for a null
  // handle.
  EXPECT_EQ(dfile_write(h, "x", 1), 0);
  EXPECT_EQ(dfile_printf(h, "%d", 5), 0);
  int sz = 0;
  const void *mem = dfile_mem_data(h, &sz);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(sz, 5);
  // Mapping memory data copies nothing: offset 1 is simply the data pointer plus 1. An offset
  // equal to the length leaves nothing to map and gives null.
  EXPECT_EQ(dfile_mmap(h, nullptr, 0, 1), (const char *)mem + 1);
  EXPECT_EQ(dfile_mmap(h, nullptr, 0, 5), nullptr);
  dfile_munmap((const char *)mem + 1, 2); // inside a slot: ignored
  DFileInfo fi;
  EXPECT_EQ(dfile_fstat(h, &fi), 0);
  EXPECT_EQ(fi.size, 5);
  EXPECT_EQ(fi.mtime, -1);
  EXPECT_EQ(dfile_close(h), 0);

  DFileInfo info;
  EXPECT_EQ(dfile_stat("b64://aGVsbG8=.dds", &info), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.atime, -1);
  EXPECT_EQ(info.mtime, -1);
  EXPECT_EQ(info.ctime, -1);
  // Two padding characters take away two bytes, 6 - 2 = 4.
  EXPECT_EQ(dfile_stat("b64://aGVsbA==", &info), 0);
  EXPECT_EQ(info.size, 4);
  EXPECT_EQ(dfile_stat("asset://x", &info), 2);
  EXPECT_EQ(info.size, -1);
  EXPECT_EQ(dfile_stat(nullptr, &info), -1);
}

// Each open b64 handle takes a slot, even when the names are equal. One open beyond
// DFILE_MEM_SLOTS fails, and closing any handle makes room again.
TEST_F(FileAccess, MemorySlotsRunOut)
{
  std::vector<DFileHandle> held;
  for (int i = 0; i < DFILE_MEM_SLOTS; i++)
  {
    DFileHandle h = dfile_open("b64://aGVsbG8=", DF_READ);
    ASSERT_NE(h, nullptr) << i;
    held.push_back(h);
  }
  EXPECT_EQ(dfile_open("b64://aGVsbG8=", DF_READ), nullptr);
  dfile_close(held.back());
  held.pop_back();
  DFileHandle again = dfile_open("b64://aGVsbG8=", DF_READ);
  EXPECT_NE(again, nullptr);
  // The reopened handle joins the others so that the loop closes it too; a slot kept here would be
  // missing in later tests.
  held.push_back(again);
  for (DFileHandle h : held)
    dfile_close(h);
}

TEST_F(FileAccess, GetsOnMemoryData)
{
  // "ab\nlonger\n"
  DFileHandle h = dfile_open("b64://YWIKbG9uZ2VyCg==", DF_READ);
  ASSERT_NE(h, nullptr);
  char buf[5];
  // Five bytes hold 4 characters and the terminator, so "longer" arrives as "long" and "er". The
  // newline is dropped, and the end of data gives null instead of an empty string.
  EXPECT_STREQ(dfile_gets(buf, sizeof(buf), h), "ab");
  EXPECT_STREQ(dfile_gets(buf, sizeof(buf), h), "long");
  EXPECT_STREQ(dfile_gets(buf, sizeof(buf), h), "er");
  EXPECT_EQ(dfile_gets(buf, sizeof(buf), h), nullptr);
  dfile_close(h);
  EXPECT_EQ(dfile_gets(buf, sizeof(buf), nullptr), nullptr);
}

TEST_F(FileAccess, NullHandles)
{
  char c;
  EXPECT_EQ(dfile_close(nullptr), -1);
  EXPECT_EQ(dfile_read(nullptr, &c, 1), -1);
  EXPECT_EQ(dfile_write(nullptr, &c, 1), -1);
  EXPECT_EQ(dfile_tell(nullptr), -1);
  EXPECT_EQ(dfile_length(nullptr), -1);
  EXPECT_EQ(dfile_mmap(nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(dfile_open(nullptr, DF_READ), nullptr);
  EXPECT_EQ(dfile_open("", DF_READ), nullptr);
  // A null or empty name fails without being reported as a missing file.
  EXPECT_TRUE(g_missing.empty());
}

TEST_F(FileAccess, DiskSearchOrder)
{
  TempDir t;
  mkdir((t / "b1").c_str(), 0755);
  mkdir((t / "b1/x.txt").c_str(), 0755); // a folder named like the file
  mkdir((t / "b2").c_str(), 0755);
  write_file(t / "b2/x.txt", "second");
  add_base_path((t / "b1/").c_str());
  add_base_path((t / "b2/").c_str());

  // b1 comes first, but its x.txt is a folder, so the search must go on to b2 instead of failing
  // there.
  DFileHandle h = dfile_open("x.txt", DF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_all(h), "second");
  dfile_close(h);

  // an absolute name that cannot be opened is tried again as base + name
  mkdir((t / "b2/f2_zz").c_str(), 0755);
  write_file(t / "b2/f2_zz/abs.txt", "under base");
  h = dfile_open("/f2_zz/abs.txt", DF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_all(h), "under base");
  dfile_close(h);
  EXPECT_TRUE(g_missing.empty());
  // This exists neither as an absolute path nor below b1 or b2, so the hook gets the name exactly
  // as it was asked for.
  h = dfile_open("/b2/x.txt", DF_READ);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(g_missing, (std::vector<std::string>{"/b2/x.txt"}));
  g_missing.clear();
  EXPECT_EQ(dfile_open("nope.txt", DF_READ | DF_QUIET), nullptr);
  EXPECT_TRUE(g_missing.empty());

  DFileInfo info;
  EXPECT_EQ(dfile_stat("x.txt", &info), 0);
  EXPECT_GE(info.mtime, 0);
  EXPECT_EQ(dfile_stat("nope.txt", &info), -1);
}

TEST_F(FileAccess, WriteModesAndErrors)
{
  TempDir t;
  std::string p = t / "w.bin";
  DFileHandle h = dfile_open(p.c_str(), DF_WRITE | DF_CREATE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dfile_write(h, "abc", 3), 3);
  EXPECT_EQ(dfile_printf(h, "%d", 42), 2);
  dfile_close(h);
  h = dfile_open(p.c_str(), DF_WRITE | DF_APPEND);
  dfile_write(h, "!", 1);
  dfile_close(h);
  h = dfile_open(p.c_str(), DF_RDWR);
  ASSERT_NE(h, nullptr);
  // 3 bytes from the write, 2 from printing 42 and 1 appended make 6.
  EXPECT_EQ(dfile_length(h), 6);
  EXPECT_EQ(read_all(h), "abc42!");
  dfile_close(h);

  std::optional<testutil::LogLines> log(std::in_place);
  // DF_CREATE alone does not say how the file is to be accessed, so the open is refused and
  // logged.
  EXPECT_EQ(dfile_open(p.c_str(), DF_CREATE), nullptr);
  const std::vector<std::string> lines = log->lines();
  log.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "cannot open '" + p + "', expected DF_READ or DF_WRITE or DF_RDWR or DF_APPEND in flags");

  h = dfile_open(p.c_str(), DF_READ);
  // Asks for 3 bytes from offset 2 of "abc42!". The system maps only from page boundaries, yet the
  // pointer must lead straight to the 'c', and unmapping must accept that same pointer.
  const void *m = dfile_mmap(h, nullptr, 3, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(memcmp(m, "c42", 3), 0);
  dfile_munmap(m, 3);
  dfile_close(h);

  char templ[256];
  snprintf(templ, sizeof(templ), "%s/tmpXXXXXX", t.path.c_str());
  // The chosen name is written over the X characters, so the template has to be a writable buffer.
  h = dfile_mkstemp(templ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(strstr(templ, "XXXXXX"), nullptr);
  dfile_close(h);
  EXPECT_TRUE(dd_file_exist(templ));
}

TEST_F(FileAccess, ImagesThroughTheSeam)
{
  TempDir t;
  mkdir((t / "img").c_str(), 0755);
  write_file(t / "img/a.txt", "from disk");
  add_base_path((t / "").c_str());
  set_vromfs_file_layer_hooks(&fake_hooks);

  // priority 0: the disk wins, the image is the fallback
  DFileHandle h = dfile_open("img/a.txt", DF_READ);
  EXPECT_EQ(read_all(h), "from disk");
  EXPECT_EQ(dfile_source_vromfs(h), nullptr);
  dfile_close(h);
  unlink((t / "img/a.txt").c_str());
  h = dfile_open("img/a.txt", DF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_all(h), "from image");
  EXPECT_EQ(dfile_source_vromfs(h), (VromfsImage *)&g_img);
  dfile_close(h);

  write_file(t / "img/a.txt", "from disk");
  g_img.prio = 1;
  h = dfile_open("img/a.txt", DF_READ);
  EXPECT_EQ(read_all(h), "from image");
  dfile_close(h);
  // read + create goes to disk only
  h = dfile_open("img/a.txt", DF_READ | DF_CREATE);
  EXPECT_EQ(read_all(h), "from disk");
  dfile_close(h);
  EXPECT_EQ(dfile_open("img/b.txt", DF_READ | DF_IMAGES_ONLY | DF_QUIET), nullptr);

  // An empty entry still opens: length and read both answer 0, which differs from a failed open.
  h = dfile_open("img/empty.txt", DF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dfile_length(h), 0);
  char c;
  EXPECT_EQ(dfile_read(h, &c, 1), 0);
  dfile_close(h);

  DFileInfo info;
  // With priority 1 the entry describes the file, not the disk copy: size 10 and the stamp 1234,
  // where "from disk" has only 9 bytes.
  EXPECT_EQ(dfile_stat("img/a.txt", &info), 0);
  EXPECT_EQ(info.size, 10);
  EXPECT_EQ(info.mtime, 1234);
  EXPECT_EQ(info.atime, -1);
  EXPECT_TRUE(dd_file_exist("img/empty.txt"));
}

// The fake lookup gives offset 3 and size 4, which selects "DATA" from the pack. Positions,
// lengths and mappings must count from the start of the entry, so seeking to 1 lands on the first
// 'A' and the bytes after the entry stay invisible.
TEST_F(FileAccess, FileBackedImageEntry)
{
  TempDir t;
  write_file(t / "pack.bin", "xxxDATAyyy\nzz");
  g_img.backing = t / "pack.bin";
  g_img.prio = 1;
  set_vromfs_file_layer_hooks(&fake_hooks);
  DFileHandle h = dfile_open("img/a.txt", DF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dfile_length(h), 4);
  // The entry's bytes are in a file, so there is no memory block to hand out.
  EXPECT_EQ(dfile_mem_data(h, nullptr), nullptr);
  EXPECT_EQ(read_all(h), "DATA");
  EXPECT_EQ(dfile_seek_to(h, 1), 0);
  char buf[16];
  EXPECT_STREQ(dfile_gets(buf, sizeof(buf), h), "ATA"); // cut at the entry's end
  EXPECT_EQ(dfile_tell(h), 4);
  // Length 0 asks for everything from the offset to the end of the entry.
  const void *m = dfile_mmap(h, nullptr, 0, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(memcmp(m, "DATA", 4), 0);
  dfile_munmap(m, 4);
  dfile_close(h);
  // file-backed entries do not count for the plain existence test
  EXPECT_FALSE(dd_file_exist("img/a.txt"));
  g_img.tagged = true;
  // Only the tag has changed since the successful open above, so the tag alone makes the open
  // fail.
  EXPECT_EQ(dfile_open("img/a.txt", DF_READ | DF_QUIET), nullptr);
}
