/*
 * Makes a uniquely named folder and deletes its tree in the destructor by two walks: the first
 * reopens folder permissions, the second removes entries before the folders that hold them.
 */
#include "tests/testUtil/tempFolder.h"

#include <filesystem>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <vector>

namespace testutil
{
namespace
{
int remove_one(const char *p, const struct stat *, int flag, struct FTW *)
{
  remove(p);
  (void)flag;
  // Zero keeps nftw going, so one entry that cannot be removed does not stop the rest.
  return 0;
}

// Folders first get their write and search bits back so that their entries can go.
int unlock_one(const char *p, const struct stat *st, int flag, struct FTW *)
{
  if (flag == FTW_D || flag == FTW_DNR)
    chmod(p, (st->st_mode & 07777) | 0700);
  return 0;
}
} // namespace

TempFolder::TempFolder(const char *prefix)
{
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + (prefix ? prefix : "sk_test") + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()))
    path = buf.data();
}

TempFolder::~TempFolder()
{
  if (path.empty())
    return;
  // A folder of mode 0500 becomes 0700 here, before the second walk empties it; FTW_PHYS keeps
  // both walks from following symlinks out of the tree.
  nftw(path.c_str(), &unlock_one, 16, FTW_PHYS);
  nftw(path.c_str(), &remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempFolder::file(const std::string &rel, const std::string &content) const
{
  std::string full = *this / rel;
  std::error_code ec;
  // A failure lands in ec instead of throwing; the path is returned either way.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  if (FILE *f = fopen(full.c_str(), "wb"))
  {
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  return full;
}

std::string TempFolder::folder(const std::string &rel) const
{
  std::string full = *this / rel;
  std::error_code ec;
  std::filesystem::create_directories(full, ec);
  return full;
}
} // namespace testutil
