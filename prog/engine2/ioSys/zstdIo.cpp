// zstd streams, whole-buffer compression and dictionaries; library contexts freed on every way out.
#define ZSTD_STATIC_LINKING_ONLY
#define ZDICT_STATIC_LINKING_ONLY
#include "engine2/ioSys/zstdIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include <string.h>
#include <zdict.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace
{
// Connects zstd to the engine's streams through pull readers, a staging writer and functions that
// transfer a whole stream in one call. The readers share decompressSome, which decodes from inBuf
// and asks refillInput for more; ZstdLoadCB refills from a source stream. ZstdSaveCB collects
// small writes, compresses them in blocks and needs finish() to close the frame. The whole-stream
// variants mostly forward to zstd_stream_compress and zstd_stream_decompress with different sizes
// and dictionaries. Readers and writer throw on library errors, whereas the whole-stream functions
// return a negative value.
const char *ZSTD_SRC = "prog/engine2/ioSys/zstdIo";

// Frees a working buffer and a library context on every way out (exceptions of the source or target included).
struct WorkBuf
{
  unsigned char *p = nullptr;
  // A zero size becomes one byte, so the allocator is never asked for an empty block.
  explicit WorkBuf(size_t n) : p((unsigned char *)default_allocator->allocate(n ? n : 1)) {}
  ~WorkBuf() { default_allocator->deallocate(p); }
  WorkBuf(const WorkBuf &) = delete;
  WorkBuf &operator=(const WorkBuf &) = delete;
};
struct CCtxGuard
{
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ~CCtxGuard() { ZSTD_freeCCtx(c); }
};
struct DCtxGuard
{
  ZSTD_DCtx *d = ZSTD_createDCtx();
  ~DCtxGuard() { ZSTD_freeDCtx(d); }
};

void log_zstd_err(size_t code)
{
  log_set_source(ZSTD_SRC, __LINE__, 1, 1);
  logerr("err=%08X %s", (unsigned)code, ZSTD_getErrorName(code));
}

// A source's negative answer is turned into 0, so callers treat it like the end of the data. The
// request is narrowed to int, which fits because callers ask for no more than a working buffer.
int read_some(IGenLoad &src, unsigned char *buf, int64_t want)
{
  if (want <= 0)
    return 0;
  int n = src.readPartial(buf, (int)want);
  return n > 0 ? n : 0;
}
} // namespace

// ---- readers

ZstdLoadFromMemCB::~ZstdLoadFromMemCB() { termDecompression(); }

// Starts a fresh decoder, dropping any earlier one. The dictionary is attached after
// ZSTD_initDStream because that call clears it, and it is referenced rather than copied, so it
// must outlive the decoder.
bool ZstdLoadFromMemCB::createStream(const ZSTD_DDict *dict)
{
  if (dstrm)
    ZSTD_freeDStream(dstrm);
  dstrm = ZSTD_createDStream();
  ZSTD_initDStream(dstrm);
  if (dict)
    ZSTD_DCtx_refDDict(dstrm, dict);
  frameDone = false;
  return true;
}

// The compressed data is not copied and must stay in place while reading goes on. A negative size
// counts as empty input.
bool ZstdLoadFromMemCB::initDecompression(const void *data, int64_t size, const ZSTD_DDict *dict)
{
  inBuf = (const unsigned char *)data;
  inSize = size > 0 ? size : 0;
  inPos = 0;
  return createStream(dict);
}

void ZstdLoadFromMemCB::termDecompression()
{
  if (dstrm)
    ZSTD_freeDStream(dstrm);
  // Clearing the pointer makes a second call harmless and lets decompressSome answer 0 afterwards.
  dstrm = nullptr;
}

// Returns the bytes produced, possibly fewer than size; 0 means the frame is done, the input has
// run out or the decoder is closed. One frame is decoded per createStream, and data after it is
// left alone.
int ZstdLoadFromMemCB::decompressSome(void *data, int size)
{
  if (size <= 0 || !dstrm || frameDone)
    return 0;
  if (inPos >= inSize && !refillInput())
    return 0;
  ZSTD_outBuffer out = {data, (size_t)size, 0};
  ZSTD_inBuffer in = {inBuf, (size_t)inSize, (size_t)inPos};
  for (;;)
  {
    size_t r = ZSTD_decompressStream(dstrm, &out, &in);
    // Written back after each step, since refillInput resets it and finishReading computes the
    // unused input from it.
    inPos = (int)in.pos;
    if (ZSTD_isError(r))
    {
      const char *name = getStreamName();
      log_set_source(ZSTD_SRC, __LINE__, 1, 1);
      logerr("zstd error %d (%s) in %s\nsource: '%s'\n", (int)ZSTD_getErrorCode(r), ZSTD_getErrorName(r), "ZSTD_decompressStream",
        name ? name : "");
      termDecompression();
      throw LoadException("zstd stream error", -1);
    }
    // Zero means the frame is fully decoded and its output delivered; other non-error values say
    // that more work remains.
    if (r == 0)
    {
      frameDone = true;
      break;
    }
    // Tested before the input, so a satisfied request does not pull more from the source than it
    // needs.
    if (out.pos == out.size)
      break;
    if (in.pos == in.size)
    {
      if (!refillInput())
        break;
      in = {inBuf, (size_t)inSize, (size_t)inPos};
    }
  }
  return (int)out.pos;
}

// Unlike decompressSome, a short result is an error. The bytes decoded before the failure have
// already been written to the caller's memory.
void ZstdLoadFromMemCB::read(void *data, int size)
{
  int total = 0, n = 0;
  while (total < size)
  {
    n = decompressSome((char *)data + total, size - total);
    if (n <= 0)
      break;
    total += n;
  }
  if (total != size)
  {
    logerr("Zstd read error: rd_sz=%d != size=%d, encDataBuf=%p,%d encDataPos=%d", n, size, (const void *)inBuf, (int)inSize,
      inPos);
    termDecompression();
    throw LoadException("Zstd read error", -1);
  }
}

// Moves forward by decoding into a scratch buffer; zero or negative offsets leave the position as
// it is.
void ZstdLoadFromMemCB::seekBy(int offset)
{
  char tmp[4096];
  while (offset > 0)
  {
    int n = offset < (int)sizeof(tmp) ? offset : (int)sizeof(tmp);
    read(tmp, n);
    offset -= n;
  }
}

// Calls the base version by name, so destruction frees the decoder without touching the source,
// which may already be gone.
ZstdLoadCB::~ZstdLoadCB() { ZstdLoadFromMemCB::termDecompression(); }

bool ZstdLoadCB::initDecompression(IGenLoad &src, int compressed_size, const ZSTD_DDict *dict)
{
  source = &src;
  compressedLeft = compressed_size;
  // The buffer starts out empty, so the first decompressSome goes straight to refillInput.
  inBuf = ownBuf;
  inSize = 0;
  inPos = 0;
  return createStream(dict);
}

// Unless the block was fully consumed, the source stays where the last refill left it; call
// finishReading beforehand if it has to stand after the block. The source pointer is cleared last
// because finishReading uses it.
void ZstdLoadCB::termDecompression()
{
  if (compressedLeft == 0 && inPos >= inSize)
    finishReading();
  ZstdLoadFromMemCB::termDecompression();
  source = nullptr;
  compressedLeft = 0;
}

// The request is capped by compressedLeft, which keeps the reader from taking source bytes that
// follow a block of known size. Returning false tells decompressSome to stop with what it has.
bool ZstdLoadCB::refillInput()
{
  if (!source || compressedLeft <= 0)
    return false;
  inPos = 0;
  int want = compressedLeft < IN_BUF_SIZE ? compressedLeft : IN_BUF_SIZE;
  int n = source->readPartial(ownBuf, want);
  inSize = n > 0 ? n : 0;
  compressedLeft -= (int)inSize;
  if (n <= 0)
    compressedLeft = 0; // the source has ended
  return inPos < inSize;
}

// The decoder pointer doubles as the run-once mark: it is cleared before the source is moved, so a
// source that throws does not lead to a second move.
bool ZstdLoadCB::finishReading()
{
  if (!dstrm)
    return true;
  ZstdLoadFromMemCB::termDecompression();
  if (source)
  {
    // For a known size, the part not yet fetched is skipped. For an unknown size, bytes fetched
    // beyond the frame are given back: with inSize 5000 and inPos 3200 the source seeks by -1800.
    if (compressedLeft <= UNKNOWN_SIZE_LIMIT)
    {
      if (compressedLeft > 0)
        source->seekBy(compressedLeft);
    }
    else if (inPos < inSize)
      source->seekBy(int(inPos - inSize));
    compressedLeft = 0;
    inPos = (int)inSize;
  }
  return true;
}

// ---- writer

ZstdSaveCB::ZstdSaveCB(IGenSave &tgt, int level) : target(&tgt)
{
  cstrm = ZSTD_createCStream();
  ZSTD_CCtx_reset(cstrm, ZSTD_reset_session_only);
  ZSTD_CCtx_setParameter(cstrm, ZSTD_c_compressionLevel, level);
  // The total is not known while writes are still coming, so no size is promised to the encoder.
  ZSTD_CCtx_setPledgedSrcSize(cstrm, ZSTD_CONTENTSIZE_UNKNOWN);
  outSize = (int)ZSTD_CStreamOutSize();
  // One allocation with two uses: the first STAGE_SIZE bytes collect small writes, and the outSize
  // bytes behind them hold compressed output.
  buf = (unsigned char *)default_allocator->allocate(STAGE_SIZE + outSize);
}

// Does not close the frame; without an earlier finish(), staged data and pending output are lost.
ZstdSaveCB::~ZstdSaveCB()
{
  ZSTD_freeCStream(cstrm);
  default_allocator->deallocate(buf);
}

void ZstdSaveCB::writeOut()
{
  if (outPos > 0)
    target->write(buf + STAGE_SIZE, outPos);
  outPos = 0;
}

// Consumes the whole input, but compressed bytes pile up at outPos across calls. They go to the
// target when input remains after a step, meaning the output area had no room; the rest waits for
// a later call or finish().
void ZstdSaveCB::compressBuffer(const void *data, int size)
{
  ZSTD_inBuffer in = {data, (size_t)size, 0};
  while (in.pos < in.size)
  {
    ZSTD_outBuffer out = {buf + STAGE_SIZE, (size_t)outSize, (size_t)outPos};
    size_t r = ZSTD_compressStream(cstrm, &out, &in);
    if (ZSTD_isError(r))
    {
      log_zstd_err(r);
      throw SaveException("ZSTD_compressStream error", (int)r);
    }
    outPos = (int)out.pos;
    if (in.pos < in.size)
      writeOut();
  }
}

void ZstdSaveCB::write(const void *data, int size)
{
  if (size <= 0)
    return;
  // Were STAGE_SIZE 100 with 70 bytes staged, a write of 30 would fill the stage and compress it
  // at once, and one of 50 would top it up with 30 and keep 20. A write of 200 would compress the
  // 70 first, then its own data directly.
  if (staged + size <= STAGE_SIZE)
  {
    memcpy(buf + staged, data, size);
    staged += size;
    if (staged == STAGE_SIZE)
    {
      compressBuffer(buf, STAGE_SIZE);
      staged = 0;
    }
  }
  else if (size > STAGE_SIZE)
  {
    // Staged bytes were written earlier, so they must enter the encoder before the new data.
    if (staged)
      compressBuffer(buf, staged);
    staged = 0;
    compressBuffer(data, size);
  }
  else
  {
    // The stage is never left full between calls, so fill is at least 1 and the remainder fits.
    int fill = STAGE_SIZE - staged;
    memcpy(buf + staged, data, fill);
    compressBuffer(buf, STAGE_SIZE);
    memcpy(buf, (const char *)data + fill, size - fill);
    staged = size - fill;
  }
}

void ZstdSaveCB::finish()
{
  if (staged)
    compressBuffer(buf, staged);
  staged = 0;
  // ZSTD_endStream returns how much is still to be flushed, so the output area is emptied and the
  // call repeated until it answers 0.
  for (;;)
  {
    ZSTD_outBuffer out = {buf + STAGE_SIZE, (size_t)outSize, (size_t)outPos};
    size_t r = ZSTD_endStream(cstrm, &out);
    if (ZSTD_isError(r))
    {
      log_zstd_err(r);
      throw SaveException("ZSTD_endStream error", (int)r);
    }
    outPos = (int)out.pos;
    writeOut();
    if (r == 0)
      break;
  }
  outPos = 0;
}

// ---- whole-stream functions

int64_t zstd_stream_compress(IGenSave &target, IGenLoad &source, int64_t size, int level, const ZSTD_CDict *dict)
{
  CCtxGuard ctx;
  ZSTD_CCtx_setParameter(ctx.c, ZSTD_c_compressionLevel, level);
  // A known size is a promise that zstd checks when the frame ends, so a source that stops partway
  // makes the final step fail.
  ZSTD_CCtx_setPledgedSrcSize(ctx.c, size >= 0 ? (unsigned long long)size : ZSTD_CONTENTSIZE_UNKNOWN);
  ZSTD_CCtx_refCDict(ctx.c, dict);

  const size_t out_n = ZSTD_CStreamOutSize();
  // Small inputs get a small read buffer: a size of 1000 gives in_n 1000, provided out_n is
  // larger. Both buffers share one block, with the output behind the input.
  const size_t in_n = size >= 0 ? ((size_t)size < out_n ? (size_t)size : out_n) : out_n;
  WorkBuf wb(in_n + out_n);
  unsigned char *ibuf = wb.p, *obuf = wb.p + in_n;

  int64_t want = size >= 0 ? ((int64_t)in_n < size ? (int64_t)in_n : size) : (int64_t)in_n;
  int got = read_some(source, ibuf, want);
  // With an unknown size this is just a flag: it stays 1 until a read falls short. A short read
  // counts as the end of the source, so readPartial must fill the request while data remains.
  int64_t remaining = size >= 0 ? size - got : 1;
  if (got < want)
    remaining = 0;

  ZSTD_inBuffer in = {ibuf, (size_t)got, 0};
  ZSTD_outBuffer out = {obuf, out_n, 0};
  int64_t total = 0;
  while (in.pos < in.size || remaining > 0)
  {
    size_t r = ZSTD_compressStream2(ctx.c, &out, &in, ZSTD_e_continue);
    // zstd codes errors as size_t values at the very top of the range; their low 32 bits read as
    // signed give a small negative number.
    if (ZSTD_isError(r))
      return (int32_t)r;
    if (in.pos == in.size && remaining > 0)
    {
      want = size >= 0 ? (remaining < (int64_t)in_n ? remaining : (int64_t)in_n) : (int64_t)in_n;
      got = read_some(source, ibuf, want);
      if (size >= 0)
        remaining -= got;
      if (got < want)
        remaining = 0;
      in = {ibuf, (size_t)got, 0};
    }
    // Output goes out when the buffer is full, or once the last input has been taken; otherwise it
    // keeps collecting to save small writes.
    if (out.pos == out.size || (remaining == 0 && in.pos == in.size && out.pos > 0))
    {
      target.write(obuf, (int)out.pos);
      total += out.pos;
      out.pos = 0;
    }
  }
  // Runs for an empty source too, which then still yields a complete, empty frame. A zero result
  // means that the end of the frame has been flushed.
  for (;;)
  {
    size_t r = ZSTD_compressStream2(ctx.c, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(r))
    {
      log_zstd_err(r);
      return -1;
    }
    if (out.pos)
    {
      target.write(obuf, (int)out.pos);
      total += out.pos;
      out.pos = 0;
    }
    if (r == 0)
      break;
  }
  return total;
}

// A positive csize caps how much is read; zero or less reads until the frame ends. Returns the
// decompressed byte count or -1, by which time part of the output may already be in the target.
int64_t zstd_stream_decompress(IGenSave &target, IGenLoad &source, int64_t csize, const ZSTD_DDict *dict)
{
  DCtxGuard ctx;
  const size_t in_n = csize > 0 ? (csize < 65536 ? (size_t)csize : 65536) : 65536;
  const size_t out_n = ZSTD_DStreamOutSize();
  WorkBuf wb(in_n + out_n);
  unsigned char *ibuf = wb.p, *obuf = wb.p + in_n;
  ZSTD_initDStream(ctx.d);
  ZSTD_DCtx_refDDict(ctx.d, dict);

  int64_t want = (int64_t)in_n;
  int got = read_some(source, ibuf, want);
  // With csize 100000 the first read asks for 65536, and if that is filled 34464 remain. A short
  // first read means that the source has ended.
  int64_t remaining = csize > 0 ? (got < want ? 0 : csize - got) : 0;

  ZSTD_inBuffer in = {ibuf, (size_t)got, 0};
  ZSTD_outBuffer out = {obuf, out_n, 0};
  int64_t total = 0;
  for (;;)
  {
    size_t r = ZSTD_decompressStream(ctx.d, &out, &in);
    if (ZSTD_isError(r))
    {
      log_zstd_err(r);
      return -1;
    }
    // Output may still sit in obuf when the frame ends; it is written after the loop.
    if (r == 0)
      break;
    if (out.pos == out.size)
    {
      target.write(obuf, (int)out.pos);
      total += out.pos;
      out.pos = 0;
      continue; // the library may hold more output for the same input
    }
    if (in.pos == in.size)
    {
      if (csize > 0)
      {
        want = remaining < (int64_t)in_n ? remaining : (int64_t)in_n;
        got = read_some(source, ibuf, want);
        remaining -= got;
        if (got < want)
          remaining = 0;
      }
      else
        got = read_some(source, ibuf, (int64_t)in_n);
      in = {ibuf, (size_t)got, 0};
      if (got == 0)
      {
        // the frame is cut short: fail instead of waiting for bytes that never come
        log_zstd_err((size_t)-ZSTD_error_srcSize_wrong);
        return -1;
      }
    }
  }
  // Gives back what was read beyond the frame, so the source stands right behind it: after reading
  // 65536 bytes of which 60000 were used, it seeks by -5536.
  if (in.pos < in.size)
    source.seekBy(-(int)(in.size - in.pos));
  if (out.pos)
  {
    target.write(obuf, (int)out.pos);
    total += out.pos;
  }
  return total;
}

int64_t zstd_compress_data(IGenSave &target, IGenLoad &source, int64_t size, int level)
{
  return zstd_stream_compress(target, source, size, level, nullptr);
}

int64_t zstd_compress_all(IGenSave &target, IGenLoad &source, int level)
{
  return zstd_stream_compress(target, source, -1, level, nullptr);
}

int64_t zstd_compress_data_with_dict(IGenSave &target, IGenLoad &source, int64_t size, int level, const ZSTD_CDict *dict)
{
  return zstd_stream_compress(target, source, size, level, dict);
}

// Holds the whole input and the worst-case output in memory at once, input first.
// ZSTD_compressBound makes the output half large enough for any content of that size.
int64_t zstd_compress_data_oneshot(IGenSave &target, IGenLoad &source, int size, int level)
{
  if (size < 0)
    size = 0;
  size_t bound = ZSTD_compressBound((size_t)size);
  WorkBuf wb((size_t)size + bound);
  source.read(wb.p, size);
  size_t r = ZSTD_compress(wb.p + size, bound, wb.p, (size_t)size, level);
  if (ZSTD_isError(r))
  {
    logerr("err=%08X %s srcSz=%d", (unsigned)r, ZSTD_getErrorName(r), size);
    return (int32_t)r;
  }
  target.write(wb.p + size, (int)r);
  return (int64_t)r;
}

int64_t zstd_decompress_data(IGenSave &target, IGenLoad &source, int64_t compressed_size)
{
  // Zero has to be refused here because zstd_stream_decompress would take it as "read until the
  // frame ends".
  if (compressed_size == 0)
  {
    logerr("compressed size can not be zero, that's an error");
    return -1;
  }
  return zstd_stream_decompress(target, source, compressed_size, nullptr);
}

// Passes 0 on purpose to select reading without a size limit.
int64_t zstd_decompress_all(IGenSave &target, IGenLoad &source) { return zstd_stream_decompress(target, source, 0, nullptr); }

// Zero is not refused here, so it selects reading until the end of the frame.
int64_t zstd_decompress_data_with_dict(IGenSave &target, IGenLoad &source, int64_t compressed_size, const ZSTD_DDict *dict)
{
  return zstd_stream_decompress(target, source, compressed_size, dict);
}

// The result is either a byte count or an error code in the same size_t; test it with
// zstd_is_error before using it as a length.
size_t zstd_compress(void *dst, size_t capacity, const void *src, size_t size, int level)
{
  return ZSTD_compress(dst, capacity, src, size, level);
}

size_t zstd_decompress(void *dst, size_t capacity, const void *src, size_t size)
{
  return ZSTD_decompress(dst, capacity, src, size);
}

bool zstd_is_error(size_t code) { return ZSTD_isError(code); }

// By reference, the dictionary bytes must outlive the returned object; otherwise zstd keeps its
// own copy. Empty data gives null, which the stream functions accept as no dictionary.
ZSTD_CDict *zstd_create_cdict(const void *data, size_t size, int level, bool by_reference)
{
  if (!size)
    return nullptr;
  return by_reference ? ZSTD_createCDict_byReference(data, size, level) : ZSTD_createCDict(data, size, level);
}

ZSTD_DDict *zstd_create_ddict(const void *data, size_t size, bool by_reference)
{
  if (!size)
    return nullptr;
  return by_reference ? ZSTD_createDDict_byReference(data, size) : ZSTD_createDDict(data, size);
}

// Streams and readers refer to a dictionary without owning it, so destroy it after the last of
// them is finished. Null is accepted.
void zstd_destroy_cdict(ZSTD_CDict *dict) { ZSTD_freeCDict(dict); }
void zstd_destroy_ddict(ZSTD_DDict *dict) { ZSTD_freeDDict(dict); }

// The samples lie back to back in one buffer, with sample_sizes giving their lengths in order.
// Returns the dictionary's size, or 0 on failure, which zstd_create_cdict and zstd_create_ddict
// turn into null.
size_t zstd_train_dict(void *dict_buf, size_t capacity, int level, const void *samples, const size_t *sample_sizes,
  unsigned sample_count)
{
  ZDICT_fastCover_params_t p;
  // Zeroed fields select the library's defaults. Setting k and d below pins them, so the optimizer
  // does not search a range of values for either.
  memset(&p, 0, sizeof(p));
  p.k = 1058;
  p.d = 8;
  p.steps = 40;
  p.zParams.compressionLevel = level;
  size_t r = ZDICT_optimizeTrainFromBuffer_fastCover(dict_buf, capacity, samples, sample_sizes, sample_count, &p);
  return ZDICT_isError(r) ? 0 : r;
}
