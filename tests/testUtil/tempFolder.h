#pragma once
// A fresh temporary folder per object, removed with all it holds when the
// object goes (folders a test made read-only included).

#include <string>

namespace testutil
{
class TempFolder
{
public:
  // Made under $TMPDIR (else /tmp) as PREFIX.XXXXXX; path stays empty when that fails.
  explicit TempFolder(const char *prefix = "sk_test");
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  std::string operator/(const std::string &rel) const { return path + "/" + rel; }
  // Writes CONTENT to REL, making its folders first; answers the full path.
  std::string file(const std::string &rel, const std::string &content) const;
  // Makes REL and the folders above it; answers the full path.
  std::string folder(const std::string &rel) const;

  std::string path;
};
} // namespace testutil
