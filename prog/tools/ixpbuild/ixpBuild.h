#pragma once
// Builds a package file (".ixp"): a v1 multi-file torrent of a folder with pad files so that
// every file starts on a piece boundary, a SHA-1 and time per file, and the "ixp" description.
#include <string>
#include <utility>
#include <vector>

struct IxpBuildOptions
{
  std::string folder;
  std::string out;
  std::string project;
  std::string version;
  int pieceSize = 0; // 0: the BitTorrent library's choice
  int layout = 2;
  // pattern -> tags; a tag "TAG:KEY" files the pattern under platform key KEY
  std::vector<std::pair<std::string, std::vector<std::string>>> tags;
  std::vector<std::string> webSeeds;
  // Zip sections: top-level entries NAME holding the bytes of a file.
  std::vector<std::pair<std::string, std::string>> sections; // name -> file
  // Resource patch images: folders empty for the single image of "respatch", else one list item each.
  struct ResPatch
  {
    std::vector<std::string> folders;
    std::string image;
  };
  std::vector<ResPatch> resPatches;
};

// Exit codes of the tool.
enum
{
  IXPBUILD_OK = 0,
  IXPBUILD_FAILED = 1,
  IXPBUILD_USAGE = 2,
};

// Parses the command line; on a usage error answers IXPBUILD_USAGE with the reason in error.
int ixpbuildParseArgs(int argc, const char *const *argv, IxpBuildOptions &opt, std::string &error);
// Writes the package; a failure leaves an existing output file as it was.
bool ixpbuild(const IxpBuildOptions &opt, std::string &error, bool progress = false);
const char *ixpbuildUsage();
