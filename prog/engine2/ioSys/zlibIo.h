#pragma once
// Deflate (zlib) stream adapters.
#include "engine2/ioSys/genIo.h"
#include <stdint.h>
#include <zlib.h>

struct IMemAlloc;

// Optional observer of zlib failures: (stream name, 0x10000/0x20000/0x30000 | (code & 0xFF)).
extern void (*zlib_error_hook)(const char *stream_name, int code);

// Routes the library's allocations to the default allocator (not installed by the streams).
void *zlib_mem_alloc(void *opaque, unsigned count, unsigned size);
void zlib_mem_free(void *opaque, void *ptr);

// Decompressing reader. A compressed size above 0x70000000 means "until the deflate stream ends".
// Corrupt input throws IGenLoad::LoadException.
class ZlibLoadCB : public IGenLoad
{
public:
  static constexpr int UNKNOWN_SIZE_LIMIT = 0x70000000;
  static constexpr int IN_BUF_SIZE = 16384;

  ZlibLoadCB();
  ZlibLoadCB(IGenLoad &source, int compressed_size, bool raw = false);
  ~ZlibLoadCB() override;
  ZlibLoadCB(const ZlibLoadCB &) = delete;
  ZlibLoadCB &operator=(const ZlibLoadCB &) = delete;

  void open(IGenLoad &source, int compressed_size, bool raw = false);
  void close();

  bool finishReading() override;
  void read(void *data, int size) override;
  int readPartial(void *data, int size) override;
  int tell() override { return 0; }
  void seekTo(int) override {}
  void seekBy(int offset) override;
  const char *getStreamName() override;
  int beginBlock(int * = nullptr) override { return 0; }
  void endBlock() override {}
  int blockLength() override { return 0; }
  int blockRest() override { return 0; }
  int blockLevel() override { return 0; }

  bool isEnded() const { return ended; }

protected:
  bool ended = false;
  bool started = false;
  bool raw = false;
  bool raiseOnError = true; // library errors throw LoadException; clear: the chunk answers -1
  IGenLoad *source = nullptr;
  int compressedLeft = 0;
  z_stream strm;
  bool inflaterLive = false;
  unsigned char inBuf[IN_BUF_SIZE];

  int inflateChunk(void *data, int size);
  void fetchInput();
  [[noreturn]] void raiseError(int code, int hook_kind, const char *where);
  void endInflater();
};

// Reader with a 4096-byte output buffer for many small reads.
class BufferedZlibLoadCB : public ZlibLoadCB
{
public:
  static constexpr int OUT_BUF_SIZE = 4096;

  BufferedZlibLoadCB() = default;
  BufferedZlibLoadCB(IGenLoad &source, int compressed_size, bool raw = false) : ZlibLoadCB(source, compressed_size, raw) {}

  // drops what the previous stream left buffered
  void open(IGenLoad &source, int compressed_size, bool raw = false)
  {
    outPos = outValid = 0;
    ZlibLoadCB::open(source, compressed_size, raw);
  }

  void read(void *data, int size) override;
  int readPartial(void *data, int size) override;

protected:
  unsigned char outBuf[OUT_BUF_SIZE];
  int outPos = 0;
  int outValid = 0;
};

// Deflater writing into a target stream.
class ZlibDeflater
{
public:
  ZlibDeflater(IGenSave &target, int level, bool raw, int out_buf_size = 65536, IMemAlloc *alloc = nullptr);
  ~ZlibDeflater();
  ZlibDeflater(const ZlibDeflater &) = delete;
  ZlibDeflater &operator=(const ZlibDeflater &) = delete;

  void pack(const void *data, int size, bool finish);
  uint32_t bytesIn() const { return inCount; }
  uint32_t bytesOut() const { return outCount; }

private:
  z_stream strm;
  unsigned char *outBuf = nullptr;
  int outSize = 0;
  int outCapacity = 0;
  IMemAlloc *alloc = nullptr;
  IGenSave *target = nullptr;
  uint32_t inCount = 0;
  uint32_t outCount = 0;
};

// Compressing writer; the owner calls finish() before destroying it.
class ZlibSaveCB : public IGenSave
{
public:
  ZlibSaveCB(IGenSave &target, int level, bool raw = false);
  ~ZlibSaveCB() override;

  void write(const void *data, int size) override;
  int tell() override { return 0; }
  void seekTo(int) override {}
  void seekToEnd(int) override {}
  const char *getStreamName() override { return target ? target->getStreamName() : nullptr; }
  void beginBlock() override {}
  void endBlock(unsigned = 0) override {}
  int blockLevel() override { return 0; }
  void flush() override {}

  void finish();
  float getCompressionRatio() const;

private:
  IGenSave *target;
  ZlibDeflater *deflater;
  bool finished = false;
};

// SIZE bytes of SOURCE into TARGET as one zlib stream; answers the compressed byte count.
uint32_t zlib_compress_stream(IGenSave &target, int level, IGenLoad &source, int size);
