#pragma once
// Read-only BLK image: a tree dump loaded in one piece whose offsets become pointers after loading.

#include <stdint.h>

class IGenLoad;

struct RoDataBlock
{
  struct Param
  {
    uint32_t value; // inline value, or an offset into the data area
    uint16_t nameId;
    uint8_t type;
    uint8_t reserved;
  };

  const Param *params;
  uint64_t paramCount;
  RoDataBlock *blocks;
  uint64_t blockCount;
  const uint8_t *data; // data area: name table descriptor, then values; null when none
  int32_t nameId;
  uint32_t reserved;

  // Name table at the data area's start (root: rebased to pointers).
  const char *const *names() const { return data ? *(const char *const *const *)data : nullptr; }
  uint64_t nameCount() const { return data ? *(const uint64_t *)(data + 8) : 0; }
};
static_assert(sizeof(RoDataBlock) == 48, "image node layout");
static_assert(sizeof(RoDataBlock::Param) == 8, "image param layout");

// Loads an image of SIZE bytes (-1: a 32-bit size comes first). Null when the image does not hold
// together (offsets or counts outside it, overlapping nodes); free the result with free_ro_blk_image.
RoDataBlock *load_ro_blk_image(IGenLoad &crd, int size);
void free_ro_blk_image(RoDataBlock *img);

int ro_blk_find_name(const RoDataBlock &b, const char *text);
const char *ro_blk_name_by_id(const RoDataBlock &b, int index);
const RoDataBlock *ro_blk_find_block(const RoDataBlock &b, int name_id, int start = -1);
int ro_blk_find_param(const RoDataBlock &b, int name_id, int start = -1);
