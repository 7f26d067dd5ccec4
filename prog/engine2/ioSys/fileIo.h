#pragma once
// Load and save streams over engine file handles; only the Full* streams open and close their file.

#include "engine2/ioSys/genIo.h"
#include "engine2/osApiWrappers/dfile.h"

// Output over an open file handle; never closes the handle.
class LFileGeneralSaveCB : public IBaseSave
{
public:
  DFileHandle fileHandle = nullptr;

  explicit LFileGeneralSaveCB(DFileHandle h = nullptr) : fileHandle(h) {}
  ~LFileGeneralSaveCB() override;
  LFileGeneralSaveCB(const LFileGeneralSaveCB &) = delete;
  LFileGeneralSaveCB &operator=(const LFileGeneralSaveCB &) = delete;

  void write(const void *data, int size) override;
  int writeCounted(const void *data, int size) override;
  int tell() override;
  void seekTo(int position) override;
  void seekToEnd(int offset) override;
  const char *getStreamName() override { return targetName ? targetName : ""; }
  void flush() override;

protected:
  char *targetName = nullptr; // owned copy (default allocator)
  void setName(const char *name);
};

// Input over an open file handle; never closes the handle.
class LFileGeneralLoadCB : public IBaseLoad
{
public:
  DFileHandle fileHandle = nullptr;

  explicit LFileGeneralLoadCB(DFileHandle h = nullptr) : fileHandle(h) {}
  ~LFileGeneralLoadCB() override;
  LFileGeneralLoadCB(const LFileGeneralLoadCB &) = delete;
  LFileGeneralLoadCB &operator=(const LFileGeneralLoadCB &) = delete;

  void read(void *data, int size) override;
  int readPartial(void *data, int size) override;
  int tell() override;
  void seekTo(int position) override;
  void seekBy(int offset) override;
  const char *getStreamName() override { return targetName ? targetName : ""; }
  VromfsImage *sourceVromfs() override;

protected:
  char *targetName = nullptr;
  void setName(const char *name);
};

// Opens and owns its file. Test the handle (or open's result) before use: a
// missing file does not throw.
class FullFileLoadCB : public LFileGeneralLoadCB
{
public:
  explicit FullFileLoadCB(const char *name) : FullFileLoadCB(name, DF_READ) {}
  FullFileLoadCB(const char *name, int flags);
  ~FullFileLoadCB() override;

  bool open(const char *name, int flags);
  void close();
  int64_t getDataSize() override { return size; }
  RomDataView romData() override;
  // Enters an implicit block spanning the whole file; answers its length.
  int beginFileBlock();

protected:
  int64_t size = -1;
};

class FullFileSaveCB : public LFileGeneralSaveCB
{
public:
  explicit FullFileSaveCB(const char *name) : FullFileSaveCB(name, DF_WRITE | DF_CREATE) {}
  FullFileSaveCB(const char *name, int flags);
  ~FullFileSaveCB() override;

  bool open(const char *name, int flags);
  void close();
};

// Copies move data in pieces of at most 32 KiB through one stack buffer.
void write_zeros(IGenSave &cb, int count);
void copy_stream_to_stream(IGenLoad &source, IGenSave &target, int count);
void copy_file_to_stream(DFileHandle h, IGenSave &target, int count);
void copy_whole_file_to_stream(DFileHandle h, IGenSave &target);
// Throws IGenSave::SaveException("file not found") for a missing file.
void copy_named_file_to_stream(const char *name, IGenSave &target);
