#pragma once
// A small layout-2 package file for registry tests.
#include "tests/ixvane/downloader/ixdTestUtil.h"

#include <string>
#include <vector>

namespace ixdtest
{
using namespace be;
inline std::string hex_to_bytes(const std::string &hex)
{
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A layout-2 package of PROJECT listing (path, hash, size, mtime).
struct Entry
{
  std::string path, hash;
  long long size, mtime;
};
inline std::string package(const std::string &project, const std::vector<Entry> &entries)
{
  std::vector<std::string> files;
  for (auto &e : entries)
    files.push_back(dict(
      {{"length", num(e.size)}, {"mtime", num(e.mtime)}, {"path", list({str(e.path)})}, {"sha1", str(hex_to_bytes(e.hash))}}));
  return dict({{"info", dict({{"files", list(files)}, {"name", str(project)}, {"piece length", num(16384)}})},
    {"ixp", dict({{"ixp_version", num(2)}, {"project", str(project)}, {"tags", dict({})}, {"version", str("1.0")}})}});
}

} // namespace ixdtest
