/*
 * Tests the VROMFS image code from end to end. Images are built in memory, loaded from bytes or
 * from files in a temporary folder, mounted, and read back through lookups and ordinary file
 * opens. The mount registry outlives a test, so the fixture records what it mounts and removes it
 * afterwards. How an image is released depends on how it was made. Further tests damage chosen
 * bytes or words to pin down what the loaders refuse, and run the vromfsbuild tool through the
 * shell to check its exit status and messages.
 */
#include "engine2/ioSys/digest.h"
#include "engine2/ioSys/vromfs.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "tools/vromfsbuild/vromfsBuild.h"
#include "tests/engine2/engineLogLines.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "tests/testUtil/tempFolder.h"

using namespace engine_test;

namespace
{

// The capitals in UI/x.blk matter: lookups ask for ui/x.blk and must still succeed.
std::vector<VromfsBuildFile> two_files() { return {{"a.blk", "alpha"}, {"UI/x.blk", "x content"}}; }

// The default file set applies only when the argument is left out; an explicit {} builds an image
// with no names. A failed build is reported but does not stop the test, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::string build(const VromfsBuildOptions &o, std::vector<VromfsBuildFile> files = two_files())
{
  std::string img, err;
  EXPECT_TRUE(vromfs_build_image(files, o, img, &err)) << err;
  return img;
}

// Reads 256 bytes at a time until dfile_read returns 0 or less, so 5000 bytes need at least 20
// reads. An error also ends the loop and shows up as a short string. The caller closes the handle.
std::string read_handle(DFileHandle h)
{
  std::string s;
  char buf[256];
  int n;
  while ((n = dfile_read(h, buf, sizeof(buf))) > 0)
    s.append(buf, n);
  return s;
}

// Searches the mounted images, so the path needs its mount prefix, and the earliest slot holding
// the name answers. Use it only for images with their contents in memory, as the result is read as
// a pointer to size bytes.
std::string entry(VromfsImage *img, const char *path)
{
  int64_t size = 0;
  VromfsImage *src = nullptr;
  const char *p = (const char *)vromfs_find_in_images(path, &size, &src);
  return p ? std::string(p, size) : std::string("<none>");
}

// A plain image has its body right after the 16-byte header. With the magic VRFx an extension
// comes between, and its first 16-bit word is its own length: a length of 12 puts the body at 16 +
// 12 = 28.
int body_start(const std::string &img)
{
  return memcmp(img.data(), "VRFx", 4) == 0 ? 16 + *(const uint16_t *)(img.data() + 16) : 16;
}

// Gives a test its own folder and freshly set base paths. The mounted list lets TearDown unmount
// images even when an ASSERT leaves the test early, but it does not free them. A test that calls
// remove_vromfs directly must also take the image out of this list.
class Vromfs : public ::testing::Test
{
protected:
  testutil::TempFolder tmp{"sk_vromfs"};
  std::string dir;
  std::vector<VromfsImage *> mounted;
  void SetUp() override
  {
    // With an empty path, file() would write to the root folder, for example /img.vromfs. A fatal
    // failure in SetUp makes gtest skip the test body.
    ASSERT_FALSE(tmp.path.empty());
    dir = tmp.path;
    clear_base_paths();
    add_base_path("");
  }
  void TearDown() override
  {
    for (VromfsImage *i : mounted)
      remove_vromfs(i);
    clear_base_paths();
  }
  // Loops reuse one name, so a write has to replace the earlier file. A failed write is reported,
  // and the path is returned all the same.
  std::string file(const std::string &name, const std::string &bytes)
  {
    std::string p = dir + "/" + name;
    EXPECT_TRUE(vromfs_write_file(p, bytes));
    return p;
  }
  // The registry keeps the pointer mp and lower-cases the text in place. It must therefore be a
  // writable array that lives until the image is removed, or null for no mount path. Setting first
  // puts the image ahead of those already mounted.
  void mount(VromfsImage *img, char *mp, bool first = false)
  {
    add_vromfs(img, first, mp);
    mounted.push_back(img);
  }
  // The image must be in the mounted list, because erasing the end iterator is undefined. Its
  // memory stays with the caller.
  void unmount(VromfsImage *img)
  {
    remove_vromfs(img);
    mounted.erase(std::find(mounted.begin(), mounted.end(), img));
  }
};
} // namespace

TEST_F(Vromfs, MountedImageServesFileOpens)
{
  std::string bytes = build({});
  LogCapture log;
  VromfsImage *img = load_vromfs_from_memory(bytes.data(), (int)bytes.size(), default_allocator);
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(log.has("loaded vromfs dump <mem://> MD5="));
  EXPECT_EQ(img->priority, 1);
  // Bytes in memory have no file time, so the stamp is -1; loading from a file gives another
  // value.
  EXPECT_EQ(img->timeStamp, -1);
  EXPECT_EQ(img->nameCount, 2u);

  char buf[] = "Res/";
  mount(img, buf);
  EXPECT_STREQ(buf, "res/");
  EXPECT_STREQ(get_vromfs_mount_path(img), "res/");

  DFileHandle h = dfile_open("res/ui/x.blk", DF_READ);
  ASSERT_NE(h, nullptr);
  // Proves that the image served the open, not a file on disk.
  EXPECT_EQ(dfile_source_vromfs(h), img);
  EXPECT_EQ(read_handle(h), "x content");
  dfile_close(h);
  EXPECT_EQ(entry(img, "RES\\a.blk"), "alpha"); // normalised and lower-cased
  EXPECT_EQ(entry(img, "a.blk"), "<none>");     // outside the mount path
  EXPECT_EQ(entry(img, "res/b.blk"), "<none>");

  // through a named mount onto the empty folder
  set_named_mount("mnt", ".");
  int64_t size = 0;
  EXPECT_NE(vromfs_find_file("%mnt/res/a.blk", &size), nullptr);
  EXPECT_EQ(size, 5);
  // Takes the named mount away again so that it does not carry over into later tests.
  set_named_mount("mnt", nullptr);

  // Compares addresses, not text: removal hands back the very buffer that was given to mount().
  EXPECT_EQ(remove_vromfs(img), buf);
  // The image was removed directly, so the list is emptied by hand. Otherwise TearDown would pass
  // on an image that is already deallocated.
  mounted.clear();
  EXPECT_EQ(dfile_open("res/ui/x.blk", DF_READ | DF_QUIET), nullptr);
  default_allocator->deallocate(img);
}

TEST_F(Vromfs, PackingsRoundTripThroughTheBuilder)
{
  std::string big(100000, 'q');
  // Puts a letter from a to w at every third byte: index 3 gives d, and index 24 gives b, as 24 %
  // 23 = 1. The data still compresses but is not one single run.
  for (size_t i = 0; i < big.size(); i += 3)
    big[i] = char('a' + i % 23);
  std::vector<VromfsBuildFile> files = {{"big.bin", big}, {"empty.txt", ""}, {"sub/dir/n.blk", "n"}};
  struct
  {
    VromfsPack pack;
    bool ext;
  } cases[] = {{VromfsPack::Stored, false}, {VromfsPack::Zlib, false}, {VromfsPack::Zstd, false}, {VromfsPack::Zstd, true},
    {VromfsPack::Zlib, true}};
  for (auto &c : cases)
  {
    VromfsBuildOptions o;
    o.pack = c.pack;
    o.extended = c.ext;
    o.extSize = 12; // with bytes beyond the known fields
    o.extVersion = 0x01020304;
    o.extFlags = 7;
    std::string bytes = build(o, files);
    // The header word at byte 12 combines the packed size, under a mask, with a flag bit for Zstd.
    // A size of zero marks a stored body.
    const uint32_t packed_word = *(const uint32_t *)(bytes.data() + 12);
    EXPECT_EQ((packed_word & VROMFS_PACKED_SIZE_MASK) != 0, c.pack != VromfsPack::Stored);
    EXPECT_EQ((packed_word & VROMFS_PACKED_ZSTD) != 0, c.pack == VromfsPack::Zstd);

    std::string path = file("img.vromfs", bytes);
    VromfsImage *m = load_vromfs_from_memory(bytes.data(), (int)bytes.size(), default_allocator);
    VromfsImage *d = load_vromfs_dump(path.c_str(), default_allocator);
    ASSERT_TRUE(m && d) << (int)c.pack << c.ext;
    EXPECT_NE(d->timeStamp, -1);
    // Both images use the prefix pk/, so the first must be unmounted before the second is mounted,
    // or its slot would answer for both.
    for (VromfsImage *img : {m, d})
    {
      EXPECT_EQ(img->version, c.ext ? 0x01020304u : 0u);
      EXPECT_EQ(img->flags, c.ext ? 7 : 0);
      char mp[] = "pk/";
      mount(img, mp);
      EXPECT_EQ(entry(img, "pk/big.bin"), big);
      EXPECT_EQ(entry(img, "pk/sub/dir/n.blk"), "n");
      // Starts at -1, so that a 0 afterwards proves the lookup wrote it.
      int64_t size = -1;
      // The address 1 is only a non-null marker and must not be read through.
      EXPECT_EQ(vromfs_find_in_images("pk/empty.txt", &size), (const void *)1); // empty, yet found
      EXPECT_EQ(size, 0);
      DFileHandle h = dfile_open("pk/empty.txt", DF_READ);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(dfile_length(h), 0);
      dfile_close(h);
      unmount(img);
      default_allocator->deallocate(img);
    }
    EXPECT_EQ(read_vromfs_version(path.c_str()), c.ext ? 0x01020304u : 0u);
    unsigned char md5[16], want[16];
    ASSERT_TRUE(read_vromfs_md5(path.c_str(), md5));
    std::string body;
    ASSERT_TRUE(vromfs_build_body(files, body));
    // The digest covers the unpacked body, so one reference built from the files fits every
    // packing in the table.
    md5_digest(body.data(), (int)body.size(), want);
    EXPECT_EQ(memcmp(md5, want, 16), 0);
  }
}

TEST_F(Vromfs, WrongMd5IsRefused)
{
  std::string bytes = build({});
  std::string good = file("good.vromfs", bytes);
  // Without a signature the MD5 is the last 16 bytes, so the third byte from the end belongs to
  // the digest. The body itself is intact, yet the load must fail.
  bytes[bytes.size() - 3] ^= 1;
  std::string bad = file("bad.vromfs", bytes);
  VromfsImage *g = load_vromfs_dump(good.c_str(), default_allocator);
  ASSERT_NE(g, nullptr);
  default_allocator->deallocate(g);
  EXPECT_EQ(load_vromfs_dump(bad.c_str(), default_allocator), nullptr);
  // without the MD5 tail nothing is checked
  VromfsBuildOptions o;
  o.md5 = false;
  std::string plain = file("plain.vromfs", build(o));
  VromfsImage *p = load_vromfs_dump(plain.c_str(), default_allocator);
  ASSERT_NE(p, nullptr);
  default_allocator->deallocate(p);
  unsigned char md5[16];
  EXPECT_FALSE(read_vromfs_md5(plain.c_str(), md5));
  EXPECT_EQ(load_vromfs_dump((dir + "/missing").c_str(), default_allocator, nullptr, nullptr, DF_QUIET), nullptr);
}

namespace
{
// The check is a plain function without a user pointer, so it takes its answer from these globals
// and leaves its findings in them. The count and the answer have to be set again before each case.
int g_check_calls;
bool g_check_answer;
int g_signed_parts;
std::string g_sig;
// The parts array ends with a null pointer and is counted up to it. For an unsigned file both
// parts and sig are null, recorded as 0 parts and an empty string.
bool check_sig(const void *const *parts, const uint32_t *sizes, const void *sig, int sig_size)
{
  g_check_calls++;
  g_signed_parts = 0;
  if (parts)
    while (parts[g_signed_parts])
      g_signed_parts++;
  g_sig = sig ? std::string((const char *)sig, sig_size) : "";
  return g_check_answer;
}
} // namespace

TEST_F(Vromfs, SignatureCheck)
{
  std::string unsigned_img = file("u.vromfs", build({}));
  VromfsBuildOptions o;
  o.signature = "SIGNATURE";
  std::string signed_img = file("s.vromfs", build(o));
  // Set after signed_img is written, so that file is not affected. The options keep both the
  // signature and this flag for the last image of the test.
  o.signedBody = true;
  std::string body_signed = file("b.vromfs", build(o));
  static const char extra_bytes[] = "extra";
  // The length 5 leaves out the terminating zero of the literal.
  VromfsExtraBytes extra = {extra_bytes, 5};

  struct
  {
    const std::string *path;
    bool answer;
    bool loads;
    int parts;
    const char *sig;
  } cases[] = {
    {&unsigned_img, false, false, 0, ""},                                          // the all-null call refuses an unsigned file
    {&unsigned_img, true, true, 0, ""}, {&signed_img, true, true, 4, "SIGNATURE"}, // header, stored bytes, MD5, extra bytes
    {&signed_img, false, false, 4, "SIGNATURE"}, {&body_signed, true, true, 2, "SIGNATURE"}, // unpacked body, extra bytes
  };
  for (auto &c : cases)
  {
    g_check_calls = 0;
    g_check_answer = c.answer;
    VromfsImage *img = load_vromfs_dump(c.path->c_str(), default_allocator, check_sig, &extra);
    EXPECT_EQ(img != nullptr, c.loads) << *c.path;
    // One call for each load, even for an unsigned file, is what lets a check insist on a
    // signature.
    EXPECT_EQ(g_check_calls, 1);
    EXPECT_EQ(g_signed_parts, c.parts);
    EXPECT_EQ(g_sig, c.sig);
    if (img)
      default_allocator->deallocate(img);
  }
  // a signature with a wrong MD5 is accepted when the check says so: the MD5 is not compared then
  std::string bytes = build(o);
  // The file ends with the MD5 and then the 9 characters of the signature, so size - 9 - 1 is the
  // last byte of the MD5.
  bytes[bytes.size() - 9 - 1] ^= 1;
  std::string p = file("m.vromfs", bytes);
  g_check_answer = true;
  VromfsImage *img = load_vromfs_dump(p.c_str(), default_allocator, check_sig);
  EXPECT_NE(img, nullptr);
  if (img)
    default_allocator->deallocate(img);
}

TEST_F(Vromfs, ScrambleWindows)
{
  // The first 16 bytes change once there are that many. From size 32 on there is also a 16-byte
  // tail window, which ends at the size rounded down to a multiple of 4. For 37 that gives 20 to
  // 36 and leaves byte 36 alone; 31 has no tail.
  struct
  {
    uint32_t size;
    int head_changed, tail_from, tail_to;
  } cases[] = {{15, 0, 0, 0}, {16, 16, 0, 0}, {31, 16, 0, 0}, {32, 16, 16, 32}, {37, 16, 20, 36}, {64, 16, 48, 64}};
  for (auto &c : cases)
  {
    // Starting from zeros makes any changed byte show up as non-zero.
    std::vector<uint8_t> buf(c.size, 0), orig = buf;
    vromfs_scramble_packed(buf.data(), c.size);
    for (uint32_t i = 0; i < c.size; i++)
    {
      bool in_window = (int)i < c.head_changed || ((int)i >= c.tail_from && (int)i < c.tail_to);
      if (!in_window)
      {
        EXPECT_EQ(buf[i], 0) << c.size << " byte " << i;
      }
    }
    int changed = 0;
    for (uint32_t i = 0; i < c.size; i++)
      changed += buf[i] != 0;
    // Below 16 bytes nothing has to change, so the added 1 lets that case pass. Larger sizes need
    // at least one changed byte.
    EXPECT_GT(changed + (c.size < 16 ? 1 : 0), 0) << c.size;
    // The scrambling is its own inverse, so a second pass must restore the buffer.
    vromfs_scramble_packed(buf.data(), c.size);
    EXPECT_EQ(buf, orig) << c.size;
  }
}

TEST_F(Vromfs, BadImagesAreRefused)
{
  std::string good = build({});
  int bs = body_start(good);
  // Captures nothing, so it converts to the plain function pointer that spoil expects.
  auto w32 = [](std::string &s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); };

  struct
  {
    const char *what;
    // Receives the image, the start of its body and the word writer. Within the body, 0 and 4 hold
    // the name table and count, 16 and 20 the data table and count, and 40 the backing marker. The
    // name offsets start at 48; two of them at 8 bytes each put the first data entry at 48 + 16 =
    // 64.
    void (*spoil)(std::string &, int, void (*)(std::string &, size_t, uint32_t));
    // False for a wrong magic, target or length, which fail without the word "refused" in the log.
    // Damaged tables inside the body must be logged.
    bool logged;
  } cases[] = {
    {"magic", [](std::string &s, int, auto) { s[0] = 'X'; }, false},
    {"target", [](std::string &s, int, auto) { s[6] = 'Z'; }, false},
    {"truncated", [](std::string &s, int, auto) { s.resize(s.size() - 40); }, false},
    {"body below 48", [](std::string &s, int, auto w) { w(s, 8, 40); }, false},
    {"name table past the body", [](std::string &s, int b, auto w) { w(s, b + 0, 0x7FFFFF00); }, true},
    {"name count too big", [](std::string &s, int b, auto w) { w(s, b + 4, 100000); }, true},
    {"data table past the body", [](std::string &s, int b, auto w) { w(s, b + 16, 0x7FFFFF00); }, true},
    {"file data past the body", [](std::string &s, int b, auto w) { w(s, b + 48 + 16 + 4, 0x100000); }, true},
    {"name offset past the body", [](std::string &s, int b, auto w) { w(s, b + 48, 0x100000); }, true},
    {"backing marker", [](std::string &s, int b, auto w) { w(s, b + 40, 1); }, true},
    {"fewer data entries than names", [](std::string &s, int b, auto w) { w(s, b + 20, 1); }, true},
  };
  for (auto &c : cases)
  {
    // A fresh copy for each case keeps the damage from adding up.
    std::string bad = good;
    c.spoil(bad, bs, w32);
    LogCapture log;
    EXPECT_EQ(load_vromfs_from_memory(bad.data(), (int)bad.size(), default_allocator), nullptr) << c.what;
    EXPECT_EQ(log.has("refused"), c.logged) << c.what;
    int de, sc;
    EXPECT_EQ(make_vromfs_over_buffer(bad.data(), (int)bad.size(), default_allocator, &de, &sc), nullptr) << c.what;
  }
  // One byte less than the 16-byte header.
  EXPECT_EQ(load_vromfs_from_memory(good.data(), 15, default_allocator), nullptr);

  // corrupt packed bodies fail instead of being read
  for (VromfsPack pk : {VromfsPack::Zlib, VromfsPack::Zstd})
  {
    VromfsBuildOptions o;
    o.pack = pk;
    std::string b = build(o);
    // The offset was taken from the plain image but fits here too, since neither image has an
    // extension.
    b[bs + 20] ^= 0x55;
    b[bs + 21] ^= 0x55;
    EXPECT_EQ(load_vromfs_from_memory(b.data(), (int)b.size(), default_allocator), nullptr);
  }

  // a packed body may not claim more than it can hold: refused before memory is taken for it
  for (VromfsPack pk : {VromfsPack::Zlib, VromfsPack::Zstd})
    for (uint32_t claim : {0xFF0000C0u, 0x00100000u})
    {
      VromfsBuildOptions o;
      o.pack = pk;
      std::string b = build(o);
      // The word at byte 8 is the unpacked body size. Two tiny files now claim 1 MiB or almost 4
      // GiB, and the log must show that the claim itself was refused.
      w32(b, 8, claim);
      LogCapture log;
      EXPECT_EQ(load_vromfs_from_memory(b.data(), (int)b.size(), default_allocator), nullptr) << claim;
      EXPECT_TRUE(log.has("refused")) << (int)pk << " " << claim;
      std::string path = file("claim.vromfs", b);
      EXPECT_EQ(load_vromfs_dump(path.c_str(), default_allocator), nullptr);
    }
  {
    // a stored dump whose header asks for more than the file holds
    std::string b = good;
    w32(b, 8, 0x7FFFFFF0u);
    std::string path = file("short.vromfs", b);
    EXPECT_EQ(load_vromfs_dump(path.c_str(), default_allocator), nullptr);
  }

  // an image with no names loads and finds nothing
  std::string empty = build({}, {});
  VromfsImage *img = load_vromfs_from_memory(empty.data(), (int)empty.size(), default_allocator);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->nameCount, 0u);
  mount(img, nullptr);
  EXPECT_EQ(entry(img, "a.blk"), "<none>");
  unmount(img);
  default_allocator->deallocate(img);
}

TEST_F(Vromfs, RegistryOrderAndSlots)
{
  std::string a = build({}, {{"f.txt", "from A"}});
  std::string b = build({}, {{"f.txt", "from B"}});
  VromfsImage *ia = load_vromfs_from_memory(a.data(), (int)a.size(), default_allocator);
  VromfsImage *ib = load_vromfs_from_memory(b.data(), (int)b.size(), default_allocator);
  mount(ia, nullptr);
  mount(ib, nullptr);
  EXPECT_EQ(entry(ia, "f.txt"), "from A"); // slot order
  unmount(ib);
  mount(ib, nullptr, true);
  EXPECT_EQ(entry(ia, "f.txt"), "from B");
  int n = 0;
  // The pointer is used again after a removal further down, so the registry must keep its slots in
  // place.
  VromfsImage *const *list = get_vromfs_list(&n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(list[0], ib);
  EXPECT_EQ(list[1], ia);

  // Static, so that the hook can write to it from a lambda without captures.
  static VromfsImage *unmounted_seen;
  unmounted_seen = nullptr;
  vromfs_unmount_hook = [](VromfsImage *i) { unmounted_seen = i; };
  char mp[] = "Some/Where/";
  EXPECT_EQ(set_vromfs_mount_path(ia, mp), nullptr);
  EXPECT_STREQ(mp, "some/where/");
  EXPECT_EQ(remove_vromfs(ia), mp); // the last occupied slot
  mounted.erase(std::find(mounted.begin(), mounted.end(), ia));
  EXPECT_EQ(unmounted_seen, ia);
  // Without this reset, later removals in this and other tests would still call the hook.
  vromfs_unmount_hook = nullptr;
  get_vromfs_list(&n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(list[1], nullptr);
  EXPECT_EQ(remove_vromfs(ia), nullptr);
  EXPECT_EQ(get_vromfs_mount_path(ia), nullptr);

  EXPECT_EQ(replace_vromfs_at(0, ia), ib);
  // A replacement returns the previous occupant. Slot 1 has been empty since ia was removed, and
  // 64 is one past the last slot, so both calls return null.
  EXPECT_EQ(replace_vromfs_at(1, ib), nullptr);
  EXPECT_EQ(replace_vromfs_at(64, ib), nullptr);
  EXPECT_EQ(replace_vromfs_at(0, ib), ia);

  // a full registry ignores further mounts
  std::vector<VromfsImage *> extra;
  // Image ib already holds one of the 64 slots, so 63 of these 70 fit and 7 are turned away.
  for (int i = 0; i < 70; i++)
  {
    VromfsImage *x = make_vromfs_memory_entry(default_allocator, "z", 1, "z.txt", false);
    extra.push_back(x);
    add_vromfs(x, false, nullptr);
  }
  get_vromfs_list(&n);
  EXPECT_EQ(n, 64);
  for (VromfsImage *x : extra)
  {
    // Also runs for the 7 that never got a slot; removing an image that is not mounted just
    // returns null, as checked with ia above.
    remove_vromfs(x);
    release_vromfs_via_owner(x);
  }
  get_vromfs_list(&n);
  EXPECT_EQ(n, 1);
  default_allocator->deallocate(ia);
  default_allocator->deallocate(ib);
  unmount(ib);
}

TEST_F(Vromfs, PackKeepsContentsInTheFile)
{
  std::vector<VromfsBuildFile> files = {{"one.txt", "first file"}, {"two/deep.txt", std::string(5000, 'd')}};
  VromfsBuildOptions o;
  o.extended = true;
  std::string path = file("pack.vromfs", build(o, files));
  VromfsImage *img = open_vromfs_pack(path.c_str(), default_allocator);
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(vromfs_is_file_backed(img));
  EXPECT_STREQ(vromfs_backing_path(img), path.c_str());
  char mp[] = "pack/";
  mount(img, mp);
  int64_t size = 0;
  EXPECT_EQ(vromfs_find_in_images("pack/one.txt", &size), nullptr); // file-backed: only with an out image
  VromfsImage *src = nullptr;
  EXPECT_NE(vromfs_find_in_images("pack/one.txt", &size, &src), nullptr);
  EXPECT_EQ(src, img);
  DFileHandle h = dfile_open("pack/two/deep.txt", DF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_handle(h), std::string(5000, 'd'));
  dfile_close(h);
  h = dfile_open("pack/one.txt", DF_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_handle(h), "first file");
  dfile_close(h);
  unmount(img);
  // A file-backed pack goes through release_vromfs_image, unlike loaded dumps, which take a single
  // deallocate call.
  release_vromfs_image(img, default_allocator);

  // packed images cannot be opened as packs
  o.pack = VromfsPack::Zlib;
  std::string zp = file("z.vromfs", build(o, files));
  {
    LogCapture log;
    EXPECT_EQ(open_vromfs_pack(zp.c_str(), default_allocator), nullptr);
    EXPECT_TRUE(log.has("open_vromfs_pack <" + zp + ">  failed"));
  }
  {
    LogCapture log;
    // The quiet flag changes only the logging; the packed image is still refused.
    EXPECT_EQ(open_vromfs_pack(zp.c_str(), default_allocator, DF_QUIET), nullptr);
    EXPECT_FALSE(log.has("failed"));
  }
}

TEST_F(Vromfs, ImagesOverCallerBuffersAndSingleEntries)
{
  std::string bytes = build({});
  int dir_end = 0, size_check = 0;
  // The image uses the bytes where they are, so the buffer must outlive it.
  VromfsImage *img = make_vromfs_over_buffer(bytes.data(), (int)bytes.size(), default_allocator, &dir_end, &size_check);
  ASSERT_NE(img, nullptr);
  // Counted from the start of the buffer, hence the 16 header bytes on top of dirSize.
  EXPECT_EQ(dir_end, 16 + (int)img->dirSize);
  EXPECT_EQ(size_check, *(const int *)(bytes.data() + 8)); // body smaller than the buffer (MD5 follows)
  mount(img, nullptr);
  int64_t size = 0;
  const char *p = (const char *)vromfs_find_in_images("ui/x.blk", &size);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p > bytes.data() && p < bytes.data() + bytes.size()); // points into the caller's bytes
  unmount(img);
  default_allocator->deallocate(img);
  std::string zl;
  VromfsBuildOptions o;
  o.pack = VromfsPack::Zlib;
  zl = build(o);
  // Entries point straight into the caller's buffer, so a packed body cannot be served this way.
  EXPECT_EQ(make_vromfs_over_buffer(zl.data(), (int)zl.size(), default_allocator, &dir_end, &size_check), nullptr);

  // one-entry images
  std::string disk = file("real.bin", "0123456789");
  // The numbers are offset and length: 3 bytes from offset 4 of 0123456789 give 456.
  VromfsImage *fe = make_vromfs_file_entry(default_allocator, disk.c_str(), 4, 3, "Mapped\\Part.bin");
  VromfsImage *fz = make_vromfs_file_entry(default_allocator, disk.c_str(), 0, 2, "start.bin");
  // Static storage matters for ref.bin, whose image refers to these bytes without copying them.
  static const char mem_bytes[] = "memory bytes";
  VromfsImage *me = make_vromfs_memory_entry(default_allocator, mem_bytes, 6, "mem.bin", true);
  VromfsImage *mr = make_vromfs_memory_entry(default_allocator, mem_bytes, 12, "ref.bin", false);
  ASSERT_TRUE(fe && fz && me && mr);
  EXPECT_STREQ(fe->names[0], "mapped/part.bin");
  // Offset 0 is kept as -1, so the pointer is not null even at the start of the file.
  EXPECT_EQ(fz->data[0].ptr, (const char *)-1);
  for (VromfsImage *i : {fe, fz, me, mr})
    mount(i, nullptr);
  struct
  {
    const char *name, *content;
  } cases[] = {{"mapped/part.bin", "456"}, {"start.bin", "01"}, {"mem.bin", "memory"}, {"ref.bin", "memory bytes"}};
  for (auto &c : cases)
  {
    DFileHandle h = dfile_open(c.name, DF_READ);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(read_handle(h), c.content) << c.name;
    dfile_close(h);
  }
  EXPECT_NE(me->data[0].ptr, mem_bytes); // copied
  EXPECT_EQ(mr->data[0].ptr, mem_bytes);
  for (VromfsImage *i : {fe, fz, me, mr})
  {
    unmount(i);
    release_vromfs_via_owner(i);
  }
}

TEST_F(Vromfs, CommandLineToolPacksAFolder)
{
  std::string src = dir + "/src";
  (void)system(
    ("mkdir -p '" + src + "/UI' && printf 'abc' > '" + src + "/a.blk' && printf 'nested' > '" + src + "/UI/X.blk'").c_str());
  std::string nm = file("names.bin", std::string(48, 'N'));
  std::string out = dir + "/out.vromfs";
  // The single quotes keep each path one argument even if it contains spaces.
  std::string cmd = std::string(SK_BIN_DIR) + "/vromfsbuild --pack zstd --version 9 --namemap '" + nm + "' '" + src + "' '" +
                    out + "'";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(read_vromfs_version(out.c_str()), 9u);
  VromfsImage *img = load_vromfs_dump(out.c_str(), default_allocator);
  ASSERT_NE(img, nullptr);
  // Two files from the folder plus the name map.
  ASSERT_EQ(img->nameCount, 3u);
  EXPECT_STREQ(img->names[0], "a.blk");
  EXPECT_STREQ(img->names[1], "ui/x.blk");
  EXPECT_STREQ(img->names[2], "\xff?nm"); // the name-map file sorts last
  mount(img, nullptr);
  EXPECT_EQ(entry(img, "ui/x.blk"), "nested");
  EXPECT_EQ(entry(img, "\xff?nm"), std::string(48, 'N'));
  unmount(img);
  default_allocator->deallocate(img);

  std::string bad = std::string(SK_BIN_DIR) + "/vromfsbuild --pack lzma '" + src + "' '" + out + "' 2>/dev/null";
  EXPECT_NE(system(bad.c_str()), 0);
  std::string missing = std::string(SK_BIN_DIR) + "/vromfsbuild '" + dir + "/nope' '" + out + "' 2>/dev/null";
  EXPECT_NE(system(missing.c_str()), 0);
}

namespace
{
// Runs CMD with stderr folded into stdout; answers the exit status.
int run_tool(const std::string &cmd, std::string &out)
{
  out.clear();
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p)
    return -1;
  char buf[512];
  size_t n;
  // Reads to the end of the output before pclose, so the tool cannot block on a full pipe.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  int st = pclose(p);
  // Death by a signal gives -1, as does a failed popen, which no real exit status from 0 to 255
  // can match.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
} // namespace

TEST_F(Vromfs, LinksAreNamedByTheirOwnPathAndNeverLeadOutside)
{
  std::string src = dir + "/src";
  ASSERT_EQ(system(("mkdir -p '" + src + "/sub' && printf 'in' > '" + src + "/sub/real.blk' && printf 'secret' > '" + dir +
                    "/outside.txt'")
                     .c_str()),
    0);
  // The link text is relative to the folder holding the link, so it leads to src/sub/real.blk.
  ASSERT_EQ(symlink("sub/real.blk", (src + "/alias.blk").c_str()), 0);
  // Following it would lead from sub back to src, and round again without end.
  ASSERT_EQ(symlink("..", (src + "/sub/up").c_str()), 0); // a folder link is not followed

  std::vector<VromfsBuildFile> files;
  std::string err;
  ASSERT_TRUE(vromfs_collect_folder(src, files, &err)) << err;
  std::vector<std::string> names;
  for (const VromfsBuildFile &f : files)
  {
    names.push_back(f.name);
    EXPECT_EQ(f.data, "in") << f.name;
  }
  // Sorted first, so the test does not depend on the order in which the folder is read.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias.blk", "sub/real.blk"}));

  for (const std::string &target : {dir + "/outside.txt", std::string("../outside.txt"), std::string("/etc/hostname")})
  {
    // Creating a link fails when the name exists. In the first round there is nothing to delete,
    // so the result is ignored.
    unlink((src + "/leak").c_str());
    ASSERT_EQ(symlink(target.c_str(), (src + "/leak").c_str()), 0);
    files.clear();
    EXPECT_FALSE(vromfs_collect_folder(src, files, &err)) << target;
    EXPECT_NE(err.find("link leads outside the folder: " + src + "/leak"), std::string::npos) << err;

    std::string out;
    std::string image = dir + "/leak.vromfs";
    // Status 1 stands for a failed build, while bad arguments give 2.
    EXPECT_EQ(run_tool(std::string(SK_BIN_DIR) + "/vromfsbuild '" + src + "' '" + image + "'", out), 1) << target;
    EXPECT_NE(out.find("link leads outside the folder"), std::string::npos) << out;
    EXPECT_NE(access(image.c_str(), F_OK), 0) << "no image is written";
  }
}

// A ".." counts only as a whole path component: a..b/c.. is accepted, but a/.. is refused although
// it goes no higher than the root. Absolute names and backslash separators are covered too.
TEST(VromfsBuild, EntryNamesStayBelowTheRoot)
{
  struct Case
  {
    const char *name;
    bool ok;
  } cases[] = {{"a/b.blk", true}, {"a..b/c..", true}, {"../x", false}, {"a/../../x", false}, {"/etc/x", false}, {"a/..", false},
    {"\\\\..\\\\x", false}};
  for (const Case &c : cases)
  {
    std::string body, err;
    EXPECT_EQ(vromfs_build_body({{c.name, "x"}}, body, &err), c.ok) << c.name << " " << err;
  }
}

// The arguments reach the shell unquoted and are split there, so "a b c" becomes three of them and
// c is the extra one. Usage errors exit with 2 and help with 0.
TEST(VromfsBuild, ToolNamesTheBadOption)
{
  struct Case
  {
    const char *args;
    int status;
    const char *text;
  } cases[] = {
    {"--pack bogus a b", 2, "vromfsbuild: unknown --pack value (stored, zlib or zstd): bogus"},
    {"--pack", 2, "vromfsbuild: missing value of: --pack"},
    {"--level x a b", 2, "vromfsbuild: not a number for --level: x"},
    {"--frobnicate a b", 2, "vromfsbuild: unknown option: --frobnicate"},
    {"a", 2, "vromfsbuild: expected <folder> and <image>"},
    {"a b c", 2, "vromfsbuild: extra argument: c"},
    {"--help", 0, "usage: vromfsbuild [options] <folder> <image>"},
  };
  for (const Case &c : cases)
  {
    std::string out;
    EXPECT_EQ(run_tool(std::string(SK_BIN_DIR) + "/vromfsbuild " + c.args, out), c.status) << c.args;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.args << ": " << out;
  }
}
