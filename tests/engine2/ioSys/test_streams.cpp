/*
 * Tests the save and load streams over growing memory, borrowed memory, page chains and files.
 * Most cases write through a save stream, hand its bytes or pages to a load stream, and compare
 * content, positions and error texts. Blocks run through all of them: a 4-byte word, holding the
 * length and two flag bits, precedes the content and is filled in when the block ends. The stream
 * kinds differ in how they treat seeks outside the data, so the expected results are not
 * interchangeable between them.
 */
#include "engine2/ioSys/fileIo.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"

#include "tests/testUtil/logLines.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
std::vector<unsigned char> bytes_of(DynamicMemGeneralSaveCB &cb) { return {cb.data(), cb.data() + cb.size()}; }

std::string temp_path(const char *tag)
{
  char buf[256];
  snprintf(buf, sizeof(buf), "/tmp/f2_streams_%d_%s", int(getpid()), tag);
  return buf;
}

// Runs f and returns the text of the SaveException it throws. Without an exception the result is
// empty, so a comparison with an expected message fails. Other exception types pass through.
template <typename F>
std::string save_error(F f)
{
  try
  {
    f();
  }
  catch (const IGenSave::SaveException &e)
  {
    EXPECT_EQ(e.code, 1);
    return e.message;
  }
  return "";
}

// The loading counterpart, with code 2 instead of 1. The position is stored in pos only if an
// exception arrives, so otherwise the caller's old value remains.
template <typename F>
std::string load_error(F f, int *pos = nullptr)
{
  try
  {
    f();
  }
  catch (const IGenLoad::LoadException &e)
  {
    EXPECT_EQ(e.code, 2);
    if (pos)
      *pos = e.position;
    return e.message;
  }
  return "";
}
} // namespace

TEST(StreamBlocks, EmptyBlockWithFlagsRoundTrips)
{
  DynamicMemGeneralSaveCB cb(default_allocator, 0, 0);
  cb.beginBlock();
  EXPECT_EQ(cb.blockLevel(), 1);
  cb.endBlock(3);
  EXPECT_EQ(cb.blockLevel(), 0);
  // Flags 3 in the top two bits give 3 << 30 = 0xC0000000 with length 0, stored low byte first.
  EXPECT_EQ(bytes_of(cb), (std::vector<unsigned char>{0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(save_error([&] { cb.endBlock(0); }), "block not begun");

  InPlaceMemLoadCB rd(cb.data(), int(cb.size()));
  int flags = -1;
  EXPECT_EQ(rd.beginBlock(&flags), 0);
  EXPECT_EQ(flags, 3);
  rd.endBlock();
  EXPECT_EQ(load_error([&] { rd.endBlock(); }), "endBlock without beginBlock");
  EXPECT_EQ(load_error([&] { rd.blockLength(); }), "block not begun");
  EXPECT_EQ(load_error([&] { rd.blockRest(); }), "block not begun");
}

TEST(StreamBlocks, NestedBlocksAndPartialReads)
{
  DynamicMemGeneralSaveCB cb(default_allocator, 0, 0);
  cb.beginBlock();
  cb.write("ab", 2);
  cb.beginBlock();
  cb.write("xyz", 3);
  cb.endBlock(1);
  cb.write("c", 1);
  cb.endBlock(2);
  cb.write("!", 1);
  // outer: 4 + (2 + 4 + 3 + 1) ; inner word lies inside the outer content
  ASSERT_EQ(cb.size(), 4 + 10 + 1);
  unsigned outer, inner;
  memcpy(&outer, cb.data(), 4);
  // The inner word starts at offset 6: 4 bytes of outer word plus the 2 bytes "ab".
  memcpy(&inner, cb.data() + 6, 4);
  // 10 content bytes with flags 2 give 0x8000000A. The inner word is 0x40000003 in the same way.
  EXPECT_EQ(outer, 10u | (2u << 30));
  EXPECT_EQ(inner, 3u | (1u << 30));

  MemGeneralLoadCB rd(cb.data(), int(cb.size()));
  int flags;
  EXPECT_EQ(rd.beginBlock(&flags), 10);
  EXPECT_EQ(flags, 2);
  char c[2];
  rd.read(c, 2);
  // Two of the ten content bytes are read; the block word itself is not counted.
  EXPECT_EQ(rd.blockRest(), 8);
  EXPECT_EQ(rd.beginBlock(), 3);
  EXPECT_EQ(rd.blockLevel(), 2);
  // Ending a block jumps to its end: from 10 to 13 here, then to 14 for the outer one, where the
  // "!" lies.
  rd.endBlock(); // inner content unread
  rd.endBlock(); // lands after the outer block
  rd.read(c, 1);
  EXPECT_EQ(c[0], '!');
  // at the end a block word is a plain read error
  EXPECT_EQ(load_error([&] { rd.beginBlock(); }), "read error");
}

TEST(StreamExceptions, CarryCodePositionAndCallStack)
{
  MemGeneralLoadCB rd("abc", 3);
  rd.seekTo(2);
  int pos = -1;
  try
  {
    char buf[4];
    rd.read(buf, 4);
    FAIL();
  }
  catch (const IGenLoad::LoadException &e)
  {
    EXPECT_EQ(e.code, 2);
    EXPECT_STREQ(e.message, "read error");
    pos = e.position;
    EXPECT_GT(e.callStackDepth(), 0);
    EXPECT_LE(e.callStackDepth(), TarselException::CALL_STACK_DEPTH);
  }
  // The reported position is where the failed read began, not the end of the data at 3.
  EXPECT_EQ(pos, 2);
}

TEST(DynamicMemSave, GrowsInSteps)
{
  DynamicMemGeneralSaveCB cb(default_allocator, 0, 4096);
  char b = 1;
  cb.write(&b, 1);
  // Capacity grows in steps of 4096: the first byte reserves one step, and the 4097th byte needs a
  // second.
  EXPECT_EQ(cb.capacity(), 4096);
  std::vector<char> more(4096, 2);
  cb.write(more.data(), int(more.size()));
  EXPECT_EQ(cb.size(), 4097);
  EXPECT_EQ(cb.capacity(), 8192);
  EXPECT_EQ(cb.data()[0], 1);
  EXPECT_EQ(cb.data()[4096], 2);
}

TEST(DynamicMemSave, SeeksAndSizeErrors)
{
  DynamicMemGeneralSaveCB cb(default_allocator, 0, 0);
  cb.write("0123456789", 10);
  // The offset is added to the size, 10 - 4 = 6. Only results from 0 to 10 are allowed, so 1 and
  // -11 both throw below.
  cb.seekToEnd(-4);
  EXPECT_EQ(cb.tell(), 6);
  EXPECT_EQ(save_error([&] { cb.seekToEnd(1); }), "seek pos out of range");
  EXPECT_EQ(save_error([&] { cb.seekToEnd(-11); }), "seek pos out of range");
  EXPECT_EQ(save_error([&] { cb.seekTo(11); }), "seek pos out of range");
  EXPECT_EQ(save_error([&] { cb.setSize(-1); }), "size out of range");
  EXPECT_EQ(cb.tell(), 6); // state kept after the throws
  // Writing in the middle replaces bytes 6 and 7 and leaves the size at 10.
  cb.write("AB", 2);
  EXPECT_EQ(std::string((char *)cb.data(), 10), "012345AB89");
  // Shrinking pulls the position back from 8 to the new end, so it never points outside the data.
  cb.setSize(3);
  EXPECT_EQ(cb.tell(), 3);
  // The copy belongs to the caller and has to be returned to the allocator the stream was built
  // with.
  void *copy = cb.copyData();
  EXPECT_EQ(memcmp(copy, "012", 3), 0);
  default_allocator->deallocate(copy);
}

TEST(DynamicMemSave, WithoutAllocatorRefusesToGrow)
{
  // Without an allocator the buffer cannot grow, so even a one-byte write fails.
  DynamicMemGeneralSaveCB cb(nullptr, 0, 0);
  std::optional<testutil::LogLines> log(std::in_place);
  EXPECT_EQ(save_error([&] { cb.write("x", 1); }), "cannot enlarge dest data size");
  const std::vector<std::string> lines = log->lines();
  log.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "resize: cannot resize from data_avail=0 to 1 due to realloc prohibited");
  EXPECT_EQ(cb.copyData(), nullptr);
}

TEST(MemLoad, ReadsSeeksAndBounds)
{
  MemGeneralLoadCB rd("hello", 5);
  EXPECT_STREQ(rd.getStreamName(), "(mem)");
  EXPECT_EQ(rd.getDataSize(), 5);
  char buf[8] = {};
  rd.read(buf, 0);
  // A null target is ignored without an error and without moving the position.
  rd.read(nullptr, 3);
  EXPECT_EQ(rd.tell(), 0);
  EXPECT_EQ(rd.readPartial(buf, 8), 5);
  EXPECT_EQ(rd.readPartial(buf, 8), 0);
  rd.read(buf, 0); // at the end: still no throw
  EXPECT_EQ(load_error([&] { rd.read(buf, 1); }), "read error");
  EXPECT_EQ(load_error([&] { rd.seekTo(6); }), "seek ofs out of range");
  EXPECT_EQ(load_error([&] { rd.seekBy(1); }), "seek ofs out of range");
  // The failed read and seeks above left the position at 5, so this goes to 3 and the next two
  // bytes are "lo".
  rd.seekBy(-2);
  rd.read(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  // Cutting the data to 2 bytes also pulls the position back from 5 to 2.
  rd.resize(2);
  EXPECT_EQ(rd.tell(), 2);
  EXPECT_EQ(std::string((const char *)rd.getData(), 2), "he");
  rd.clear();
  EXPECT_EQ(rd.dataSize(), 0);
  EXPECT_EQ(rd.getData(), nullptr);
}

TEST(MemLoad, InPlaceBorrowsWithoutCopyOrFree)
{
  static const char text[] = "borrowed";
  {
    InPlaceMemLoadCB rd(text, 8);
    EXPECT_EQ(rd.getData(), (const unsigned char *)text);
    RomDataView v = rd.romData();
    EXPECT_EQ(v.data, text);
    EXPECT_EQ(v.size, 8);
  }
  EXPECT_STREQ(text, "borrowed"); // a free of static memory would have crashed
}

TEST(PageChain, WriterHandsPagesToReader)
{
  MemorySaveCB wr(100);
  std::vector<unsigned char> src(70000);
  for (size_t i = 0; i < src.size(); i++)
    src[i] = (unsigned char)(i * 7);
  wr.beginBlock();
  wr.write(src.data(), int(src.size()));
  // takePages closes the open block
  MemoryPage *pages = wr.takePages();
  ASSERT_NE(pages, nullptr);
  // 70000 bytes do not fit one page, so the chain must have a second one and the reader has to
  // cross page borders.
  ASSERT_NE(pages->next, nullptr);

  MemoryLoadCB rd(pages, true);
  // The 4-byte block word plus the content. The block was never ended by hand, so its length is
  // only right if takePages filled it in.
  EXPECT_EQ(rd.getDataSize(), 4 + 70000);
  EXPECT_EQ(rd.beginBlock(), 70000);
  std::vector<unsigned char> got(70000);
  rd.read(got.data(), int(got.size()));
  EXPECT_EQ(got, src);
  rd.endBlock();
  // Seeks back from the end of the data to the last ten content bytes, counting the block word in
  // front.
  rd.seekTo(4 + 69990);
  unsigned char tail[10];
  rd.read(tail, 10);
  EXPECT_EQ(memcmp(tail, src.data() + 69990, 10), 0);
}

TEST(PageChain, SeekGapIsZeroFilled)
{
  MemorySaveCB wr;
  // Seeking past the end is allowed here, unlike in DynamicMemGeneralSaveCB, which throws. The gap
  // has to be cleared, since fresh page memory may hold anything.
  wr.seekTo(20);
  wr.write("0123456789", 10);
  MemoryLoadCB rd(wr.takePages(), true);
  ASSERT_EQ(rd.getDataSize(), 30);
  unsigned char buf[30];
  rd.read(buf, 30);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(memcmp(buf + 20, "0123456789", 10), 0);
}

TEST(PageChain, SeekGapAcrossPagesIsZeroFilled)
{
  MemorySaveCB wr;
  wr.write("a", 1);
  wr.seekTo(40000); // past the first 16 KiB page
  wr.write("z", 1);
  MemoryLoadCB rd(wr.takePages(), true);
  ASSERT_EQ(rd.getDataSize(), 40001);
  std::vector<unsigned char> buf(40001);
  rd.read(buf.data(), 40001);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[40000], 'z');
  for (int i = 1; i < 40000; i++)
    ASSERT_EQ(buf[i], 0) << i;
}

TEST(PageChain, ReaderClipsToBlockAndSeekErrors)
{
  MemorySaveCB wr;
  wr.beginBlock();
  wr.write("12345", 5);
  wr.endBlock();
  wr.write("tail", 4);
  MemoryLoadCB rd(wr.takePages(), true);
  rd.beginBlock();
  unsigned char buf[8];
  // A filler other than zero makes visible which bytes the failed read clears.
  memset(buf, 0xEE, sizeof(buf));
  int pos = -1;
  // Only 5 of the 8 bytes lie in the block. They are delivered, the rest of the buffer is zeroed,
  // and the exception carries the block end, 4 + 5 = 9, although "tail" follows.
  EXPECT_EQ(load_error([&] { rd.read(buf, 8); }, &pos), "read error");
  EXPECT_EQ(pos, 9);
  EXPECT_EQ(memcmp(buf, "12345", 5), 0);
  EXPECT_EQ(buf[5], 0);
  EXPECT_EQ(buf[7], 0);
  rd.endBlock();
  EXPECT_EQ(rd.tell(), 9);
  // The exception reports the position before the seek, 9, while the reader itself ends up at 13,
  // the end of the data.
  EXPECT_EQ(load_error([&] { rd.seekBy(100); }, &pos), "seek error");
  EXPECT_EQ(pos, 9);
  EXPECT_EQ(rd.tell(), 13); // left at the end of the data
  // A target below zero is moved to 0 without an exception.
  rd.seekTo(-5);
  EXPECT_EQ(rd.tell(), 0);
}

TEST(PageChain, SeekToEndUsesWrittenData)
{
  MemorySaveCB wr(64);
  wr.write("abcdef", 6);
  wr.seekToEnd(-2);
  // 6 written bytes minus 2: the end is that of the data, not of the room reserved for it.
  EXPECT_EQ(wr.tell(), 4);
  wr.write("XY", 2);
  wr.write("!", 1);
  MemoryLoadCB rd(wr.takePages(), true);
  char buf[7];
  rd.read(buf, 7);
  EXPECT_EQ(std::string(buf, 7), "abcdXY!");
}

TEST(FileStreams, SaveLoadAndErrors)
{
  std::string path = temp_path("file.bin");
  {
    // The inner scope destroys the writer, so the file is complete before it is opened for
    // reading.
    FullFileSaveCB wr(path.c_str());
    ASSERT_NE(wr.fileHandle, nullptr);
    EXPECT_STREQ(wr.getStreamName(), path.c_str());
    wr.beginBlock();
    wr.write("payload", 7);
    wr.endBlock(1);
  }
  {
    FullFileLoadCB rd(path.c_str());
    ASSERT_NE(rd.fileHandle, nullptr);
    EXPECT_EQ(rd.getDataSize(), 11);
    int flags;
    EXPECT_EQ(rd.beginBlock(&flags), 7);
    EXPECT_EQ(flags, 1);
    char buf[8];
    rd.read(buf, 7);
    EXPECT_EQ(std::string(buf, 7), "payload");
    EXPECT_EQ(load_error([&] { rd.read(buf, 1); }), "read error");
    // A file stream has no memory image to lend out, so the view is empty.
    EXPECT_EQ(rd.romData().data, nullptr);
  }
  {
    FullFileLoadCB rd(path.c_str());
    // Treats the whole file as one block without reading a length word, so all 11 bytes, including
    // the stored word, count as content.
    EXPECT_EQ(rd.beginFileBlock(), 11);
    EXPECT_EQ(rd.blockRest(), 11);
  }
  {
    DynamicMemGeneralSaveCB mem(default_allocator, 0, 0);
    copy_named_file_to_stream(path.c_str(), mem);
    EXPECT_EQ(mem.size(), 11);
  }
  unlink(path.c_str());
}

TEST(FileStreams, MissingFileHasNoHandle)
{
  std::string path = temp_path("missing.bin");
  FullFileLoadCB rd(path.c_str());
  EXPECT_EQ(rd.fileHandle, nullptr);
  // An unopened file has size -1, which keeps it apart from an empty one.
  EXPECT_EQ(rd.getDataSize(), -1);
  char c;
  EXPECT_EQ(load_error([&] { rd.read(&c, 1); }), "file not open");
  EXPECT_EQ(rd.readPartial(&c, 1), 0);
  DynamicMemGeneralSaveCB mem(default_allocator, 0, 0);
  // The missing source is reported as a SaveException, so callers must catch the saving type even
  // though reading failed.
  EXPECT_EQ(save_error([&] { copy_named_file_to_stream(path.c_str(), mem); }), "file not found");
  LFileGeneralSaveCB none(nullptr);
  // The counted form reports a missing handle by returning -1; the plain write throws instead.
  EXPECT_EQ(none.writeCounted("x", 1), -1);
  EXPECT_EQ(save_error([&] { none.write("x", 1); }), "file not open");
  EXPECT_STREQ(none.getStreamName(), "");
}

TEST(FileStreams, CopiesMoveExactCounts)
{
  std::vector<unsigned char> src(100000);
  // Mixing in the higher bits makes neighbouring 256-byte stretches differ, so a chunk copied from
  // the wrong offset is noticed.
  for (size_t i = 0; i < src.size(); i++)
    src[i] = (unsigned char)(i ^ (i >> 8));
  MemGeneralLoadCB rd(src.data(), int(src.size()));
  DynamicMemGeneralSaveCB out(default_allocator, 0, 0);
  // Copies 70000 of the 100000 available bytes: the given count decides, not the end of the
  // source.
  copy_stream_to_stream(rd, out, 70000);
  write_zeros(out, 40000);
  ASSERT_EQ(out.size(), 110000);
  EXPECT_EQ(memcmp(out.data(), src.data(), 70000), 0);
  for (int i = 70000; i < 110000; i++)
    ASSERT_EQ(out.data()[i], 0);
}
