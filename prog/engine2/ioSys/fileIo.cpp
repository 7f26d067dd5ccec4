// File streams over engine file handles, and stream-to-stream copies in 32 KiB pieces.
#include "engine2/ioSys/fileIo.h"
#include "engine2/memory/memAlloc.h"

#include <string.h>

// Size of the stack buffer in the copy functions, and so the largest single read or write they
// issue.
static constexpr int COPY_PIECE = 32768;

// Replaces the owned string in SLOT. A null or empty name just frees the old one and leaves null,
// which is how the destructors release it.
static void set_owned_name(char *&slot, const char *name)
{
  if (slot)
    default_allocator->deallocate(slot);
  slot = (name && *name) ? dup_string(name, default_allocator) : nullptr;
}

// --- save over a handle ---

LFileGeneralSaveCB::~LFileGeneralSaveCB() { set_owned_name(targetName, nullptr); }

void LFileGeneralSaveCB::setName(const char *name) { set_owned_name(targetName, name); }

void LFileGeneralSaveCB::write(const void *data, int size)
{
  if (!fileHandle)
    throw SaveException("file not open", 0);
  // A short write counts as an error, though part of the data may already be in the file. If
  // tell() throws as well, its exception is the one the caller sees.
  if (dfile_write(fileHandle, data, size) != size)
    throw SaveException("write error", tell());
}

// Unlike write, reports a missing handle as -1 and hands a short count back to the caller instead
// of throwing.
int LFileGeneralSaveCB::writeCounted(const void *data, int size)
{
  if (!fileHandle)
    return -1;
  return dfile_write(fileHandle, data, size);
}

int LFileGeneralSaveCB::tell()
{
  if (!fileHandle)
    throw SaveException("file not open", 0);
  int p = dfile_tell(fileHandle);
  if (p == -1)
    throw SaveException("tell returns error", 0);
  return p;
}

void LFileGeneralSaveCB::seekTo(int position)
{
  if (!fileHandle)
    throw SaveException("file not open", 0);
  if (dfile_seek_to(fileHandle, position) == -1)
    throw SaveException("seek error", tell());
}

void LFileGeneralSaveCB::seekToEnd(int offset)
{
  if (!fileHandle)
    throw SaveException("file not open", 0);
  if (dfile_seek_end(fileHandle, offset) == -1)
    throw SaveException("seek error", tell());
}

void LFileGeneralSaveCB::flush()
{
  if (fileHandle)
    dfile_flush(fileHandle);
}

// --- load over a handle ---

LFileGeneralLoadCB::~LFileGeneralLoadCB() { set_owned_name(targetName, nullptr); }

void LFileGeneralLoadCB::setName(const char *name) { set_owned_name(targetName, name); }

void LFileGeneralLoadCB::read(void *data, int size)
{
  if (!fileHandle)
    throw LoadException("file not open", 0);
  if (dfile_read(fileHandle, data, size) != size)
    throw LoadException("read error", tell());
}

// Returns 0 without a handle, so the caller sees no data rather than an exception.
int LFileGeneralLoadCB::readPartial(void *data, int size)
{
  if (!fileHandle)
    return 0;
  return dfile_read(fileHandle, data, size);
}

int LFileGeneralLoadCB::tell()
{
  if (!fileHandle)
    throw LoadException("file not open", 0);
  int p = dfile_tell(fileHandle);
  if (p == -1)
    throw LoadException("tell returns error", 0);
  return p;
}

void LFileGeneralLoadCB::seekTo(int position)
{
  if (!fileHandle)
    throw LoadException("file not open", 0);
  if (dfile_seek_to(fileHandle, position) == -1)
    throw LoadException("seek error", tell());
}

void LFileGeneralLoadCB::seekBy(int offset)
{
  if (!fileHandle)
    throw LoadException("file not open", 0);
  if (dfile_seek_rel(fileHandle, offset) == -1)
    throw LoadException("seek error", tell());
}

VromfsImage *LFileGeneralLoadCB::sourceVromfs() { return dfile_source_vromfs(fileHandle); }

// --- owning file streams ---

FullFileLoadCB::FullFileLoadCB(const char *name, int flags) { open(name, flags); }

// The base class never closes the handle, so the owning stream has to do it here.
FullFileLoadCB::~FullFileLoadCB() { close(); }

bool FullFileLoadCB::open(const char *name, int flags)
{
  // Reopening replaces the handle, so the previous file has to be closed first or its handle would
  // leak.
  close();
  setName(name);
  // Reset before the attempt, so after a failed open getDataSize answers -1 and not the length of
  // the previous file.
  size = -1;
  if (!name)
    return false;
  fileHandle = dfile_open(name, flags);
  if (fileHandle)
    size = dfile_length(fileHandle);
  return fileHandle != nullptr;
}

void FullFileLoadCB::close()
{
  if (fileHandle)
    dfile_close(fileHandle);
  // Clearing the handle turns a second close, such as the one in the destructor, into a no-op.
  fileHandle = nullptr;
}

RomDataView FullFileLoadCB::romData()
{
  int sz = 0;
  const void *p = dfile_mem_data(fileHandle, &sz);
  if (!p)
    return {};
  return {p, sz};
}

// Pushes a block that starts at offset 0 without reading a length word or moving the file
// position.
int FullFileLoadCB::beginFileBlock()
{
  int len = dfile_length(fileHandle);
  blocks.push_back(Block{0, len});
  return len;
}

FullFileSaveCB::FullFileSaveCB(const char *name, int flags) { open(name, flags); }

FullFileSaveCB::~FullFileSaveCB() { close(); }

bool FullFileSaveCB::open(const char *name, int flags)
{
  close();
  setName(name);
  if (!name)
    return false;
  fileHandle = dfile_open(name, flags);
  return fileHandle != nullptr;
}

void FullFileSaveCB::close()
{
  if (fileHandle)
    dfile_close(fileHandle);
  fileHandle = nullptr;
}

// --- copies ---

void write_zeros(IGenSave &cb, int count)
{
  char buf[COPY_PIECE];
  memset(buf, 0, sizeof(buf));
  // A count of 70000 goes out as 32768, 32768 and 4464 bytes; zero or a negative count writes
  // nothing.
  while (count > 0)
  {
    int n = count < COPY_PIECE ? count : COPY_PIECE;
    cb.write(buf, n);
    count -= n;
  }
}

void copy_stream_to_stream(IGenLoad &source, IGenSave &target, int count)
{
  char buf[COPY_PIECE];
  while (count > 0)
  {
    int n = count < COPY_PIECE ? count : COPY_PIECE;
    // If this read throws, the pieces copied before it stay in the target.
    source.read(buf, n);
    target.write(buf, n);
    count -= n;
  }
}

void copy_file_to_stream(DFileHandle h, IGenSave &target, int count)
{
  char buf[COPY_PIECE];
  while (count > 0)
  {
    int n = count < COPY_PIECE ? count : COPY_PIECE;
    // Reads the handle directly to learn the partial count. Asking for 40000 bytes of a 35000-byte
    // file copies 32768, then gets 2232 of the 7232 requested, writes those and throws.
    int got = dfile_read(h, buf, n);
    if (got > 0)
      target.write(buf, got);
    // a file shorter than asked ends the copy: nothing unread is written
    if (got != n)
      throw IGenLoad::LoadException("read error", dfile_tell(h));
    count -= n;
  }
}

// The count is the whole file length but reading starts at the current position, so the handle
// must stand at the start or the copy runs short and throws.
void copy_whole_file_to_stream(DFileHandle h, IGenSave &target) { copy_file_to_stream(h, target, dfile_length(h)); }

void copy_named_file_to_stream(const char *name, IGenSave &target)
{
  DFileHandle h = dfile_open(name, DF_READ);
  if (!h)
    throw IGenSave::SaveException("file not found", 0);
  // No object owns this handle, so it is closed on the error path too before the original
  // exception goes on.
  try
  {
    copy_whole_file_to_stream(h, target);
  }
  catch (...)
  {
    dfile_close(h);
    throw;
  }
  dfile_close(h);
}
