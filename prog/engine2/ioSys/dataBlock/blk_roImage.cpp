// Read-only DataBlock over a binary image in place; every offset is checked against the image.
#include "engine2/ioSys/dataBlock/roDataBlock.h"

#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/genIo.h"
#include "engine2/memory/memAlloc.h"

#include <string.h>
#include <vector>

namespace
{
// Loads a binary block tree into one allocation and turns its offsets into pointers in place. The
// loader reads the bytes, has the checker walk the whole tree, and only then rewrites the nodes
// and, after them, the name table found through the root's data area. The lookup functions work on
// the converted image, and the last function copies it into an editable DataBlock. The caller owns
// the image and releases it through its root.
uint32_t rd32(const uint8_t *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Validates the whole image before any offset is replaced by a pointer.
struct RoImageCheck
{
  uint8_t *img;
  uint64_t size;
  std::vector<uint8_t> used; // 8-byte units rewritten in place

  bool inside(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
  // Marks the 8-byte units conversion will overwrite, failing if one is already taken; overlapping
  // structures would have their offsets read back as halves of pointers. Off 48 with len 96 takes
  // units 6 to 17. Call inside() first, as the index into used isn't tested here.
  bool claim(uint64_t off, uint64_t len)
  {
    for (uint64_t u = off / 8; u < (off + len + 7) / 8; u++)
    {
      if (used[size_t(u)])
        return false;
      used[size_t(u)] = 1;
    }
    return true;
  }

  // Inline types keep their value in the param itself. For the others it is an offset from the
  // data area, so a node without one (negative data_off) can't hold them. A string must reach its
  // zero byte before the image ends.
  bool checkValue(const uint8_t *p, int64_t data_off)
  {
    uint32_t value = rd32(p);
    uint8_t type = p[6];
    if (DataBlock::isInlineType(type))
      return true;
    if (data_off < 0)
      return false;
    uint64_t at = uint64_t(data_off) + value;
    if (type == DataBlock::TYPE_STRING)
      return at < size && memchr(img + at, 0, size_t(size - at)) != nullptr;
    return inside(at, DataBlock::typeSize(type));
  }

  bool run(int64_t &root_data)
  {
    used.assign(size_t((size + 7) / 8), 0);
    if (size < 48 || !claim(0, 48))
      return false;
    root_data = int32_t(rd32(img + 32));
    std::vector<std::pair<uint64_t, uint32_t>> todo{{0, 0}};
    while (!todo.empty())
    {
      auto [n, depth] = todo.back();
      todo.pop_back();
      if (depth > DataBlock::MAX_DEPTH) // converting deeper trees would exhaust the stack
        return false;
      const uint8_t *node = img + n;
      uint32_t poff = rd32(node), pcnt = rd32(node + 4), boff = rd32(node + 16), bcnt = rd32(node + 20);
      int32_t doff = int32_t(rd32(node + 32));
      // child data areas must be the root's: only its name table is rebased
      if (doff >= 0 && doff != root_data)
        return false;
      if (pcnt && ((poff & 3) || !inside(poff, uint64_t(pcnt) * 8)))
        return false;
      for (uint32_t i = 0; i < pcnt; i++)
        if (!checkValue(img + poff + 8ull * i, doff))
          return false;
      if (bcnt)
      {
        // Claiming also guarantees that the walk ends: a child array that points back at an
        // ancestor, or is shared by two parents, hits units already taken.
        if ((boff & 7) || !inside(boff, uint64_t(bcnt) * 48) || !claim(boff, uint64_t(bcnt) * 48))
          return false;
        for (uint32_t i = 0; i < bcnt; i++)
          todo.push_back({boff + 48ull * i, depth + 1});
      }
    }
    if (root_data >= 0)
    {
      if ((root_data & 7) || !inside(uint64_t(root_data), 16) || !claim(uint64_t(root_data), 16))
        return false;
      uint32_t noff = rd32(img + root_data), ncnt = rd32(img + root_data + 4);
      if (ncnt && ((noff & 7) || !inside(noff, uint64_t(ncnt) * 8) || !claim(noff, uint64_t(ncnt) * 8)))
        return false;
      for (uint32_t i = 0; i < ncnt; i++)
      {
        // A negative offset marks an entry without a name, which becomes a null pointer.
        int32_t o = int32_t(rd32(img + noff + 8ull * i));
        if (o >= 0 && (uint64_t(o) >= size || !memchr(img + o, 0, size_t(size - uint64_t(o)))))
          return false;
      }
    }
    return true;
  }
};

void ro_blk_fixup_block(RoDataBlock *root, uint8_t *img)
{
  std::vector<RoDataBlock *> todo{root};
  while (!todo.empty())
  {
    RoDataBlock *b = todo.back();
    todo.pop_back();
    uint8_t *raw = (uint8_t *)b;
    // Every offset is read before the first assignment, since the fields written below overlay the
    // same bytes.
    uint32_t poff = rd32(raw), pcnt = rd32(raw + 4), boff = rd32(raw + 16), bcnt = rd32(raw + 20);
    int32_t doff = int32_t(rd32(raw + 32));
    b->data = doff >= 0 ? img + doff : nullptr;
    b->params = pcnt ? (const RoDataBlock::Param *)(img + poff) : nullptr;
    b->paramCount = pcnt;
    b->blocks = bcnt ? (RoDataBlock *)(img + boff) : nullptr;
    b->blockCount = bcnt;
    for (uint32_t i = 0; i < bcnt; i++)
      todo.push_back(b->blocks + i);
  }
}
} // namespace

RoDataBlock *load_ro_blk_image(IGenLoad &crd, int size)
{
  // With -1 the stream holds a 4-byte size ahead of the image.
  if (size == -1)
    crd.read(&size, 4);
  if (size < int(sizeof(RoDataBlock)))
    return nullptr;
  // A negative data size skips the length test.
  int64_t left = crd.getDataSize();
  if (left >= 0 && size > left - crd.tell())
    return nullptr;
  uint8_t *img = (uint8_t *)default_allocator->tryAllocate(size_t(size));
  if (!img)
    return nullptr;
  try
  {
    crd.read(img, size);
  }
  catch (...)
  {
    memfree(img, default_allocator);
    throw;
  }
  RoImageCheck check{img, uint64_t(size), {}};
  int64_t root_data = -1;
  if (!check.run(root_data))
  {
    memfree(img, default_allocator);
    return nullptr;
  }
  // The root lies at offset 0, so its address is that of the allocation and freeing it frees the
  // whole tree.
  RoDataBlock *root = (RoDataBlock *)img;
  ro_blk_fixup_block(root, img);
  if (root->data)
  {
    uint8_t *desc = (uint8_t *)root->data;
    uint32_t noff = rd32(desc), ncnt = rd32(desc + 4);
    // Entries are 8 bytes with the offset in the first four, so each pointer replaces only the
    // entry it came from and later ones are still offsets when read.
    const char **names = ncnt ? (const char **)(img + noff) : nullptr;
    for (uint32_t i = 0; i < ncnt; i++)
    {
      int32_t o = int32_t(rd32(img + noff + 8ull * i));
      names[i] = o >= 0 ? (const char *)img + o : nullptr;
    }
    uint64_t cnt = ncnt;
    // This overwrites noff and ncnt in the image, so both were copied to locals first.
    memcpy(desc, &names, 8);
    memcpy(desc + 8, &cnt, 8);
  }
  return root;
}

void free_ro_blk_image(RoDataBlock *img)
{
  if (img)
    memfree(img, default_allocator);
}

// Needs the names in ascending strcmp order, a null entry counting as an empty string.
int ro_blk_find_name(const RoDataBlock &b, const char *text)
{
  const char *const *names = b.names();
  uint64_t n = b.nameCount();
  if (!names || !n || !text)
    return -1;
  auto cmp = [&](uint64_t i) { return strcmp(text, names[i] ? names[i] : ""); };
  int c = cmp(0);
  if (c == 0)
    return 0;
  if (c < 0)
    return -1;
  if (n == 1)
    return -1;
  c = cmp(n - 1);
  if (c == 0)
    return int(n - 1);
  if (c > 0)
    return -1;
  // Both ends were compared above, so names[lo] < text < names[hi] holds until nothing lies
  // between. With 5 names, 2 is tried first; if text sorts after it, lo becomes 2 and 3 is tried
  // last.
  uint64_t lo = 0, hi = n - 1;
  while (hi - lo > 1)
  {
    uint64_t mid = (lo + hi) / 2;
    c = cmp(mid);
    if (c == 0)
      return int(mid);
    if (c < 0)
      hi = mid;
    else
      lo = mid;
  }
  return -1;
}

const char *ro_blk_name_by_id(const RoDataBlock &b, int index)
{
  const char *const *names = b.names();
  if (!names || index < 0 || uint64_t(index) >= b.nameCount())
    return nullptr;
  return names[index];
}

// Searches after index start, which must be -1 (from the first block) or more. The 64-bit index
// keeps start + 1 from overflowing.
const RoDataBlock *ro_blk_find_block(const RoDataBlock &b, int name_id, int start)
{
  for (int64_t i = int64_t(start) + 1; i < int64_t(b.blockCount); i++)
    if (b.blocks[i].nameId == name_id)
      return &b.blocks[i];
  return nullptr;
}

// Pass the result back as start to reach the next param with the same name id.
int ro_blk_find_param(const RoDataBlock &b, int name_id, int start)
{
  for (int64_t i = int64_t(start) + 1; i < int64_t(b.paramCount); i++)
    if (b.params[i].nameId == name_id)
      return int(i);
  return -1;
}

void DataBlock::setFromReadOnlyImage(DataBlock &b, const RoDataBlock &node)
{
  b.clearData();
  b.clearParams();
  for (uint64_t i = 0; i < node.paramCount; i++)
  {
    const RoDataBlock::Param &p = node.params[i];
    const char *name = ro_blk_name_by_id(node, p.nameId);
    if (!name)
      continue;
    // For a loaded image, run() has made sure that a type read through v comes with a data area.
    const uint8_t *v = node.data ? node.data + p.value : nullptr;
    auto get = [&](auto &out) { memcpy(&out, v, sizeof(out)); };
    switch (p.type)
    {
      case TYPE_STRING: b.addStr(name, (const char *)v); break;
      case TYPE_INT: b.addInt(name, int(p.value)); break;
      case TYPE_REAL:
      {
        float f;
        memcpy(&f, &p.value, 4);
        b.addReal(name, f);
        break;
      }
      case TYPE_POINT2:
      {
        Point2 x;
        get(x);
        b.addPoint2(name, x);
        break;
      }
      case TYPE_POINT3:
      {
        Point3 x;
        get(x);
        b.addPoint3(name, x);
        break;
      }
      case TYPE_POINT4:
      {
        Point4 x;
        get(x);
        b.addPoint4(name, x);
        break;
      }
      case TYPE_IPOINT2:
      {
        IPoint2 x;
        get(x);
        b.addIPoint2(name, x);
        break;
      }
      case TYPE_IPOINT3:
      {
        IPoint3 x;
        get(x);
        b.addIPoint3(name, x);
        break;
      }
      case TYPE_MATRIX:
      {
        TMatrix x;
        get(x);
        b.addTm(name, x);
        break;
      }
      case TYPE_INT64:
      {
        int64_t x;
        get(x);
        b.addInt64(name, x);
        break;
      }
      case TYPE_BOOL: b.addBool(name, (p.value & 0xFF) != 0); break;
      case TYPE_E3DCOLOR:
      {
        E3DCOLOR c;
        memcpy((void *)&c, &p.value, 4);
        b.addE3dcolor(name, c);
        break;
      }
      default: break;
    }
  }
  // The recursion is as deep as the tree, which run() limits to MAX_DEPTH at load.
  for (uint64_t i = 0; i < node.blockCount; i++)
    if (DataBlock *child = b.addNewBlock(ro_blk_name_by_id(node, node.blocks[i].nameId)))
      setFromReadOnlyImage(*child, node.blocks[i]);
}
