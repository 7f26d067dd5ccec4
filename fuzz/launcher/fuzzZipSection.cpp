// Zip sections of a package file as a server could send them, read as the launcher reads them and
// mounted into its file map. The first byte picks the form: even, the rest is a whole package
// file; odd, the rest is a zip placed as the "webui" section of a small package, so the zip
// itself is fuzzed. Each section is mounted at the root and under "sec": both mount or neither,
// the same entries arrive under both with the same bytes, and nothing mounted under "sec" lies
// outside it. (An entry named "~..." is the home folder at the root, as every lookup reads such a
// name there, and stays "sec/~..." under the prefix: those names are matched by bytes only.)
#include "engine2/ioSys/memIo.h"
#include "ixvane/downloader/ixdIxp.h"
#include "launcher/base/fileManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &name)
{
  fprintf(stderr, "ZIP SECTION CHECK FAILED: %s: \"%s\"\n", what, name.c_str());
  abort();
}

std::string bytesOf(FileManager &fm, const std::string &name)
{
  MemGeneralLoadCB *r = fm.getFile(name.c_str());
  if (!r)
    fail("a mounted name is not found again", name);
  std::string out((const char *)r->getData(), size_t(r->dataSize()));
  delete fm.readText(r, true);
  return out;
}

void mountSection(const std::string &bytes)
{
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  FileManager atRoot(false, false), under(false, false);
  bool rootOk = atRoot.mountZipData("", data);
  bool underOk = under.mountZipData("sec", data);
  if (rootOk != underOk)
    fail("the section mounts at one place only", "sec");
  if (atRoot.files.size() != under.files.size())
    fail("the section gives a different number of files under a prefix", "sec");
  for (const auto &f : under.files)
    if (f.first.size() < 4 || strncasecmp(f.first.c_str(), "sec/", 4) != 0)
      fail("a file of the section lies outside its mount", f.first);
  static const std::string home = IxPath("~").str();
  for (const auto &f : atRoot.files)
  {
    const std::string &name = f.first;
    if (!home.empty() && name.compare(0, home.size(), home) == 0)
      continue;
    if (bytesOf(atRoot, name) != bytesOf(under, "sec/" + name))
      fail("a file differs under a prefix", name);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1 << 20))
    return 0;
  IxBytes package;
  if (data[0] & 1)
  {
    std::string head = "d3:ixpd7:project4:game7:version3:1.0e5:webui" + std::to_string(size - 1) + ":";
    package.assign(head.begin(), head.end());
    package.insert(package.end(), data + 1, data + size);
    package.push_back('e');
  }
  else
    package.assign(data + 1, data + size);
  IxdIxpData ixp;
  parseIxp(package, ixp, IXD_IXP_KEEP_SECTIONS);
  if ((data[0] & 1) && ixp.sections.count("webui") != 1)
    fail("the zip placed as a section is not read as one", "webui");
  size_t n = 0;
  for (const auto &[name, bytes] : ixp.sections)
    if (n++ < 4)
      mountSection(bytes);
  return 0;
}
