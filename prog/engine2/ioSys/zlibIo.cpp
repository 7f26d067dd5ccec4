// Deflate and inflate streams over zlib, allocating through the engine allocator.
#include "engine2/ioSys/zlibIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include <string.h>

// Adapts zlib to the engine's stream interfaces in both directions. A reader's open only records
// the source; the first inflateChunk starts the inflater, which draws compressed bytes through
// fetchInput and writes into the caller's memory or, in the buffered reader, into a small output
// buffer. At the end of the stream or on close, finishReading moves the source to the end of the
// compressed data. Writers go through ZlibDeflater::pack, whose output passes through a buffer to
// the target, and the stream is complete only after a pack with finish set.
void (*zlib_error_hook)(const char *stream_name, int code) = nullptr;

// The cast widens count before the multiplication, so the product is not computed in 32 bits where
// size_t is wider.
void *zlib_mem_alloc(void *, unsigned count, unsigned size) { return default_allocator->tryAllocate(size_t(count) * size); }
void zlib_mem_free(void *, void *ptr) { default_allocator->deallocate(ptr); }

static const char *zlib_src_name(IGenLoad *s)
{
  const char *n = s ? s->getStreamName() : nullptr;
  return n ? n : "";
}

// Null allocator fields make zlib use its own allocation functions.
ZlibLoadCB::ZlibLoadCB() { memset(&strm, 0, sizeof(strm)); }

ZlibLoadCB::ZlibLoadCB(IGenLoad &src, int compressed_size, bool is_raw) : ZlibLoadCB() { open(src, compressed_size, is_raw); }

ZlibLoadCB::~ZlibLoadCB() { close(); }

// Keeps a pointer to the source, which must outlive the reader or its close. Reopening frees the
// old inflater but does not move the old source; call close first if that source has to stand
// after its block. A bad header shows up at the first read, not here.
void ZlibLoadCB::open(IGenLoad &src, int compressed_size, bool is_raw)
{
  endInflater();
  source = &src;
  compressedLeft = compressed_size;
  raw = is_raw;
  ended = started = false;
  memset(&strm, 0, sizeof(strm));
  strm.next_in = inBuf;
  strm.avail_in = 0;
}

void ZlibLoadCB::close()
{
  if (source)
  {
    try
    {
      finishReading();
    }
    catch (...)
    {
      // close also runs from the destructor: a failing source must not escape it
    }
  }
  // If the source threw inside finishReading, the inflater is still live at this point and is
  // freed here.
  endInflater();
  source = nullptr;
  compressedLeft = 0;
  ended = started = false;
}

void ZlibLoadCB::endInflater()
{
  if (inflaterLive)
    inflateEnd(&strm);
  inflaterLive = false;
}

// The hook gets the failure kind in the high bits and the low byte of the code: Z_DATA_ERROR (-3)
// during inflate arrives as 0x200FD.
void ZlibLoadCB::raiseError(int code, int hook_kind, const char *where)
{
  if (zlib_error_hook)
    zlib_error_hook(getStreamName(), hook_kind | (code & 0xFF));
  if (hook_kind == 0x20000)
    logerr("zlib error %d (%s) in %s\nsource: '%s'\n", code, strm.msg ? strm.msg : "", where, zlib_src_name(source));
  else
    logerr("zlib error %d in %s\nsource: '%s'\n", code, where, zlib_src_name(source));
  // With ended set, later reads yield nothing and finishReading returns at once, so the source
  // stays where the last fetch left it.
  endInflater();
  ended = true;
  throw LoadException("zlib stream error", -1);
}

// Never asks for more than compressedLeft, so the source is not read past the block: 20000 bytes
// arrive as at most 16384, then 3616. When nothing can be fetched avail_in stays 0, and inflate
// reports the lack of progress to inflateChunk.
void ZlibLoadCB::fetchInput()
{
  int n = compressedLeft < IN_BUF_SIZE ? compressedLeft : IN_BUF_SIZE;
  strm.next_in = inBuf;
  strm.avail_in = 0;
  if (n <= 0 || !source)
    return;
  int got = source->readPartial(inBuf, n);
  if (got <= 0)
    return;
  strm.avail_in = (unsigned)got;
  compressedLeft -= got;
}

// Returns as soon as some output exists, so the count may be below size. 0 means the stream has
// ended or size is not positive; -1 is a failure with raiseOnError cleared.
int ZlibLoadCB::inflateChunk(void *data, int size)
{
  if (size <= 0 || ended)
    return 0;
  if (!started)
  {
    // Negative window bits select raw deflate data without zlib header or checksum, with a 32 KB
    // window.
    int r = raw ? inflateInit2(&strm, -15) : inflateInit(&strm);
    if (r != Z_OK)
    {
      if (!raiseOnError)
        return -1;
      raiseError(r, 0x10000, "inflateInit");
    }
    inflaterLive = true;
    started = true;
  }
  strm.next_out = (Bytef *)data;
  strm.avail_out = (unsigned)size;
  for (;;)
  {
    if (strm.avail_in == 0)
      fetchInput();
    int r = inflate(&strm, Z_SYNC_FLUSH);
    int produced = size - (int)strm.avail_out;
    // finishReading runs as soon as the end is seen, because strm.avail_in still tells how many
    // fetched bytes lie beyond the stream.
    if (r == Z_STREAM_END)
    {
      if (!finishReading())
        return -1;
      return produced;
    }
    if (r == Z_OK)
    {
      if (produced > 0 || strm.avail_out == 0)
        return produced;
      continue; // input consumed without output yet (headers): keep feeding
    }
    // anything else, including input that ran out before the stream ended
    if (!raiseOnError)
    {
      endInflater();
      ended = true;
      return -1;
    }
    // Output space is left at this point, so Z_BUF_ERROR means the input ran dry before the end;
    // it is reported as damaged data.
    raiseError(r == Z_BUF_ERROR ? Z_DATA_ERROR : r, 0x20000, "inflate");
  }
}

// Repeats inflateChunk because one call may deliver less than asked. An error after some bytes
// returns their count, and -1 is left for a failure with nothing delivered.
int ZlibLoadCB::readPartial(void *data, int size)
{
  int total = 0;
  while (total < size)
  {
    int n = inflateChunk((char *)data + total, size - total);
    if (n < 0)
      return total ? total : -1;
    total += n;
    if (n == 0)
      break;
  }
  return total;
}

void ZlibLoadCB::read(void *data, int size)
{
  if (readPartial(data, size) != size)
  {
    ended = true;
    throw LoadException("ZLIB read error", -1);
  }
}

// Skips forward by decompressing and discarding; zero or negative offsets do nothing. An offset of
// 10000 takes reads of 4096, 4096 and 1808, and running past the end throws.
void ZlibLoadCB::seekBy(int offset)
{
  char tmp[4096];
  while (offset > 0)
  {
    int n = offset < (int)sizeof(tmp) ? offset : (int)sizeof(tmp);
    read(tmp, n);
    offset -= n;
  }
}

const char *ZlibLoadCB::getStreamName() { return source ? source->getStreamName() : nullptr; }

bool ZlibLoadCB::finishReading()
{
  if (ended || !started)
    return true;
  ended = true; // set first: a throwing source must not make us run this twice
  if (source)
  {
    // With a known size, the fetched leftovers belong to the block and just the unfetched rest is
    // skipped. With an unknown size the reader may have fetched too much: if 16384 bytes came in
    // and the stream used 10000, the source steps back 6384, so it must support backward seeks.
    if (compressedLeft <= UNKNOWN_SIZE_LIMIT)
    {
      if (compressedLeft > 0)
        source->seekBy(compressedLeft);
    }
    else if (strm.avail_in)
      source->seekBy(-(int)strm.avail_in);
    compressedLeft = 0;
    strm.avail_in = 0;
  }
  int r = inflaterLive ? inflateEnd(&strm) : Z_OK;
  inflaterLive = false;
  if (r != Z_OK)
  {
    if (zlib_error_hook)
      zlib_error_hook(getStreamName(), 0x30000 | (r & 0xFF));
    logerr("zlib error %d in %s\nsource: '%s'\n", r, "inflateEnd", zlib_src_name(source));
    return false;
  }
  return true;
}

int BufferedZlibLoadCB::readPartial(void *data, int size)
{
  if (size <= 0)
    return 0;
  unsigned char *dst = (unsigned char *)data;
  int avail = outValid - outPos;
  // Buffered bytes are served without consulting ended, since the stream may finish while its last
  // output still waits here.
  if (avail >= size)
  {
    memcpy(dst, outBuf + outPos, size);
    outPos += size;
    return size;
  }
  if (avail > 0)
    memcpy(dst, outBuf + outPos, avail);
  int copied = avail;
  // Emptied before inflating, because the calls below overwrite outBuf and may throw; stale bytes
  // must not be served afterwards.
  outPos = outValid = 0;
  int rest = size - copied;
  // A small remainder inflates a whole buffer and keeps the surplus. With 30 bytes buffered and
  // 100 asked, rest is 70; if the chunk fills 4096 bytes, outPos becomes 70 and 4026 bytes wait
  // for the next call.
  if (rest <= OUT_BUF_SIZE / 2)
  {
    int n = inflateChunk(outBuf, OUT_BUF_SIZE);
    if (n < 0)
      n = 0;
    outValid = n;
    int take = rest < n ? rest : n;
    memcpy(dst + copied, outBuf, take);
    outPos = take;
    return copied + take;
  }
  // Larger remainders pass through outBuf piece by piece and are copied out in full, so outPos and
  // outValid stay 0. The inner loop joins short chunks until the piece is full or the stream gives
  // no more.
  while (rest > 0)
  {
    int piece = rest < OUT_BUF_SIZE ? rest : OUT_BUF_SIZE;
    int got = 0;
    while (got < piece)
    {
      int n = inflateChunk(outBuf + got, piece - got);
      if (n <= 0)
        break;
      got += n;
    }
    if (got == 0)
      break;
    memcpy(dst + copied, outBuf, got);
    copied += got;
    rest -= got;
  }
  return copied;
}

void BufferedZlibLoadCB::read(void *data, int size)
{
  int n = readPartial(data, size);
  if (n != size)
  {
    logerr("BufferedZlibLoadCB::read(%p, %d)=%d totalOut=%d curPos=%d", data, size, n, outValid, outPos);
    ended = true;
    throw LoadException("ZLIB read error", -1);
  }
}

// The target is kept by pointer and must outlive the pack calls. A buffer size of zero or less
// becomes 65536, and a failed zlib start is a fatal error.
ZlibDeflater::ZlibDeflater(IGenSave &tgt, int level, bool raw, int out_buf_size, IMemAlloc *a) :
  alloc(a ? a : default_allocator), target(&tgt)
{
  memset(&strm, 0, sizeof(strm));
  outCapacity = out_buf_size > 0 ? out_buf_size : 65536;
  outBuf = (unsigned char *)alloc->allocate(outCapacity);
  int r = raw ? deflateInit2(&strm, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) : deflateInit(&strm, level);
  if (r != Z_OK)
    fatal_error_t("prog/engine2/ioSys/zlibInline", __LINE__, true, "zlib error %d in %s", r, "deflateInit");
}

// Writes nothing: output still held by zlib is lost unless a pack with finish came first.
ZlibDeflater::~ZlibDeflater()
{
  alloc->deallocate(outBuf);
  outBuf = nullptr;
  int r = deflateEnd(&strm);
  // Z_DATA_ERROR only says the stream was not finished, which the owner may do on purpose
  if (r != Z_OK && r != Z_DATA_ERROR)
    fatal_error_t("prog/engine2/ioSys/zlibInline", __LINE__, true, "zlib error %d in %s", r, "deflateEnd");
}

// Empty input without finish is ignored, while empty input with finish closes the stream. The byte
// counters are 32-bit and wrap beyond 4 GB.
void ZlibDeflater::pack(const void *data, int size, bool finish)
{
  if (size < 0)
    size = 0;
  inCount += (uint32_t)size;
  if (size == 0 && !finish)
    return;
  strm.next_in = (Bytef *)data;
  strm.avail_in = (unsigned)size;
  for (;;)
  {
    int r;
    // A completely filled buffer may mean zlib holds more, so it is called again with an empty
    // one: 150000 pending bytes go out as 65536, 65536 and 18928.
    do
    {
      strm.next_out = outBuf;
      strm.avail_out = (unsigned)outCapacity;
      r = deflate(&strm, finish ? Z_FINISH : Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
        fatal_error_t("prog/engine2/ioSys/zlibInline", __LINE__, true, "zlib error %d in %s", r, "deflate");
      outSize = outCapacity - (int)strm.avail_out;
      if (outSize)
      {
        target->write(outBuf, outSize);
        outCount += (uint32_t)outSize;
      }
    } while (r == Z_OK && strm.avail_out == 0);
    if (r == Z_STREAM_END)
      return;
    if (r == Z_BUF_ERROR) // no progress possible: everything is consumed and flushed
      return;
    if (r != Z_OK)
      fatal_error_t("prog/engine2/ioSys/zlibInline", __LINE__, true, "pack error %d", r);
    // Without finish, consumed input is enough, even though zlib may hold compressed bytes back
    // for a later call. With finish, the loop goes on to Z_STREAM_END.
    if (strm.avail_in == 0 && !finish)
      return;
  }
}

ZlibSaveCB::ZlibSaveCB(IGenSave &tgt, int level, bool raw) : target(&tgt), deflater(new ZlibDeflater(tgt, level, raw, 65536)) {}

ZlibSaveCB::~ZlibSaveCB() { delete deflater; }

void ZlibSaveCB::write(const void *data, int size) { deflater->pack(data, size, false); }

// The flag is set after pack, so it stays clear if the target throws. Later calls do nothing.
void ZlibSaveCB::finish()
{
  if (finished)
    return;
  deflater->pack(nullptr, 0, true);
  finished = true;
}

// Output divided by input: 400 bytes packed into 100 give 0.25. Before finish the figure leaves
// out what zlib still holds.
float ZlibSaveCB::getCompressionRatio() const
{
  return deflater->bytesIn() ? float(deflater->bytesOut()) / float(deflater->bytesIn()) : 0.f;
}

uint32_t zlib_compress_stream(IGenSave &target, int level, IGenLoad &source, int size)
{
  ZlibDeflater d(target, level, false, 65536);
  IMemAlloc *a = default_allocator;
  const int BUF = 65536;
  unsigned char *buf = (unsigned char *)a->allocate(BUF);
  // Frees the buffer on normal returns and when the source or target throws.
  struct Free
  {
    IMemAlloc *a;
    void *p;
    ~Free() { a->deallocate(p); }
  } guard{a, buf};
  int left = size > 0 ? size : 0;
  while (left > 0)
  {
    int want = left < BUF ? left : BUF;
    int got = source.readPartial(buf, want);
    if (got <= 0)
      break; // source ended early: finish what we have
    left -= got;
    // Finish goes along with the last piece. If the source ends early or size is not positive, the
    // pack after the loop closes the stream instead, so the result is complete but may hold fewer
    // bytes than asked.
    d.pack(buf, got, left == 0);
    if (left == 0)
      return d.bytesOut();
  }
  d.pack(nullptr, 0, true);
  return d.bytesOut();
}
