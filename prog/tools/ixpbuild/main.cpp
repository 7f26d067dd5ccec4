// ixpbuild: packs a folder into a package file for the downloader.
#include "tools/ixpbuild/ixpBuild.h"
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Answers a help request before any parsing, else parses the options and builds the package;
// failures go to standard error, with the parser's code or IXPBUILD_FAILED as exit status.
int main(int argc, char **argv)
{
  for (int i = 1; i < argc; i++)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h"))
    {
      fputs(ixpbuildUsage(), stdout);
      return IXPBUILD_OK;
    }
  IxpBuildOptions opt;
  std::string error;
  int rc = ixpbuildParseArgs(argc, argv, opt, error);
  if (rc != IXPBUILD_OK)
  {
    fprintf(stderr, "ixpbuild: %s\n%s", error.c_str(), ixpbuildUsage());
    return rc;
  }
  // Progress is asked for only when standard error is a terminal.
  if (!ixpbuild(opt, error, isatty(2)))
  {
    fprintf(stderr, "ixpbuild: %s\n", error.c_str());
    return IXPBUILD_FAILED;
  }
  return IXPBUILD_OK;
}
