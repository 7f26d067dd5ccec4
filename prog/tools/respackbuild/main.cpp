// respackbuild: writes game resource packs, their pack list and header image from a BLK description.
#include "tools/respackbuild/resPackBuild.h"

#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{
const char USAGE[] = "usage: respackbuild [options] <description.blk> <resource-folder>\n"
                     "Writes the packs, the pack list and the header image of one resource folder.\n"
                     "  --image-only        write only the header image (the packs of an update)\n"
                     "  --image FILE        header image path (default: <resource-folder>/<headerImage>)\n"
                     "  -h, --help          this text\n"
                     "\n"
                     "Description: top-level mount:t (default \"res\"), packList:t (\"resPacks.blk\"),\n"
                     "headerImage:t (\"grp_hdr.vromfs.bin\"); blocks\n"
                     "  grp { path:t  word4:i  headerAlign:i  sizeFieldDelta:i  res { name:t offset:i DATA } ... }\n"
                     "  dxp { path:t  version:i  tex { name:t width:i height:i format:i DATA } ... }\n"
                     "DATA is file:t (relative to the description), data:t, or size:i with fill:i.\n"
                     "nameLength:i pads a name with 'x'; breakTable:i (0-2) with breakTableOffset:i and\n"
                     "breakTableCount:i break one table descriptor.\n";

int usage(const char *why)
{
  // A null WHY prints the usage text without a reason. The result, 2, is the exit status, so
  // callers can return the call directly.
  if (why)
    fprintf(stderr, "respackbuild: %s\n", why);
  fputs(USAGE, stderr);
  return 2;
}
} // namespace

int main(int argc, char **argv)
{
  bool image_only = false;
  std::string image_path;
  // Filled in the order found: the description, then the resource folder. Options may stand
  // before, between or after them.
  const char *args[2] = {nullptr, nullptr};
  int positional = 0;
  for (int i = 1; i < argc; i++)
  {
    const char *a = argv[i];
    if (!strcmp(a, "-h") || !strcmp(a, "--help"))
    {
      fputs(USAGE, stdout);
      return 0;
    }
    if (!strcmp(a, "--image-only"))
      image_only = true;
    else if (!strcmp(a, "--image"))
    {
      // The next argument is taken as the path whatever it looks like, even when it starts with a
      // dash.
      if (i + 1 >= argc)
        return usage("--image needs a file");
      image_path = argv[++i];
    }
    else if (a[0] == '-' && a[1])
      return usage((std::string("unknown option ") + a).c_str());
    else if (positional < 2)
      args[positional++] = a;
    else
      return usage("too many arguments");
  }
  if (positional != 2)
    return usage("expected a description and a resource folder");

  add_base_path("");
  DataBlock blk;
  if (!blk.load(args[0]))
  {
    fprintf(stderr, "respackbuild: cannot read description %s\n", args[0]);
    return 1;
  }
  char desc_folder[DFILE_PATH_BUF];
  path_location(desc_folder, args[0]);
  // An empty folder becomes ".", because unit_data joins folder and file with a slash: "a.bin"
  // must give "./a.bin", not "/a.bin" at the file system's root.
  std::string folder_s = *desc_folder ? desc_folder : ".";
  ResFolderBuild f;
  std::string err;
  if (!res_folder_from_blk(blk, folder_s, f, &err))
  {
    fprintf(stderr, "respackbuild: %s: %s\n", args[0], err.c_str());
    return 1;
  }
  if (!image_path.empty())
  {
    std::string image;
    // The image is built in memory first, so a failure there leaves no pack written. Unless
    // --image-only is given, write_res_folder then writes the packs, the list and its own copy of
    // the image under the headerImage name.
    if (!build_res_header_image(f, image, &err) || (!image_only && !write_res_folder(f, args[1], true, &err)))
    {
      fprintf(stderr, "respackbuild: %s\n", err.c_str());
      return 1;
    }
    FILE *fp = fopen(image_path.c_str(), "wb");
    // fclose is part of the test because buffered bytes may reach the disk only then, and a full
    // disk would show up there.
    if (!fp || fwrite(image.data(), 1, image.size(), fp) != image.size() || fclose(fp) != 0)
    {
      fprintf(stderr, "respackbuild: cannot write %s\n", image_path.c_str());
      return 1;
    }
  }
  else if (!write_res_folder(f, args[1], !image_only, &err))
  {
    fprintf(stderr, "respackbuild: %s\n", err.c_str());
    return 1;
  }
  // The counts are those of the description, so they are the same with --image-only, when no pack
  // was written.
  printf("%zu grp, %zu dxp -> %s\n", f.grp.size(), f.dxp.size(), args[1]);
  return 0;
}
