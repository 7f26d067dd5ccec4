// vromfsbuild: packs a folder into a vromfs image.
#include "tools/vromfsbuild/vromfsBuild.h"
#include <fstream>
#include <iterator>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

static int usage(FILE *out = stderr)
{
  fprintf(out, "usage: vromfsbuild [options] <folder> <image>\n"
               "Packs every file below <folder> into a vromfs image; entries are named by\n"
               "their path below the folder. Links to files inside the folder are stored\n"
               "under their own names; a link leading outside it is an error; links to\n"
               "folders are not followed.\n"
               "  --pack stored|zlib|zstd   body packing (default stored)\n"
               "  --level N                 compression level\n"
               "  --vrfx                    write the extended header (\"VRFx\")\n"
               "  --version N               version in the extended header (implies --vrfx)\n"
               "  --flags N                 flags in the extended header (implies --vrfx)\n"
               "  --target PC|and|iOS       target bytes (default PC)\n"
               "  --no-md5                  leave out the MD5 tail\n"
               "  --namemap FILE            add FILE as the shared name-map file\n"
               "  --signature FILE          append FILE as the signature\n"
               "  --help                    show this text\n");
  return out == stdout ? 0 : 2;
}

// A bad option or value is named before the usage text.
static int bad_usage(const char *what, const char *arg)
{
  if (arg)
    fprintf(stderr, "vromfsbuild: %s: %s\n", what, arg);
  else
    fprintf(stderr, "vromfsbuild: %s\n", what);
  return usage();
}

static bool read_all(const char *path, std::string &out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int main(int argc, char **argv)
{
  VromfsBuildOptions opt;
  const char *args[2] = {nullptr, nullptr};
  int positional = 0;
  for (int i = 1; i < argc; i++)
  {
    const char *a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (!strcmp(a, "--help") || !strcmp(a, "-h"))
      return usage(stdout);
    if (!strcmp(a, "--pack"))
    {
      const char *v = value();
      if (!v)
        return bad_usage("missing value of", a);
      if (!strcmp(v, "stored"))
        opt.pack = VromfsPack::Stored;
      else if (!strcmp(v, "zlib"))
        opt.pack = VromfsPack::Zlib;
      else if (!strcmp(v, "zstd"))
        opt.pack = VromfsPack::Zstd;
      else
        return bad_usage("unknown --pack value (stored, zlib or zstd)", v);
    }
    else if (!strcmp(a, "--level") || !strcmp(a, "--version") || !strcmp(a, "--flags"))
    {
      const char *v = value();
      if (!v)
        return bad_usage("missing value of", a);
      char *end;
      long n = strtol(v, &end, 0);
      if (!*v || *end)
        return bad_usage((std::string("not a number for ") + a).c_str(), v);
      if (!strcmp(a, "--level"))
        opt.level = (int)n;
      else if (!strcmp(a, "--version"))
        opt.extended = true, opt.extVersion = (uint32_t)n;
      else
        opt.extended = true, opt.extFlags = (uint16_t)n;
    }
    else if (!strcmp(a, "--vrfx"))
      opt.extended = true;
    else if (!strcmp(a, "--target"))
    {
      const char *v = value();
      if (!v)
        return bad_usage("missing value of", a);
      opt.target = v;
    }
    else if (!strcmp(a, "--no-md5"))
      opt.md5 = false;
    else if (!strcmp(a, "--namemap") || !strcmp(a, "--signature"))
    {
      const char *v = value();
      std::string bytes;
      if (!v || !read_all(v, bytes))
      {
        fprintf(stderr, "vromfsbuild: cannot read %s\n", v ? v : "(missing)");
        return 1;
      }
      if (!strcmp(a, "--namemap"))
        opt.withNameMap = true, opt.nameMap = bytes;
      else
        opt.signature = bytes;
    }
    else if (a[0] == '-' && a[1])
      return bad_usage("unknown option", a);
    else if (positional < 2)
      args[positional++] = a;
    else
      return bad_usage("extra argument", a);
  }
  if (positional != 2)
    return bad_usage("expected <folder> and <image>", nullptr);

  std::vector<VromfsBuildFile> files;
  std::string image, err;
  if (!vromfs_collect_folder(args[0], files, &err) || !vromfs_build_image(std::move(files), opt, image, &err) ||
      !vromfs_write_file(args[1], image, &err))
  {
    fprintf(stderr, "vromfsbuild: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
