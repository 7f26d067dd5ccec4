#pragma once
// Test seam of the downloader's package floor (tests include it; the launcher and tools use the face).
// Unpacking one archive entry into place, and the positional reader that compares and hashes
// files. Rule: a target is replaced only by a complete file; a failure leaves the old one.
#include "ixvane/base/ixPath.h"
#include <cstdint>
#include <cstdio>
#include <string>

class IxEvent;
struct zip_file;

class IxdFileReader
{
public:
  IxdFileReader() = default;
  ~IxdFileReader() { close(); }
  IxdFileReader(const IxdFileReader &) = delete;
  IxdFileReader &operator=(const IxdFileReader &) = delete;

  // startPosition: where the next read starts without a seek; -1 makes the first read seek.
  bool open(const IxPath &path, int64_t size, int64_t startPosition);
  // Reads exactly length bytes at offset, seeking only when offset is not the position.
  bool readAt(void *buffer, int64_t offset, size_t length);
  void close();

  bool isOpen() const { return handle != nullptr; }
  const std::string &path() const { return filePath; }
  int64_t size() const { return fileSize; }

private:
  FILE *handle = nullptr;
  std::string filePath;
  int64_t fileSize = 0;
  int64_t position = 0;
};

// Entries are read and compared in chunks of this many bytes.
constexpr size_t IXD_UNPACK_CHUNK = 1048576;

// Writes an open zip entry to target unless the file there already holds its bytes; a differing
// file is moved into the project folder's ".obsolete" first. volumeFull (optional) is set when
// the write failed for lack of space.
bool unpackFile(zip_file *entry, const IxPath &projectFolder, const IxPath &target, int64_t size, int64_t mtime, bool executable,
  IxEvent *stop, bool *volumeFull = nullptr);
