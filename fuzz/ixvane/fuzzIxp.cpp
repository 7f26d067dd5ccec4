// Package files: any bytes parse or fail cleanly; a parsed package names only safe relative paths
// and its host record holds the same files.
#include "ixvane/downloader/ixdIxp.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void check(bool ok, const char *what, const std::string &path)
{
  if (ok)
    return;
  fprintf(stderr, "PACKAGE CHECK FAILED: %s (%s)\n", what, path.c_str());
  abort();
}

// The parser's own rule, restated from outside: relative, no "~" start, no empty, "." or ".."
// component, no NUL, no backslash left.
static void checkPath(const std::string &p)
{
  check(!p.empty(), "empty path", p);
  check(p[0] != '/' && p[0] != '~', "absolute path", p);
  check(p.find('\0') == std::string::npos, "NUL in path", p);
  check(p.find('\\') == std::string::npos, "backslash in path", p);
  size_t start = 0;
  for (;;)
  {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    check(!part.empty() && part != "." && part != "..", "bad component", p);
    if (slash == std::string::npos)
      break;
    start = slash + 1;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  IxBytes bytes(data, data + size);
  IxdIxpData ixp;
  if (!parseIxp(bytes, ixp, IXD_IXP_KEEP_PIECES | IXD_IXP_KEEP_SECTIONS))
    return 0;
  for (const IxdIxpEntry &e : ixp.entries)
  {
    checkPath(e.path);
    check(e.size > 0, "size not positive", e.path);
  }
  for (const auto &[tag, files] : ixp.tagFiles)
    for (uint32_t i : files)
      check(i < ixp.entries.size() && ixp.entries[i].tags.count(tag), "tag index", tag);
  IxdIxpStatus *status = new IxdIxpStatus;
  status->assign(ixp);
  check(status->getFileCount() == ixp.entries.size(), "status file count", ixp.project);
  for (uint32_t i = 0; i < status->getFileCount(); i++)
  {
    IIxvane2IxpFile *f = status->getFile(i);
    check(f && ixp.entries[i].path == f->getPath(), "status path", ixp.entries[i].path);
    for (uint32_t t = 0; t < f->getTagCount(); t++)
      check(f->getTag(t) && strlen(f->getTag(t)) < 1 << 20, "status tag", ixp.entries[i].path);
    check(f->getTag(f->getTagCount()) == nullptr, "tag past the end", ixp.entries[i].path);
  }
  check(status->getFile(status->getFileCount()) == nullptr, "file past the end", ixp.project);
  status->release();
  return 0;
}
