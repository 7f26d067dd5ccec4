#pragma once
// Builds vromfs images: sorted directory, stored/zlib/zstd bodies, MD5 tail, "VRFx" header.
#include <stdint.h>
#include <string>
#include <vector>

struct VromfsBuildFile
{
  std::string name; // relative, '/' separators; lower-cased by the builder
  std::string data;
};

enum class VromfsPack
{
  Stored,
  Zlib,
  Zstd,
};

struct VromfsBuildOptions
{
  VromfsPack pack = VromfsPack::Stored;
  int level = -1;        // -1: 9 for zlib, 19 for zstd
  bool extended = false; // "VRFx" with an extended header
  uint16_t extSize = 8;  // E, at least 8
  uint16_t extFlags = 0;
  uint32_t extVersion = 0;
  std::string target = "PC"; // "PC", "and" or "iOS"
  bool md5 = true;
  std::string signature;   // appended after the MD5 (forces the MD5)
  bool signedBody = false; // bit 31: the signature covers the unpacked body
  bool withNameMap = false;
  std::string nameMap; // content of the shared name-map file "\xff?nm"
};

// The name of the shared name-map file (sorts after every other name).
extern const char *const VROMFS_NAMEMAP_FILE_NAME;

// Body only: descriptors, tables, names and file data (names normalised, sorted, unique).
bool vromfs_build_body(std::vector<VromfsBuildFile> files, std::string &body, std::string *err = nullptr);
// Whole image file.
bool vromfs_build_image(std::vector<VromfsBuildFile> files, const VromfsBuildOptions &opt, std::string &image,
  std::string *err = nullptr);
// Every regular file below FOLDER, named relative to it.
bool vromfs_collect_folder(const std::string &folder, std::vector<VromfsBuildFile> &files, std::string *err = nullptr);
bool vromfs_write_file(const std::string &path, const std::string &bytes, std::string *err = nullptr);
