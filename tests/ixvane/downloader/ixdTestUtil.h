#pragma once
// Shared helpers of the downloader tests: temporary folders, files, bencode text and zips.
#include "tests/ixvane/downloader/ixdActionsInstalled.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zip.h>

namespace ixdtest
{
using TempFolder = testutil::TempFolder;

inline void makeFolders(const std::string &path)
{
  for (size_t i = 1; i < path.size(); i++)
    if (path[i] == '/')
      mkdir(path.substr(0, i).c_str(), 0777);
  mkdir(path.c_str(), 0777);
}

inline bool writeFile(const std::string &path, const std::string &data)
{
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    makeFolders(path.substr(0, slash));
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

using testutil::readFile;

inline bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Bencode text built by hand, so tests control every byte of a package.
namespace be
{
inline std::string str(const std::string &s) { return std::to_string(s.size()) + ":" + s; }
inline std::string num(long long v) { return "i" + std::to_string(v) + "e"; }
inline std::string list(const std::vector<std::string> &items)
{
  std::string s = "l";
  for (auto &i : items)
    s += i;
  return s + "e";
}
// Keys are written in byte order, as bencode requires.
inline std::string dict(const std::map<std::string, std::string> &items)
{
  std::string s = "d";
  for (auto &[k, v] : items)
    s += str(k) + v;
  return s + "e";
}
inline std::string strList(const std::vector<std::string> &items)
{
  std::vector<std::string> v;
  for (auto &i : items)
    v.push_back(str(i));
  return list(v);
}
} // namespace be

// Writes a zip with the given entries (name, bytes, modification time; 0 keeps libzip's).
struct ZipEntry
{
  std::string name;
  std::string data;
  time_t mtime = 0;
};

inline bool makeZip(const std::string &path, const std::vector<ZipEntry> &entries)
{
  int err = 0;
  zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z)
    return false;
  for (auto &e : entries)
  {
    zip_source_t *src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE);
    if (idx < 0)
    {
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
    if (e.mtime)
      zip_file_set_mtime(z, zip_uint64_t(idx), e.mtime, 0);
  }
  return zip_close(z) == 0;
}
} // namespace ixdtest
