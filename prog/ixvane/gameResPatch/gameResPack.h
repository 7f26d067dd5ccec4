#pragma once
// Game resource packs (GRP2) and texture packs (DxP2) as the patcher reads them, and the pack list loader.
// Every table pointer of a record points into its own raw leading bytes and was range-checked on load.
#include <stdint.h>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class IGameResPatchProgressBar;

constexpr int GRP2_HEADER_SIZE = 16;
constexpr int DXP2_HEADER_SIZE = 16;
constexpr int RESPACK_DESC_SIZE = 16; // one table descriptor
constexpr int RESPACK_MAX_NAME_LEN = 2047;
constexpr int GRP2_RES_REC_SIZE = 12;
constexpr int GRP2_THIRD_REC_SIZE = 24;
constexpr int DXP2_NAME_REC_SIZE = 8;
constexpr int DXP2_TEX_HDR_SIZE = 32;
constexpr int DXP2_TEX_REC_SIZE = 24;
constexpr int RESPACK_PATH_MAX = 515;

struct GrpPackInfo
{
  struct Res
  {
    int64_t ofs = 0;  // file offset of the data, 0 when corrupted
    int64_t size = 0; // 0 when corrupted
    int nameIdx = -1;
  };

  std::vector<uint8_t> raw;        // 16-byte header, header block, zeros up to a multiple of 16
  uint32_t hdrSize = 0;            // H
  int64_t fileSize = 0;            // size field + 16
  std::string path;                // normalised full path of the pack
  std::vector<const char *> names; // into raw
  std::vector<Res> res;
  int thirdCount = 0;

  // first resource index of each name, built on first use
  std::unordered_map<std::string_view, int> nameMap;
  bool nameMapBuilt = false;

  const char *resName(int j) const { return res[j].nameIdx >= 0 ? names[res[j].nameIdx] : nullptr; }
  int findRes(const char *name);
};

struct DxpPackInfo
{
  struct Tex
  {
    const char *name = nullptr;      // into raw
    const uint8_t *header = nullptr; // 32-byte texture header, into raw
    int64_t ofs = 0;
    int64_t packedSize = 0;
  };

  std::vector<uint8_t> raw; // 16-byte header and the directory
  uint32_t dirSize = 0;     // S
  int64_t packSize = 0;
  std::string path;
  std::vector<Tex> tex;

  // first texture index of each plain name (name up to its metadata suffix), built on first use
  std::unordered_map<std::string, int> plainNameMap;
  bool plainNameMapBuilt = false;

  int findTexByPlainName(const char *plain_name);
};

using GrpPackList = std::vector<std::unique_ptr<GrpPackInfo>>;
using DxpPackList = std::vector<std::unique_ptr<DxpPackInfo>>;

// Texture header fields the patcher compares.
uint32_t dxp_tex_format(const uint8_t *tex_header);
uint16_t dxp_tex_width(const uint8_t *tex_header);
uint16_t dxp_tex_height(const uint8_t *tex_header);
// Name without its "?" metadata suffix.
std::string dxp_plain_tex_name(const char *name);

// Reads the pack list and the leading bytes of every listed pack (from "<pack>cache.bin" when
// header_only). RES_FOLDER null: the folder of the pack list. False only when the list cannot be
// loaded or BAR cancels; bad packs are left out of the lists.
bool loadResPackList(const char *pack_list_path, const char *res_folder, GrpPackList &grp, DxpPackList &dxp, bool header_only,
  IGameResPatchProgressBar *bar);
