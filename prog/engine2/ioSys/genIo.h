#pragma once
// Binary stream interfaces (IGenLoad, IGenSave) with nested length-prefixed blocks; loads throw on failure.

#include "engine2/coreUtil/dynTab.h"
#include "engine2/ioSys/tarselException.h"
#include <stdint.h>

struct VromfsImage;

// Read-only memory holding a whole stream source, for in-place parsing.
struct RomDataView
{
  const void *data = nullptr;
  int64_t size = 0;
};

// Binary output stream. The order of the virtual operations is part of the
// interface: keep it.
class IGenSave
{
public:
  class SaveException : public TarselException
  {
  public:
    int position;
    SaveException(const char *msg, int pos);
  };

  virtual ~IGenSave() {}
  virtual void write(const void *data, int size) = 0;
  virtual int writeCounted(const void *data, int size)
  {
    write(data, size);
    return size;
  }
  virtual int tell() = 0;
  virtual void seekTo(int position) = 0;
  // offset is 0 or negative: a position relative to the end of the data
  virtual void seekToEnd(int offset) = 0;
  virtual const char *getStreamName() = 0;
  virtual void beginBlock() = 0;
  virtual void endBlock(unsigned flags = 0) = 0;
  virtual int blockLevel() = 0;
  virtual void flush() = 0;
};

// Binary input stream.
class IGenLoad
{
public:
  class LoadException : public TarselException
  {
  public:
    int position;
    LoadException(const char *msg, int pos);
  };

  virtual ~IGenLoad() {}
  virtual bool finishReading() { return true; }
  virtual void read(void *data, int size) = 0;
  virtual int readPartial(void *data, int size) = 0;
  virtual int tell() = 0;
  virtual void seekTo(int position) = 0;
  virtual void seekBy(int offset) = 0;
  virtual const char *getStreamName() = 0;
  virtual int64_t getDataSize() { return -1; }
  virtual VromfsImage *sourceVromfs() { return nullptr; }
  virtual RomDataView romData() { return {}; }
  virtual int beginBlock(int *flags = nullptr) = 0;
  virtual void endBlock() = 0;
  virtual int blockLength() = 0;
  virtual int blockRest() = 0;
  virtual int blockLevel() = 0;
};

// Positionable output stream with nested length-prefixed blocks.
class IBaseSave : public IGenSave
{
public:
  void beginBlock() override;
  void endBlock(unsigned flags = 0) override;
  int blockLevel() override { return int(blocks.count); }

protected:
  DynTab<int> blocks; // position after each open block's length word
};

// Positionable input stream with nested length-prefixed blocks.
class IBaseLoad : public IGenLoad
{
public:
  struct Block
  {
    int start;
    int length;
  };

  int beginBlock(int *flags = nullptr) override;
  void endBlock() override;
  int blockLength() override;
  int blockRest() override;
  int blockLevel() override { return int(blocks.count); }

protected:
  DynTab<Block> blocks;
};

// Bits of a block length word.
constexpr unsigned STREAM_BLOCK_LENGTH_MASK = 0x3FFFFFFFu;
constexpr int STREAM_BLOCK_FLAGS_SHIFT = 30;
