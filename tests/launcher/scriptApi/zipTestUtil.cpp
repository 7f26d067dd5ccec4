/*
 * Builds zip archives from entries held in memory, using libzip, and carries whole files to and
 * from strings as raw bytes.
 */
#include "zipTestUtil.h"
#include <fstream>
#include <sstream>
#include <zip.h>

namespace ziptest
{
bool writeZip(const std::string &path, const Entries &entries)
{
  int err = 0;
  zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za)
    return false;
  for (auto &e : entries)
  {
    if (!e.first.empty() && e.first.back() == '/')
    {
      zip_dir_add(za, e.first.c_str(), 0);
      continue;
    }
    // The final 0 leaves the bytes owned by the entry. libzip reads them in zip_close, so entries
    // must stay unchanged until then.
    zip_source_t *s = zip_source_buffer(za, e.second.data(), e.second.size(), 0);
    if (!s || zip_file_add(za, e.first.c_str(), s, ZIP_FL_OVERWRITE) < 0)
    {
      zip_source_free(s);
      zip_discard(za);
      return false;
    }
  }
  return zip_close(za) == 0;
}

std::string readAll(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string &path, const std::string &bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
} // namespace ziptest
