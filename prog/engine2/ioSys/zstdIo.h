/*
 * Puts zstd behind the engine's stream interfaces: readers decompress on demand from memory or
 * from another stream, a writer compresses into one, and free functions handle whole streams and
 * buffers. readPartial() goes through decompressSome(), and refillInput() is the hook by which a
 * derived reader supplies more compressed bytes; the memory reader has none to add, while the
 * stream reader overrides it to pull from its source. Positions and blocks are stubs on both
 * sides, so code that relies on tell(), seekTo() or nested blocks cannot use these streams.
 */
#pragma once
// zstd stream adapters, whole-stream functions and dictionaries.
#include "engine2/ioSys/genIo.h"
#include <stddef.h>
#include <stdint.h>

// Declared here so that includers do not need zstd.h. The names and typedefs must match the
// library's own, because a source file that includes both headers sees both declarations.
struct ZSTD_DCtx_s;
struct ZSTD_CCtx_s;
struct ZSTD_CDict_s;
struct ZSTD_DDict_s;
typedef ZSTD_CDict_s ZSTD_CDict;
typedef ZSTD_DDict_s ZSTD_DDict;

// Reader over caller-owned memory holding one zstd frame; stops at the frame end.
// Corrupt input throws IGenLoad::LoadException.
class ZstdLoadFromMemCB : public IGenLoad
{
public:
  ZstdLoadFromMemCB() = default;
  ZstdLoadFromMemCB(const void *data, int64_t size, const ZSTD_DDict *dict = nullptr) { initDecompression(data, size, dict); }
  ~ZstdLoadFromMemCB() override;
  ZstdLoadFromMemCB(const ZstdLoadFromMemCB &) = delete;
  ZstdLoadFromMemCB &operator=(const ZstdLoadFromMemCB &) = delete;

  bool initDecompression(const void *data, int64_t size, const ZSTD_DDict *dict = nullptr);
  void termDecompression();

  bool finishReading() override { return true; }
  void read(void *data, int size) override;
  int readPartial(void *data, int size) override { return decompressSome(data, size); }
  // Stays 0 whatever has been read, so progress cannot be measured with it.
  int tell() override { return 0; }
  void seekTo(int) override {}
  void seekBy(int offset) override;
  const char *getStreamName() override { return nullptr; }
  // The int pointer is not written, so a caller must not take a length from it.
  int beginBlock(int * = nullptr) override { return 0; }
  void endBlock() override {}
  int blockLength() override { return 0; }
  int blockRest() override { return 0; }
  int blockLevel() override { return 0; }
  virtual bool refillInput() { return false; }

protected:
  ZSTD_DCtx_s *dstrm = nullptr;
  const unsigned char *inBuf = nullptr;
  int64_t inSize = 0;
  int inPos = 0;
  bool frameDone = false; // bytes after the frame belong to someone else

  int decompressSome(void *data, int size);
  bool createStream(const ZSTD_DDict *dict);
};

// Reader pulling compressed bytes from another stream (32 KiB at a time).
class ZstdLoadCB : public ZstdLoadFromMemCB
{
public:
  static constexpr int UNKNOWN_SIZE_LIMIT = 0x70000000;
  static constexpr int IN_BUF_SIZE = 32768;

  ZstdLoadCB() = default;
  ZstdLoadCB(IGenLoad &source, int compressed_size, const ZSTD_DDict *dict = nullptr)
  {
    initDecompression(source, compressed_size, dict);
  }
  ~ZstdLoadCB() override;

  bool initDecompression(IGenLoad &source, int compressed_size, const ZSTD_DDict *dict = nullptr);
  // Hides the base function instead of overriding it: a call through a ZstdLoadFromMemCB pointer
  // runs the base version.
  void termDecompression();

  bool finishReading() override;
  const char *getStreamName() override { return source ? source->getStreamName() : nullptr; }
  bool refillInput() override;

protected:
  int compressedLeft = 0;
  IGenLoad *source = nullptr;
  // Held inside the object, so each reader takes over 32 KiB wherever it is placed, the stack
  // included.
  unsigned char ownBuf[IN_BUF_SIZE];
};

// Compressing writer with a 32 KiB staging area; the owner calls finish() before destroying it.
class ZstdSaveCB : public IGenSave
{
public:
  static constexpr int STAGE_SIZE = 32768;

  ZstdSaveCB(IGenSave &target, int level);
  ~ZstdSaveCB() override;
  ZstdSaveCB(const ZstdSaveCB &) = delete;
  ZstdSaveCB &operator=(const ZstdSaveCB &) = delete;

  void write(const void *data, int size) override;
  int tell() override { return 0; }
  void seekTo(int) override {}
  void seekToEnd(int) override {}
  const char *getStreamName() override { return target ? target->getStreamName() : nullptr; }
  void beginBlock() override {}
  void endBlock(unsigned = 0) override {}
  int blockLevel() override { return 0; }
  // Pushes nothing out, so bytes can stay staged until finish().
  void flush() override {}

  void finish();

protected:
  IGenSave *target;
  ZSTD_CCtx_s *cstrm = nullptr;
  int staged = 0;
  int outPos = 0;
  int outSize = 0;
  unsigned char *buf = nullptr; // staging area, then the output area

  void compressBuffer(const void *data, int size);
  void writeOut();
};

int64_t zstd_stream_compress(IGenSave &target, IGenLoad &source, int64_t size, int level, const ZSTD_CDict *dict);
int64_t zstd_stream_decompress(IGenSave &target, IGenLoad &source, int64_t compressed_size, const ZSTD_DDict *dict);

// Level 18 lies near the top of zstd's regular range of 1 to 22, trading compression time for
// size.
int64_t zstd_compress_data(IGenSave &target, IGenLoad &source, int64_t size, int level = 18);
int64_t zstd_compress_all(IGenSave &target, IGenLoad &source, int level = 18);
int64_t zstd_compress_data_with_dict(IGenSave &target, IGenLoad &source, int64_t size, int level, const ZSTD_CDict *dict);
// size is an int here, so one call takes at most 2147483647 bytes, where zstd_compress_data takes
// an int64_t.
int64_t zstd_compress_data_oneshot(IGenSave &target, IGenLoad &source, int size, int level = 18);
int64_t zstd_decompress_data(IGenSave &target, IGenLoad &source, int64_t compressed_size);
int64_t zstd_decompress_all(IGenSave &target, IGenLoad &source);
int64_t zstd_decompress_data_with_dict(IGenSave &target, IGenLoad &source, int64_t compressed_size, const ZSTD_DDict *dict);

// One-call buffer functions: the library's results unchanged (test with zstd_is_error).
size_t zstd_compress(void *dst, size_t capacity, const void *src, size_t size, int level);
size_t zstd_decompress(void *dst, size_t capacity, const void *src, size_t size);
// Error codes are size_t values near the top of the range, so an untested one reads as a huge
// length.
bool zstd_is_error(size_t code);

ZSTD_CDict *zstd_create_cdict(const void *data, size_t size, int level, bool by_reference);
ZSTD_DDict *zstd_create_ddict(const void *data, size_t size, bool by_reference);
void zstd_destroy_cdict(ZSTD_CDict *dict);
void zstd_destroy_ddict(ZSTD_DDict *dict);
// samples holds the samples back to back, and sample_sizes gives their sample_count lengths in the
// same order.
size_t zstd_train_dict(void *dict_buf, size_t capacity, int level, const void *samples, const size_t *sample_sizes,
  unsigned sample_count);
