/*
 * Checks the zlib and zstd stream wrappers by packing generated text with one side and unpacking
 * it with another, often the plain library call, so that an error shared by both wrappers cannot
 * hide. Many cases put extra bytes behind the packed data and then look at the source position,
 * because the readers must leave the source right after the compressed stream. Damaged or
 * shortened input has to end in a LoadException from the readers and in -1 from the whole-stream
 * functions. LogCapture collects logged format strings through a global list while it is alive.
 */
#include "engine2/ioSys/memIo.h"
#include "engine2/ioSys/zlibIo.h"
#include "engine2/ioSys/zstdIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace
{
// Shared by the hook and LogCapture. It is global because the hook is a plain function and has no
// object to store into.
std::vector<std::string> g_fmts;
int fmt_hook(int level, const char *fmt, const FmtArg *, int, const char *, int)
{
  // Stores the raw format string without its arguments, so tests compare against text that still
  // holds the %d and %s marks.
  g_fmts.push_back(fmt);
  return 0;
}
// Installs the recording hook for its own lifetime and puts the previous one back on destruction.
// Construction empties the shared list, so a capture made inside a loop cannot be satisfied by a
// message from an earlier round.
struct LogCapture
{
  log_hook_t prev;
  LogCapture()
  {
    g_fmts.clear();
    prev = set_log_hook(fmt_hook);
  }
  ~LogCapture() { set_log_hook(prev); }
  bool saw(const std::string &f) const
  {
    for (auto &x : g_fmts)
      if (x == f)
        return true;
    return false;
  }
};

// Text that compresses but spans several 16 KiB input pieces.
std::string sample(size_t n, unsigned seed = 1)
{
  // A small generator with a fixed seed makes the text the same in every run; unsigned overflow
  // wraps by definition. The loop overshoots by part of a word and the final resize cuts the text
  // to exactly n bytes.
  std::string s;
  s.reserve(n);
  unsigned x = seed;
  while (s.size() < n)
  {
    x = x * 1103515245u + 12345u;
    s += "word" + std::to_string((x >> 16) % 5000) + ' ';
  }
  s.resize(n);
  return s;
}

std::string zlib_pack(const std::string &data, bool raw)
{
  z_stream z = {};
  // Window bits of 15 produce the zlib header and checksum, while -15 produces a bare deflate
  // stream without them.
  deflateInit2(&z, 6, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = (Bytef *)data.data();
  z.avail_in = (unsigned)data.size();
  z.next_out = (Bytef *)&out[0];
  z.avail_out = (unsigned)out.size();
  // deflateBound gave enough room for the whole result, so one call with Z_FINISH must reach the
  // stream end.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_pack(const std::string &data, int level = 3)
{
  // With ZSTD_compressBound as capacity the compression cannot run out of room; the string is then
  // cut to the real frame size.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(&out[0], out.size(), data.data(), data.size(), level);
  out.resize(n);
  return out;
}

std::string saved(DynamicMemGeneralSaveCB &s) { return std::string((const char *)s.data(), (size_t)s.size()); }
} // namespace

TEST(ZlibLoad, UnknownSizeStopsRightAfterDeflateStream)
{
  std::string text = sample(100000);
  for (bool raw : {false, true})
  {
    std::string packed = zlib_pack(text, raw);
    std::string all = packed + "SENTINEL";
    MemGeneralLoadCB src(all.data(), (int)all.size());
    // 0x7FFFFFFF stands for an unknown packed size, so the reader has to find the end from the
    // deflate data itself.
    ZlibLoadCB z(src, 0x7FFFFFFF, raw);
    std::string out(text.size(), '\0');
    z.read(&out[0], (int)out.size());
    EXPECT_EQ(out, text);
    char extra;
    // Reading exactly the text length need not reach the end marker or checksum. This extra read
    // returns no bytes but brings the reader to the stream end before the checks below.
    EXPECT_EQ(z.readPartial(&extra, 1), 0) << "stream end reached";
    EXPECT_TRUE(z.isEnded());
    // Bytes fetched beyond the deflate stream must not stay consumed, otherwise the sentinel could
    // not be read from src next.
    EXPECT_EQ(src.tell(), (int)packed.size());
    char tail[8];
    src.read(tail, 8);
    EXPECT_EQ(std::string(tail, 8), "SENTINEL");
  }
}

TEST(ZlibLoad, KnownSizeFinishesAtExactRead)
{
  std::string text = sample(5000);
  std::string packed = zlib_pack(text, false);
  std::string all = packed + "XY";
  MemGeneralLoadCB src(all.data(), (int)all.size());
  // The exact packed size is given here, so the two bytes behind it are outside what the reader
  // may take.
  ZlibLoadCB z(src, (int)packed.size());
  std::string out(text.size(), '\0');
  z.read(&out[0], (int)out.size());
  EXPECT_EQ(out, text);
  char c;
  EXPECT_EQ(z.readPartial(&c, 1), 0);
  EXPECT_EQ(src.tell(), (int)packed.size());
  // reading past the end is a short count: "ZLIB read error"
  try
  {
    z.read(&c, 1);
    FAIL();
  }
  catch (const IGenLoad::LoadException &e)
  {
    EXPECT_STREQ(e.message, "ZLIB read error");
  }
}

TEST(ZlibLoad, SeekBySkipsForwardOnly)
{
  std::string text = sample(20000);
  std::string packed = zlib_pack(text, false);
  MemGeneralLoadCB src(packed.data(), (int)packed.size());
  ZlibLoadCB z(src, (int)packed.size());
  z.seekBy(9000);
  // A backward seek is ignored rather than refused: the next read still starts at 9000, not at
  // 8995.
  z.seekBy(-5);
  char buf[10];
  z.read(buf, 10);
  EXPECT_EQ(std::string(buf, 10), text.substr(9000, 10));
}

TEST(ZlibLoad, BadInputThrowsInsteadOfEndingTheProcess)
{
  std::string text = sample(30000);
  std::string raw = zlib_pack(text, true);
  std::string hdr = zlib_pack(text, false);
  std::string garbage = hdr;
  // Starts at 2 to keep the two-byte zlib header valid, so the failure comes from the damaged
  // body.
  for (size_t i = 2; i < garbage.size(); i += 7)
    garbage[i] ^= 0x5A;
  // size is what the reader is told and may differ from the length of data. The last two rows use
  // the same half stream, once with its true length and once with the unknown-size value, since
  // the two take different ways to notice the missing end.
  struct
  {
    std::string data;
    int size;
    bool raw;
    const char *what;
  } cases[] = {
    {raw, (int)raw.size(), false, "raw data read as zlib"},
    {garbage, (int)garbage.size(), false, "corrupt bytes"},
    {hdr.substr(0, hdr.size() / 2), (int)hdr.size() / 2, false, "cut short, known size"},
    {hdr.substr(0, hdr.size() / 2), 0x7FFFFFFF, false, "cut short, unknown size"},
  };
  for (auto &c : cases)
  {
    LogCapture log;
    MemGeneralLoadCB src(c.data.data(), (int)c.data.size());
    ZlibLoadCB z(src, c.size, c.raw);
    std::string out(text.size(), '\0');
    EXPECT_THROW(z.read(&out[0], (int)out.size()), IGenLoad::LoadException) << c.what;
    EXPECT_TRUE(log.saw("zlib error %d (%s) in %s\nsource: '%s'\n")) << c.what;
    char x;
    // After the exception the reader counts as finished: a partial read gives 0 and does not throw
    // again.
    EXPECT_EQ(z.readPartial(&x, 1), 0) << c.what;
  }
}

TEST(ZlibLoad, BufferedReaderMixedReadSizes)
{
  std::string text = sample(70000);
  std::string packed = zlib_pack(text, false);
  MemGeneralLoadCB src(packed.data(), (int)packed.size());
  BufferedZlibLoadCB z(src, (int)packed.size());
  std::string out;
  // Mixes tiny reads, sizes on both sides of 2048 and large ones, to hit reads served from the
  // buffer as well as reads that cross it. One round adds up to 37304 bytes.
  const int sizes[] = {1, 3, 100, 2048, 2049, 4096, 9000, 7, 20000};
  size_t i = 0;
  while (out.size() < text.size())
  {
    int want = sizes[i++ % 9];
    // Clips the last read to what is left. The second round stops at 54608 bytes, so its
    // 20000-byte read shrinks to 15392 and the total is exactly 70000.
    want = (int)std::min<size_t>(want, text.size() - out.size());
    std::string piece(want, '\0');
    z.read(&piece[0], want);
    out += piece;
  }
  EXPECT_EQ(out, text);
  char c;
  {
    LogCapture log;
    EXPECT_THROW(z.read(&c, 1), IGenLoad::LoadException);
    EXPECT_TRUE(log.saw("BufferedZlibLoadCB::read(%p, %d)=%d totalOut=%d curPos=%d"));
  }

  // reopening on another stream starts clean, even with bytes left in the buffer
  std::string other = "second stream";
  std::string packed2 = zlib_pack(other, false);
  MemGeneralLoadCB src1(packed.data(), (int)packed.size()), src2(packed2.data(), (int)packed2.size());
  z.open(src1, (int)packed.size());
  // Reading a single byte leaves unpacked data waiting in the buffer when the next open comes.
  z.read(&c, 1);
  z.open(src2, (int)packed2.size());
  std::string back(other.size(), '\0');
  z.read(&back[0], (int)back.size());
  EXPECT_EQ(back, other);
}

TEST(ZlibSave, RoundTripRawAndWrapped)
{
  std::string text = sample(200000);
  for (bool raw : {false, true})
  {
    DynamicMemGeneralSaveCB mem(default_allocator);
    {
      ZlibSaveCB z(mem, 6, raw);
      // 777 does not divide 200000, so after 257 full pieces a last one of 311 bytes goes out.
      for (size_t p = 0; p < text.size(); p += 777)
        z.write(text.data() + p, (int)std::min<size_t>(777, text.size() - p));
      // Writes the end of the stream. Without it the saved data would lack its final part and
      // could not be unpacked completely.
      z.finish();
      EXPECT_GT(z.getCompressionRatio(), 0.f);
      EXPECT_LT(z.getCompressionRatio(), 1.f);
    }
    std::string packed = saved(mem);
    std::string out(text.size(), '\0');
    uLongf n = out.size();
    // uncompress expects the zlib header, so it can only check the wrapped form; the raw form goes
    // through ZlibLoadCB with raw set.
    if (!raw)
      ASSERT_EQ(uncompress((Bytef *)&out[0], &n, (const Bytef *)packed.data(), packed.size()), Z_OK);
    else
    {
      MemGeneralLoadCB src(packed.data(), (int)packed.size());
      ZlibLoadCB zl(src, (int)packed.size(), true);
      zl.read(&out[0], (int)out.size());
    }
    EXPECT_EQ(out, text);
  }
}

TEST(ZlibSave, CompressStream)
{
  std::string text = sample(150000);
  // Size 0 must still give a valid stream that unpacks to nothing. A size above the 150000 bytes
  // available is no error: the stream simply holds all there is.
  for (int size : {0, 1, 65536, 150000, 200000 /* more than the source holds */})
  {
    MemGeneralLoadCB src(text.data(), (int)text.size());
    DynamicMemGeneralSaveCB mem(default_allocator);
    uint32_t n = zlib_compress_stream(mem, 6, src, size);
    EXPECT_EQ((int64_t)n, mem.size());
    // One spare byte lets output that is too long show up in the comparison instead of failing for
    // lack of room.
    std::string out(text.size() + 1, '\0');
    uLongf outn = out.size();
    ASSERT_EQ(uncompress((Bytef *)&out[0], &outn, mem.data(), (uLong)mem.size()), Z_OK) << size;
    EXPECT_EQ(out.substr(0, outn), text.substr(0, std::min<size_t>(size, text.size())));
  }
}

TEST(Zstd, DecompressDataZeroSize)
{
  LogCapture log;
  MemGeneralLoadCB src("x", 1);
  DynamicMemGeneralSaveCB dst(default_allocator);
  // Zero is refused here, unlike in zstd_decompress_data_with_dict, where it stands for an unknown
  // size.
  EXPECT_EQ(zstd_decompress_data(dst, src, 0), -1);
  EXPECT_TRUE(log.saw("compressed size can not be zero, that's an error"));
}

TEST(Zstd, MemReaderStopsAtFrameEnd)
{
  std::string text = sample(50000);
  std::string all = zstd_pack(text) + "trailing bytes";
  // The given size includes the trailing text, so only the frame's own end can stop the reader.
  ZstdLoadFromMemCB z(all.data(), (int64_t)all.size());
  std::string out(text.size(), '\0');
  z.read(&out[0], (int)out.size());
  EXPECT_EQ(out, text);
  char c;
  EXPECT_EQ(z.readPartial(&c, 1), 0);
  // At the end a partial read reports 0, while a full read throws because it cannot deliver the
  // requested count.
  EXPECT_THROW(z.read(&c, 1), IGenLoad::LoadException);
}

TEST(Zstd, StreamReaderKnownAndUnknownSize)
{
  std::string text = sample(120000);
  std::string packed = zstd_pack(text);
  std::string all = packed + "NEXT";
  for (int csize : {(int)packed.size(), 0x7FFFFFFF})
  {
    MemGeneralLoadCB src(all.data(), (int)all.size());
    ZstdLoadCB z(src, csize);
    std::string out(text.size(), '\0');
    z.read(&out[0], (int)out.size());
    EXPECT_EQ(out, text);
    // Must be called before the source position is checked: it completes the frame, and with an
    // unknown size the source must then stand before "NEXT" as well.
    EXPECT_TRUE(z.finishReading());
    EXPECT_EQ(src.tell(), (int)packed.size()) << csize;
  }
}

TEST(Zstd, CorruptFrameThrows)
{
  std::string text = sample(40000);
  std::string packed = zstd_pack(text);
  // A zstd frame header takes at most 18 bytes, so damage from byte 20 on leaves the frame
  // recognisable and spoils its contents.
  for (size_t i = 20; i < packed.size(); i += 13)
    packed[i] ^= 0x33;
  LogCapture log;
  MemGeneralLoadCB src(packed.data(), (int)packed.size());
  ZstdLoadCB z(src, (int)packed.size());
  std::string out(text.size(), '\0');
  EXPECT_THROW(z.read(&out[0], (int)out.size()), IGenLoad::LoadException);

  MemGeneralLoadCB src2(packed.data(), (int)packed.size());
  DynamicMemGeneralSaveCB dst(default_allocator);
  // The whole-stream function reports the same damage by returning -1 and logging, where the
  // reader above throws.
  EXPECT_EQ(zstd_decompress_all(dst, src2), -1);
  EXPECT_TRUE(log.saw("err=%08X %s"));

  // a frame cut short fails instead of waiting for more
  std::string good = zstd_pack(text);
  std::string cut = good.substr(0, good.size() / 2);
  MemGeneralLoadCB src3(cut.data(), (int)cut.size());
  EXPECT_EQ(zstd_decompress_all(dst, src3), -1);
}

TEST(Zstd, WholeStreamFunctionsRoundTrip)
{
  std::string text = sample(300000);
  struct
  {
    const char *name;
    // One pointer type for three functions with different parameters. The lambdas capture nothing,
    // so they convert to it; the "all" variant drops the count and reads until the source is
    // empty.
    int64_t (*compress)(IGenSave &, IGenLoad &, int64_t);
  } cases[] = {
    {"data", [](IGenSave &t, IGenLoad &s, int64_t n) { return zstd_compress_data(t, s, n, 5); }},
    {"all", [](IGenSave &t, IGenLoad &s, int64_t) { return zstd_compress_all(t, s, 5); }},
    {"oneshot", [](IGenSave &t, IGenLoad &s, int64_t n) { return zstd_compress_data_oneshot(t, s, (int)n, 5); }},
  };
  for (auto &c : cases)
  {
    MemGeneralLoadCB src(text.data(), (int)text.size());
    DynamicMemGeneralSaveCB packed(default_allocator);
    int64_t n = c.compress(packed, src, (int64_t)text.size());
    ASSERT_GT(n, 0) << c.name;
    // The result is the number of packed bytes written, not the number of source bytes read.
    EXPECT_EQ(n, packed.size()) << c.name;
    std::string framed = saved(packed) + "rest";
    // Each frame is unpacked twice: with its exact size, and with 0 choosing zstd_decompress_all,
    // because zstd_decompress_data rejects a size of 0.
    for (int64_t csize : {n, (int64_t)0})
    {
      MemGeneralLoadCB in(framed.data(), (int)framed.size());
      DynamicMemGeneralSaveCB out(default_allocator);
      int64_t m = csize ? zstd_decompress_data(out, in, csize) : zstd_decompress_all(out, in);
      EXPECT_EQ(m, (int64_t)text.size()) << c.name;
      EXPECT_EQ(saved(out), text) << c.name;
      EXPECT_EQ(in.tell(), (int)n) << c.name << " source stands right after the frame";
    }
  }
}

TEST(Zstd, CompressAllOfEmptySourceWritesOneEmptyFrame)
{
  MemGeneralLoadCB src("", 0);
  DynamicMemGeneralSaveCB packed(default_allocator);
  int64_t n = zstd_compress_all(packed, src, 3);
  // Even without input a frame is written, so the reading side finds a valid frame and returns 0,
  // which is distinct from its failure value -1.
  ASSERT_GT(n, 0);
  EXPECT_EQ(n, packed.size());
  MemGeneralLoadCB in(packed.data(), (int)packed.size());
  DynamicMemGeneralSaveCB out(default_allocator);
  EXPECT_EQ(zstd_decompress_all(out, in), 0);
}

TEST(Zstd, SaveCBStagingSizes)
{
  std::string text = sample(200000, 7);
  // pieces: exactly the staging size, one more (bypass), small ones that cross the staging end
  const int pieces[] = {32768, 32769, 5, 30000, 4000, 1, 65536};
  DynamicMemGeneralSaveCB packed(default_allocator);
  std::string expect;
  {
    ZstdSaveCB z(packed, 3);
    size_t p = 0;
    // With 32768 bytes of staging, the pieces of 5 and 30000 fill 30005, and the next 4000 run
    // 1237 past the end, so that write has to be split or flushed. All pieces together take 165079
    // of the 200000 bytes.
    for (int n : pieces)
    {
      z.write(text.data() + p, n);
      expect.append(text, p, n);
      p += n;
    }
    // Ends the frame; data still staged must be in packed before it is read back.
    z.finish();
  }
  MemGeneralLoadCB in(packed.data(), (int)packed.size());
  DynamicMemGeneralSaveCB out(default_allocator);
  EXPECT_EQ(zstd_decompress_all(out, in), (int64_t)expect.size());
  EXPECT_EQ(saved(out), expect);
}

TEST(Zstd, Dictionaries)
{
  // A dictionary without content yields null from both creators, whether or not by_ref is set.
  EXPECT_EQ(zstd_create_ddict("x", 0, false), nullptr);
  EXPECT_EQ(zstd_create_cdict("x", 0, 3, true), nullptr);

  // Training takes the samples joined in one buffer plus a list of their lengths, so both must be
  // appended in the same order.
  std::string samples;
  std::vector<size_t> sizes;
  for (int i = 0; i < 400; i++)
  {
    std::string s = "{\"name\":\"item" + std::to_string(i) + "\",\"kind\":\"weapon\",\"tier\":" + std::to_string(i % 7) +
                    ",\"tags\":[\"a\",\"b\",\"c\"]}";
    samples += s;
    sizes.push_back(s.size());
  }
  std::vector<char> dict(4096);
  size_t dn = zstd_train_dict(dict.data(), dict.size(), 3, samples.data(), sizes.data(), (unsigned)sizes.size());
  ASSERT_GT(dn, 0u);
  // One sample is too few to train on. Failure is reported as size 0, so callers must test for 0
  // before using the dictionary.
  EXPECT_EQ(zstd_train_dict(dict.data(), dict.size(), 3, samples.data(), sizes.data(), 1), 0u);

  for (bool by_ref : {false, true})
  {
    // With by_ref the dictionary objects may point into dict, so that buffer has to stay alive and
    // unchanged until both are destroyed. It is declared outside the loop for this.
    ZSTD_CDict *cd = zstd_create_cdict(dict.data(), dn, 3, by_ref);
    ZSTD_DDict *dd = zstd_create_ddict(dict.data(), dn, by_ref);
    ASSERT_TRUE(cd && dd);
    // The message is the first two training records, cut at sizes[0] + sizes[1], so the dictionary
    // matches it well.
    std::string msg = samples.substr(0, sizes[0] + sizes[1]);
    MemGeneralLoadCB src(msg.data(), (int)msg.size());
    DynamicMemGeneralSaveCB packed(default_allocator);
    int64_t n = zstd_compress_data_with_dict(packed, src, (int64_t)msg.size(), 3, cd);
    ASSERT_GT(n, 0);
    for (int64_t csize : {n, (int64_t)0}) // 0 means unknown here
    {
      MemGeneralLoadCB in(packed.data(), (int)packed.size());
      DynamicMemGeneralSaveCB out(default_allocator);
      EXPECT_EQ(zstd_decompress_data_with_dict(out, in, csize, dd), (int64_t)msg.size());
      EXPECT_EQ(saved(out), msg);
    }
    // the in-memory reader with the dictionary
    ZstdLoadFromMemCB z(packed.data(), packed.size(), dd);
    std::string back(msg.size(), '\0');
    z.read(&back[0], (int)back.size());
    EXPECT_EQ(back, msg);
    // z lives until the end of the loop body, longer than dd. Its decompression is therefore ended
    // by hand before the dictionary it uses is destroyed.
    z.termDecompression();
    zstd_destroy_cdict(cd);
    zstd_destroy_ddict(dd);
  }
}

TEST(Zstd, BufferFunctions)
{
  std::string text = sample(10000);
  std::vector<char> packed(ZSTD_compressBound(text.size()));
  size_t n = zstd_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
  // Results are sizes or error codes in the same unsigned type, so they need zstd_is_error; a test
  // for negative values would never succeed.
  ASSERT_FALSE(zstd_is_error(n));
  std::string out(text.size(), '\0');
  EXPECT_EQ(zstd_decompress(&out[0], out.size(), packed.data(), n), text.size());
  EXPECT_EQ(out, text);
  // Room for 10 bytes is too little for 10000, and this gives an error code rather than a
  // shortened result.
  EXPECT_TRUE(zstd_is_error(zstd_decompress(&out[0], 10, packed.data(), n)));
}
