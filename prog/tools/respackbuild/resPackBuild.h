#pragma once
// Writes game resource packs (GRP2), texture packs (DxP2), their pack list and header image, for tests and
// fixtures. Fault fields break one stored field on purpose after the pack is laid out.
#include <stdint.h>
#include <string>
#include <vector>

class DataBlock;

// Changes of one table descriptor (table 0 names, 1 resources or texture headers, 2 third table or records).
struct ResPackTableFault
{
  int table = -1;          // -1: none
  int64_t offsetDelta = 0; // added to the stored table offset
  bool setCount = false;   // store COUNT in place of the count
  int32_t count = 0;
};

struct GrpBuildRes
{
  std::string name; // empty: no name (index -1)
  std::string data;
  int64_t offset = -1; // >= 0: data placed at this file offset (zeros fill the gap)
};

// A record of the third table: two name indices and a list of uint16 values.
struct GrpBuildLink
{
  int nameA = -1, nameB = -1;
  std::vector<uint16_t> values;
};

struct GrpBuildPack
{
  std::string path; // relative to the resource folder, as written to the pack list
  std::vector<GrpBuildRes> res;
  std::vector<GrpBuildLink> links;
  std::vector<std::string> extraNames; // names no resource uses
  uint32_t word4 = 0;                  // the header's unread field at offset 4
  int headerAlign = 16;                // the header block is padded so that 16 + H is a multiple of it (1: no padding)
  int64_t sizeFieldDelta = 0;          // added to the stored size field
  ResPackTableFault tableFault;
};

struct DxpBuildTex
{
  std::string name; // with an optional "?" metadata suffix
  uint16_t width = 0, height = 0;
  uint32_t format = 0;
  std::string data; // packed bytes
};

struct DxpBuildPack
{
  std::string path;
  std::vector<DxpBuildTex> tex; // sorted by name on build
  uint32_t version = 2;
  ResPackTableFault tableFault;
};

struct ResFolderBuild
{
  std::vector<GrpBuildPack> grp;
  std::vector<DxpBuildPack> dxp;
  std::string mount = "res"; // "res": image files under "res/", else at the top level
  std::string packList = "resPacks.blk";
  std::string headerImage = "grp_hdr.vromfs.bin";
};

// Whole pack files.
std::string build_grp2(const GrpBuildPack &p);
std::string build_dxp2(const DxpBuildPack &p);
// Leading bytes of a built pack as the header image keeps them (GRP2: 16 + H, DxP2: 16 + S); empty for junk.
std::string respack_leading_bytes(const std::string &pack);
// BLK text of the pack list.
std::string build_res_pack_list(const ResFolderBuild &f);
// The header image: pack list and every "<pack>cache.bin" copy.
bool build_res_header_image(const ResFolderBuild &f, std::string &image, std::string *err = nullptr);
// Packs, pack list and header image into FOLDER (the resource folder); WRITE_PACKS false writes the image only.
bool write_res_folder(const ResFolderBuild &f, const std::string &folder, bool write_packs, std::string *err = nullptr);

// Reads the description: blocks "grp" and "dxp" with "res" and "tex" sub-blocks (see the tool's help).
bool res_folder_from_blk(const DataBlock &blk, const std::string &desc_folder, ResFolderBuild &f, std::string *err);
