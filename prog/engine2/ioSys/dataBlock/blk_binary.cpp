// Binary BLK forms: plain image (1), zstd-packed image (2), images against a shared name map (3-5)
// and the old "\0BBF" version 3 form. Readers check every count, index and offset before use.
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/dataBlock/blk_internal.h"

#include "engine2/ioSys/fileIo.h"
#include "engine2/ioSys/genIo.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/ioSys/vromfs.h"
#include "engine2/ioSys/zstdIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/critSec.h"

#include <new>
#include <stdio.h>
#include <string.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Converts DataBlock trees to and from compact byte images, and keeps the shared name maps and
// zstd dictionaries such images depend on. BinaryWriter emits names, counts, a value blob, 8-byte
// parameter records and breadth-first block records. readBinary loads them in that order into one
// allocation, checks them, then builds DataBlock handles at its end. Maps and dictionaries sit in
// one locked registry: acquire adds a reference, release only lowers the count, and purge frees
// entries nobody holds. Bbf3Reader instead fills the tree through the ordinary add calls.
static constexpr uint64_t MAX_IMAGE_SIZE = 1ull << 30;

// ---- varints and name sections

void write_varint(uint32_t v, IGenSave &cwr)
{
  // Seven bits go in each byte, low bits first, with the top bit set while more follow: 300
  // becomes AC 02. A 32-bit value needs at most five bytes, and the do loop still gives zero one
  // byte.
  uint8_t b[5];
  int n = 0;
  do
  {
    b[n] = uint8_t(v & 0x7F);
    v >>= 7;
    if (v)
      b[n] |= 0x80;
    n++;
  } while (v);
  cwr.write(b, n);
}

// max_bytes caps what one number may consume; with 3 the result is at most 21 bits wide.
static uint32_t read_varint_n(IGenLoad &crd, int max_bytes)
{
  uint32_t v = 0;
  for (int i = 0; i < max_bytes; i++)
  {
    uint8_t b;
    crd.read(&b, 1);
    // The fifth byte lands at shift 28, where only its low four bits fit. It is taken unmasked and
    // ends the number whatever its top bit says.
    v |= (i == 4 ? uint32_t(b) : uint32_t(b & 0x7F)) << (7 * i);
    if (!(b & 0x80) || i == 4)
      break;
  }
  return v;
}
uint32_t read_varint(IGenLoad &crd) { return read_varint_n(crd, 5); }

void write_name_map(IGenSave &cwr, const OAHashNameMap &m)
{
  // Names "a" and "bc" are written as 2, 5 and then five bytes, the NULs being counted. An empty
  // map is the count 0 alone, with no byte total, and read_name_map stops at the same point.
  uint32_t n = m.nameCount();
  write_varint(n, cwr);
  if (!n)
    return;
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; i++)
    total += uint32_t(strlen(m.getName(int(i)))) + 1;
  write_varint(total, cwr);
  for (uint32_t i = 0; i < n; i++)
  {
    const char *s = m.getName(int(i));
    cwr.write(s, int(strlen(s)) + 1);
  }
}

static int64_t bytes_left(IGenLoad &crd)
{
  // -1 means the stream does not know its size; callers then skip their comparison with what
  // remains.
  int64_t sz = crd.getDataSize();
  return sz < 0 ? -1 : sz - crd.tell();
}

// False on a section that does not hold N NUL-terminated names in its B bytes.
bool read_name_map(IGenLoad &crd, OAHashNameMap &m)
{
  m.reset();
  uint32_t n = read_varint(crd);
  if (!n)
    return true;
  uint32_t sz = read_varint(crd);
  int64_t left = bytes_left(crd);
  // Each name takes at least its NUL, so fewer bytes than names cannot be valid.
  if (sz < n || sz > MAX_IMAGE_SIZE || (left >= 0 && sz > left))
    return false;
  std::vector<char> buf(sz);
  crd.read(buf.data(), int(sz));
  // With a NUL in the last byte, the strlen calls below cannot run past the buffer.
  if (buf[sz - 1] != 0)
    return false;
  uint32_t pos = 0;
  for (uint32_t i = 0; i < n; i++)
  {
    if (pos >= sz)
      return false;
    size_t len = strlen(buf.data() + pos);
    // A name's id is its position in the section, so a repeated text must still take up a slot;
    // addNameId would merge it and shift every later id.
    m.appendName(buf.data() + pos, len);
    pos += uint32_t(len) + 1;
  }
  m.shrinkToFit();
  return pos == sz;
}

void collect_used_names(const DataBlock &b, OAHashNameMap &m)
{
  // Only block and parameter names are gathered, not string values. The writer can still store a
  // string value as a name id when its text equals a gathered name.
  if (const char *n = b.getBlockName())
    m.addNameId(n);
  for (uint32_t i = 0; i < b.getParamCount(); i++)
    m.addNameId(b.getName(b.getParamNameId(i)));
  for (uint32_t i = 0; i < b.getBlockCount(); i++)
    collect_used_names(*b.getBlock(i), m);
}

bool add_name_is_new(OAHashNameMap &m, const char *text)
{
  if (!text)
    return false;
  // A text not yet in the map gets the next free id, which is the old count; a known text returns
  // a smaller one.
  uint32_t before = m.nameCount();
  return m.addNameId(text) == int(before);
}

// Every name of a store: its shared map's names (unless that map is SHARED), then its own.
void add_store_names(const DataBlockShared &s, OAHashNameMap &m, const SharedNameMap *shared)
{
  if (s.sharedNames && s.sharedNames != shared)
    for (uint32_t i = 0; i < s.sharedNames->nameCount(); i++)
      m.addNameId(s.sharedNames->getName(int(i)));
  for (uint32_t i = 0; i < s.names.nameCount(); i++)
    m.addNameId(s.names.getName(int(i)));
}

void format_hex_id(const uint8_t id[32], char out[65])
{
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // out[64], hence the 65 bytes.
  for (int i = 0; i < 32; i++)
    snprintf(out + i * 2, 3, "%02x", id[i]);
}

// ---- writer

namespace
{
// Deduplicating value blob: equal byte runs share one offset.
struct ValueBlob
{
  std::vector<uint8_t> bytes;
  // Maps a run's hash to its offset and length. Different runs can share a hash, so add compares
  // length and bytes before reusing an offset.
  std::unordered_multimap<uint32_t, std::pair<uint32_t, uint32_t>> index;

  uint32_t add(const void *data, uint32_t len)
  {
    uint32_t h = DefaultOAHasher::hash((const char *)data, len);
    auto range = index.equal_range(h);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.second == len && memcmp(bytes.data() + it->second.first, data, len) == 0)
        return it->second.first;
    uint32_t off = uint32_t(bytes.size());
    bytes.insert(bytes.end(), (const uint8_t *)data, (const uint8_t *)data + len);
    index.emplace(h, std::make_pair(off, len));
    return off;
  }
};

struct BinaryWriter
{
  const DataBlock &root;
  const SharedNameMap *target;
  OAHashNameMap tmp;
  // When set, source ids are not valid in the written image, so names are looked up again by text.
  // Ids below sharedCount then belong to target, and tmp's ids follow from sharedCount on.
  bool remap = false;
  uint32_t sharedCount = 0;

  BinaryWriter(const DataBlock &b, const SharedNameMap *m) : root(b), target(m) {}

  // Combined id of TEXT in the written name space, or -1.
  int lookup(const char *text) const
  {
    if (!text)
      return -1;
    if (!remap)
      return root.getNameId(text);
    int id = tmp.getNameId(text);
    if (id >= 0)
      return int(sharedCount) + id;
    return target ? target->getNameId(text) : -1;
  }

  const OAHashNameMap &chooseNames()
  {
    const SharedNameMap *own_shared = root.store ? root.store->sharedNames : nullptr;
    // With the same shared map on both sides, or none on either, the store's ids already fit the
    // output. Its own names are written whole and in order, and ids are copied unchanged.
    if (target == own_shared)
      return root.store->names;
    remap = true;
    if (target)
    {
      sharedCount = target->nameCount();
      auto add_missing = [&](const OAHashNameMap &m) {
        for (uint32_t i = 0; i < m.nameCount(); i++)
        {
          const char *s = m.getName(int(i));
          // Only names that target lacks go into tmp. If target has 100 names, the first missing
          // one gets combined id 100.
          if (target->getNameId(s) < 0)
            tmp.addNameId(s);
        }
      };
      if (own_shared)
        add_missing(*own_shared);
      add_missing(root.store->names);
    }
    else
      collect_used_names(root, tmp);
    return tmp;
  }

  bool write(IGenSave &cwr)
  {
    // chooseNames also sets remap and sharedCount, so it has to run before any lookup below.
    write_name_map(cwr, chooseNames());

    // Breadth-first order puts the children of a block side by side: a root with A and B, where A
    // holds C, gives root, A, B, C. A record then needs only a child count and a first index. The
    // vector grows during the walk, so it is indexed rather than iterated.
    std::vector<const DataBlock *> order{&root};
    for (size_t i = 0; i < order.size(); i++)
      for (uint32_t c = 0; c < order[i]->getBlockCount(); c++)
        order.push_back(order[i]->getBlock(c));

    std::vector<DataBlock::Param> params;
    ValueBlob blob;
    for (const DataBlock *b : order)
      for (uint32_t i = 0; i < b->getParamCount(); i++)
      {
        // Works on a copy, since ids and values are rewritten for the output while the source tree
        // stays as it is.
        DataBlock::Param p = *DataBlockInternal::param(*b, i);
        if (remap)
        {
          int id = lookup(b->getName(int(p.nameId)));
          p.nameId = id < 0 ? 0xFFFFFFu : uint32_t(id);
        }
        // A string already held as a name id is kept when ids carry over. Otherwise its text is
        // resolved again: to a name id if the written names contain it, else to a NUL-terminated
        // run in the blob.
        if (p.type == DataBlock::TYPE_STRING && !((p.value & DataBlock::STR_NAME_ID_BIT) && !remap))
        {
          const char *text = (const char *)DataBlockInternal::paramData(*b, *DataBlockInternal::param(*b, i));
          int id = lookup(text);
          p.value = id >= 0 ? (uint32_t(id) | DataBlock::STR_NAME_ID_BIT) : blob.add(text, uint32_t(strlen(text)) + 1);
        }
        params.push_back(p);
      }

    struct Rec
    {
      uint32_t name, params, children, first;
    };
    std::vector<Rec> recs;
    // pi counts through params while the blocks are walked a second time, so this loop must visit
    // blocks and parameters in the same order as the first one.
    uint32_t next_child = 1, pi = 0;
    bool padded = false;
    for (const DataBlock *b : order)
    {
      int nid = b->getBlockNameId();
      if (remap && nid >= 0)
        nid = lookup(b->getName(nid));
      // Names are stored plus one, leaving 0 for an unnamed block. In the root, A, B, C example
      // next_child starts at 1, so root gets first 1, A gets 3, and B and C get 0.
      recs.push_back({uint32_t(nid + 1), b->getParamCount(), b->getBlockCount(), b->getBlockCount() ? next_child : 0});
      next_child += b->getBlockCount();
      for (uint32_t i = 0; i < b->getParamCount(); i++, pi++)
      {
        const DataBlock::Param &src = *DataBlockInternal::param(*b, i);
        if (DataBlock::isInlineType(src.type) || src.type == DataBlock::TYPE_STRING)
          continue;
        // The strings are all in the blob by now and may end at any offset, so its end is padded
        // once to a multiple of 4: after 13 bytes come three zeros, and the next appended value
        // starts at 16.
        if (!padded)
        {
          padded = true;
          while (blob.bytes.size() & 3)
            blob.bytes.push_back(0);
        }
        params[pi].value = blob.add(DataBlockInternal::paramData(*b, src), DataBlock::typeSize(src.type));
      }
    }

    write_varint(uint32_t(order.size()), cwr);
    write_varint(uint32_t(params.size()), cwr);
    write_varint(uint32_t(blob.bytes.size()), cwr);
    if (!blob.bytes.empty())
      cwr.write(blob.bytes.data(), int(blob.bytes.size()));
    for (const DataBlock::Param &p : params)
    {
      // The reader lays DataBlock::Param directly over these two words, so the position of the
      // name id in the low 24 bits, the type in the top 8 and the numbering of the types are all
      // part of the stored format.
      uint32_t w[2] = {uint32_t(p.nameId) | (uint32_t(p.type) << 24), p.value};
      cwr.write(w, 8);
    }
    for (const Rec &r : recs)
    {
      write_varint(r.name, cwr);
      write_varint(r.params, cwr);
      write_varint(r.children, cwr);
      // A leaf leaves out its first index and so can be as short as three bytes, the minimum
      // readBinary uses in its size check.
      if (r.children)
        write_varint(r.first, cwr);
    }
    return true;
  }
};
} // namespace

bool DataBlock::writeBinary(const DataBlock &b, IGenSave &cwr, const SharedNameMap *shared)
{
  if (!b.store)
    return false;
  try
  {
    BinaryWriter w(b, shared);
    return w.write(cwr);
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

void DataBlock::saveToStream(const DataBlock &b, IGenSave &cwr)
{
  uint8_t form = 1;
  cwr.write(&form, 1);
  writeBinary(b, cwr, nullptr);
}

bool DataBlock::saveToBinaryFile(const DataBlock &b, const char *filename)
{
  FullFileSaveCB f(filename);
  if (!f.fileHandle)
    return false;
  bool ok = false;
  // writeBinary turns its own SaveException into false; this catch is for the form byte written
  // ahead of it.
  try
  {
    uint8_t form = 1;
    f.write(&form, 1);
    ok = writeBinary(b, f, nullptr);
  }
  catch (const IGenSave::SaveException &)
  {
    ok = false;
  }
  f.close();
  return ok;
}

bool DataBlock::savePackedToStream(const DataBlock &b, IGenSave &cwr, int first_page_size)
{
  MemorySaveCB mem(first_page_size > 0 ? first_page_size : 16384);
  saveToStream(b, mem);
  int size = mem.tell();
  int start = cwr.tell();
  // The packed size is known only after compressing, so four bytes are reserved and filled in by
  // seeking back. The output stream therefore has to support seekTo.
  uint32_t placeholder = 0;
  cwr.write(&placeholder, 4);
  MemoryLoadCB src(mem.takePages(), true);
  int64_t packed = zstd_compress_data(cwr, src, size, 18);
  // The header has 24 bits for the packed size, so anything larger is refused.
  if (packed < 0 || packed > 0xFFFFFF)
    return false;
  int end = cwr.tell();
  cwr.seekTo(start);
  // The form goes in the lowest byte and the size above it: 1000 packed bytes give 0x0003E802,
  // stored as 02 E8 03 00 on a little-endian machine. A reader can thus take the form byte first
  // and the three size bytes after it.
  uint32_t head = (uint32_t(packed) << 8) | 2;
  cwr.write(&head, 4);
  cwr.seekTo(end);
  return true;
}

bool DataBlock::savePackedToFile(const DataBlock &b, const char *filename, int first_page_size)
{
  FullFileSaveCB f(filename);
  if (!f.fileHandle)
    return false;
  bool ok = false;
  try
  {
    ok = savePackedToStream(b, f, first_page_size);
  }
  catch (const IGenSave::SaveException &)
  {
    ok = false;
  }
  f.close();
  return ok;
}

bool DataBlock::saveWithSharedNames(const DataBlock &b, IGenSave &cwr, const SharedNameMap *shared, bool compress,
  const ZSTD_CDict_s *dict)
{
  if (!compress)
  {
    uint8_t form = 3;
    cwr.write(&form, 1);
    return writeBinary(b, cwr, shared);
  }
  MemorySaveCB mem(131072);
  if (!writeBinary(b, mem, shared))
    return false;
  int size = mem.tell();
  MemoryLoadCB src(mem.takePages(), true);
  if (!dict)
  {
    uint8_t form = 4;
    cwr.write(&form, 1);
    // No length is stored with forms 4 and 5. loadWithSharedNames treats everything up to the end
    // of the stream as packed data, so nothing else may follow it.
    zstd_compress_all(cwr, src, 18);
    return true;
  }
  // Small images may grow when compressed, so both sizes are compared first: 60 bytes packing to
  // 70 are written plain as form 3, while a tie goes to form 5.
  if (size < 128)
  {
    MemorySaveCB packed(256);
    zstd_compress_data_with_dict(packed, src, size, 18, dict);
    int psize = packed.tell();
    bool plain = size < psize;
    uint8_t form = plain ? 3 : 5;
    cwr.write(&form, 1);
    MemoryLoadCB out(plain ? nullptr : packed.takePages(), true);
    if (plain)
    {
      // Compression has already consumed src, so it is rewound before the plain bytes are copied.
      src.seekTo(0);
      copy_stream_to_stream(src, cwr, size);
    }
    else
      copy_stream_to_stream(out, cwr, psize);
    return true;
  }
  uint8_t form = 5;
  cwr.write(&form, 1);
  zstd_compress_data_with_dict(cwr, src, size, 18, dict);
  return true;
}

// ---- reader of the binary image

namespace
{
struct ReadRec
{
  uint32_t name, params, children, first;
};
} // namespace

bool DataBlock::readBinary(DataBlock &b, IGenLoad &crd, SharedNameMap *shared)
{
  // Remembered now because b is destroyed and rebuilt further down; the new store takes these
  // flags over.
  uint32_t flags = b.store ? b.store->flags : 0;
  OAHashNameMap names;
  if (!read_name_map(crd, names))
    return false;
  // Block count, parameter count and blob size, held in 64 bits so that the sums and products
  // below cannot wrap.
  uint64_t k = read_varint(crd), p = read_varint(crd), d = read_varint(crd);
  uint64_t total_names = uint64_t(names.nameCount()) + SharedNameMap::nameCount(shared);
  int64_t left = bytes_left(crd);
  // The root is a block too, so k is at least 1. A parameter takes 8 bytes and a block record at
  // least 3, which lets an impossible count be refused before allocating.
  if (k == 0 || (left >= 0 && uint64_t(left) < d + 8 * p + 3 * k))
    return false;
  // The blob comes first, then parameters on a multiple of 4, then handles on a multiple of 8.
  // With d = 13 and p = 3, parameters start at 16 and end at 40, where the handles begin.
  uint64_t params_off = (d + 3) & ~3ull;
  uint64_t blocks_off = (params_off + 8 * p + 7) & ~7ull;
  uint64_t image_size = blocks_off + sizeof(DataBlock) * k;
  if (image_size > MAX_IMAGE_SIZE)
    return false;

  void *mem = default_allocator->tryAllocate(DataBlockShared::headerSize() + size_t(image_size));
  if (!mem)
    return false;
  DataBlockShared *s = new (mem) DataBlockShared;
  s->imageSize = uint32_t(image_size);
  struct Guard
  {
    // While s is set, leaving by return or by an exception from a read destroys the new store.
    DataBlockShared *s;
    ~Guard() { DataBlockShared::destroy(s); }
  } guard{s};
  uint8_t *img = s->image();
  // only the padding needs zeroing: a huge claimed size must not be touched before the reads fail
  if (d)
    crd.read(img, int(d));
  memset(img + d, 0, size_t(params_off - d));
  if (p)
    crd.read(img + params_off, int(8 * p));
  memset(img + params_off + 8 * p, 0, size_t(blocks_off - params_off - 8 * p));

  // Param records: names, types and values must lie inside the image.
  const Param *prm = (const Param *)(img + params_off);
  for (uint64_t i = 0; i < p; i++)
  {
    const Param &q = prm[i];
    if (q.nameId >= total_names || q.type > TYPE_UNKNOWN)
      return false;
    if (q.type == TYPE_STRING)
    {
      // A string is either a combined name id marked by STR_NAME_ID_BIT or a blob offset. For an
      // offset, a NUL must occur before the blob ends, so the text can be used in place as a C
      // string.
      if (q.value & STR_NAME_ID_BIT)
      {
        if ((q.value & ~STR_NAME_ID_BIT) >= total_names)
          return false;
      }
      else if (q.value >= d || !memchr(img + q.value, 0, size_t(d - q.value)))
        return false;
    }
    else if (!isInlineType(q.type))
    {
      uint64_t sz = typeSize(q.type);
      // The sum is done in 64 bits; in 32 bits an offset such as 0xFFFFFFFC plus 16 would wrap to
      // 12 and pass.
      if ((q.value & 3) || uint64_t(q.value) + sz > d)
        return false;
    }
  }

  // Block records must describe the breadth-first tree the writer makes.
  std::vector<ReadRec> recs;
  // k is only a claim at this point, so the reservation is capped and the vectors grow as records
  // are really read.
  recs.reserve(size_t(k < 65536 ? k : 65536));
  std::vector<uint32_t> depth;
  depth.reserve(size_t(k < 65536 ? k : 65536));
  depth.push_back(0);
  uint64_t next_child = 1, param_sum = 0;
  for (uint64_t i = 0; i < k; i++)
  {
    recs.push_back({});
    ReadRec &r = recs.back();
    r.name = read_varint_n(crd, 5);
    r.params = read_varint_n(crd, 3);
    r.children = read_varint_n(crd, 3);
    r.first = r.children ? read_varint_n(crd, 5) : 0;
    if (r.name > total_names || r.params > MAX_COUNT || r.children > MAX_COUNT)
      return false;
    if (r.children)
    {
      // depth holds next_child entries, so testing next_child against i must come before depth[i]
      // is read. The same test makes children come after their parent, which rules out cycles.
      if (r.first != next_child || next_child <= i || next_child + r.children > k || depth[size_t(i)] >= DataBlock::MAX_DEPTH)
        return false;
      // children get consecutive records right after those already assigned
      depth.insert(depth.end(), r.children, depth[size_t(i)] + 1);
      next_child += r.children;
    }
    param_sum += r.params;
  }
  // Every block except the root must have been claimed as a child exactly once, and the blocks
  // together must use up all the parameters.
  if (next_child != k || param_sum != p)
    return false;

  // All checks have passed, so the guard lets go of the store. Until here b has not been touched,
  // and a refused image leaves it as it was.
  guard.s = nullptr;
  s->imageBlockCount = uint32_t(k);
  s->imageBlocksOffset = uint32_t(blocks_off);
  s->sharedNames = shared;
  if (shared)
    shared->refCount.fetch_add(1);
  s->flags = flags;
  DataBlock *handles = (DataBlock *)(img + blocks_off);
  // Parameter records follow block order without gaps, so each block's offset is the previous one
  // plus 8 bytes per parameter.
  uint64_t poff = params_off;
  for (uint64_t i = 0; i < k; i++)
  {
    const ReadRec &r = recs[size_t(i)];
    DataBlock *h = new (&handles[i]) DataBlock(static_cast<DataBlockShared *>(nullptr), nullptr);
    h->initImageHandle(s, int(r.name) - 1, uint16_t(r.params), uint16_t(r.children), r.children ? int32_t(r.first) : 0,
      int32_t(poff));
    poff += 8ull * r.params;
  }

  // b is rebuilt in place, so callers' references to it stay valid, and it then becomes the root
  // by copying the fields of handle 0.
  b.~DataBlock();
  new (&b) DataBlock(static_cast<DataBlockShared *>(nullptr), nullptr);
  names.shrinkToFit();
  s->names.~OAHashNameMap();
  new (&s->names) OAHashNameMap;
  // the names move into the store: copy in id order keeping repeated texts
  for (uint32_t i = 0; i < names.nameCount(); i++)
  {
    const char *t = names.getName(int(i));
    s->names.appendName(t, strlen(t));
  }
  b.store = s;
  b.nameWord = handles[0].nameWord | NAME_OWNER_BIT;
  b.paramCount = handles[0].paramCount;
  b.blockCount = handles[0].blockCount;
  b.firstImageBlock = handles[0].firstImageBlock;
  b.imageParamsOffset = handles[0].imageParamsOffset;
  b.ownStorage = nullptr;
  return true;
}

// ---- shared name maps and dictionaries

namespace
{
struct SharedEntry
{
  SharedNameMap *map;
  // The first 8 bytes of the name map file, compared to recognise a map that is already loaded.
  uint8_t key[8];
};
struct DictEntry
{
  ZSTD_DDict_s *dict;
  uint8_t id[32];
  // The image that supplied the dictionary bytes, which may differ from the one holding the name
  // map. Unmounting it drops the entry whatever its count, so the dictionary must not be used
  // after that.
  VromfsImage *image;
  int32_t count;
};
struct Registry
{
  CritSec cs;
  std::vector<SharedEntry> maps;
  std::vector<DictEntry> dicts;
  Registry() { create_critsec(&cs); }
  ~Registry() { destroy_critsec(&cs); }
};
Registry &registry()
{
  // Built on first use; the language makes this initialisation happen once even when threads race
  // for it.
  static Registry r;
  return r;
}

bool name_map_file(const VromfsImage *img, const uint8_t *&data, int64_t &size)
{
  if (!img || !img->nameCount || !img->names)
    return false;
  // find_in_image relies on names sorted by strcmp, where a leading 0xFF byte sorts behind
  // ordinary text, so the name map is looked for in the last slot only. Comparing 5 bytes includes
  // the NUL and so demands the whole name.
  const char *last = img->names[img->nameCount - 1];
  if (!last || memcmp(last, "\xff?nm", 5) != 0 || img->nameCount > img->dataCount)
    return false;
  data = (const uint8_t *)img->data[img->nameCount - 1].ptr;
  size = img->data[img->nameCount - 1].size;
  return data != nullptr;
}

void (*prev_unmount_hook)(VromfsImage *) = nullptr;
void blk_unmount_handler(VromfsImage *img)
{
  {
    Registry &r = registry();
    CritSecLock lock(r.cs);
    for (size_t i = 0; i < r.dicts.size();)
      if (r.dicts[i].image == img)
      {
        zstd_destroy_ddict(r.dicts[i].dict);
        r.dicts.erase(r.dicts.begin() + long(i));
      }
      else
        i++;
  }
  // Called after the inner scope has released the registry lock, so the earlier hook does not run
  // under it.
  if (prev_unmount_hook)
    prev_unmount_hook(img);
}

const void *find_in_image(const VromfsImage *img, const char *name, int64_t &size)
{
  uint64_t lo = 0, hi = img->nameCount;
  while (lo < hi)
  {
    uint64_t mid = (lo + hi) / 2;
    int c = strcmp(img->names[mid], name);
    if (c == 0)
    {
      // There can be more names than data entries, so a matching name without data counts as not
      // found.
      if (mid >= img->dataCount)
        return nullptr;
      size = img->data[mid].size;
      return img->data[mid].ptr;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}
} // namespace

SharedNameMap *SharedNameMap::create() { return new SharedNameMap; }
void SharedNameMap::destroy(SharedNameMap *m) { delete m; }

bool DataBlock::checkSharedNames(const VromfsImage *img, const char **out_text)
{
  const uint8_t *data;
  int64_t size;
  if (!img)
  {
    if (out_text)
      *out_text = "binary format with shared namemap (\\3, \\4, \\5) may be read from vromfs only";
    return false;
  }
  if (!name_map_file(img, data, size))
  {
    if (out_text)
      *out_text = "missing shared namemap for binary format (\\3, \\4, \\5)";
    return false;
  }
  return true;
}

SharedNameMap *DataBlock::acquireSharedNames(const VromfsImage *img)
{
  const uint8_t *data;
  int64_t size;
  if (!name_map_file(img, data, size) || size < 40)
    return nullptr;
  Registry &r = registry();
  CritSecLock lock(r.cs);
  // The lock is held from this search until the new map is stored, so two threads cannot load the
  // same map twice.
  for (SharedEntry &e : r.maps)
    if (memcmp(e.key, data, 8) == 0)
    {
      e.map->refCount.fetch_add(1);
      return e.map;
    }
  SharedNameMap *m = SharedNameMap::create();
  try
  {
    // Bytes 0-7 of the file are the map key, 8-39 the dictionary id, and the zstd-packed name
    // section starts at 40; hence the minimum size of 40 above.
    ZstdLoadFromMemCB z(data + 40, size - 40);
    if (!read_name_map(z, *m))
    {
      SharedNameMap::destroy(m);
      return nullptr;
    }
  }
  catch (...)
  {
    // The map is not in the registry yet, so nobody else would free it if decompression throws.
    SharedNameMap::destroy(m);
    throw;
  }
  m->refCount.fetch_add(1);
  SharedEntry e;
  e.map = m;
  memcpy(e.key, data, 8);
  r.maps.push_back(e);
  return m;
}

int DataBlock::releaseSharedNames(SharedNameMap *m)
{
  if (!m)
    return -1;
  // Returns the references left. At 0 the map stays cached for the next acquire until
  // purgeSharedNames removes it.
  return int(m->refCount.fetch_sub(1) - 1);
}

int DataBlock::purgeSharedNames()
{
  Registry &r = registry();
  CritSecLock lock(r.cs);
  for (size_t i = 0; i < r.maps.size();)
    if (r.maps[i].map->refCount.load() == 0)
    {
      SharedNameMap::destroy(r.maps[i].map);
      r.maps.erase(r.maps.begin() + long(i));
    }
    else
      i++;
  // Swapping with an empty vector also gives back the capacity, which erase keeps.
  if (r.maps.empty())
    std::vector<SharedEntry>().swap(r.maps);
  return int(r.maps.size());
}

ZSTD_DDict_s *DataBlock::acquireDictionary(VromfsImage *img)
{
  const uint8_t *data;
  int64_t size;
  if (!name_map_file(img, data, size) || size < 40)
    return nullptr;
  Registry &r = registry();
  // Locked by hand rather than with CritSecLock, because the lock is dropped in the middle; every
  // return below has to leave it first.
  enter_critsec(&r.cs);
  auto find_entry = [&]() -> ZSTD_DDict_s * {
    for (DictEntry &e : r.dicts)
      if (memcmp(e.id, data + 8, 32) == 0)
      {
        e.count++;
        return e.dict;
      }
    return nullptr;
  };
  if (ZSTD_DDict_s *d = find_entry())
  {
    leave_critsec(&r.cs);
    return d;
  }
  // 64 hex digits, five characters of ".dict" and the NUL make exactly 70 bytes.
  char fname[64 + 6];
  format_hex_id(data + 8, fname);
  strcat(fname, ".dict");
  int64_t dsize = 0;
  VromfsImage *src = img;
  const void *dict_data = find_in_image(img, fname, dsize);
  if (!dict_data)
  {
    leave_critsec(&r.cs);
    dict_data = vromfs_find_file(fname, &dsize, &src);
    enter_critsec(&r.cs);
    // The search through the other images ran without the lock, so another thread may have added
    // this dictionary meanwhile. Looking again avoids a second entry for the same id.
    if (ZSTD_DDict_s *d = find_entry())
    {
      leave_critsec(&r.cs);
      return d;
    }
    if (!dict_data)
    {
      leave_critsec(&r.cs);
      return nullptr;
    }
  }
  ZSTD_DDict_s *d = zstd_create_ddict(dict_data, size_t(dsize), true);
  if (d)
  {
    DictEntry e;
    e.dict = d;
    memcpy(e.id, data + 8, 32);
    e.image = src;
    e.count = 1;
    r.dicts.push_back(e);
    // The hook is installed with the first dictionary. Without this test a later call would save
    // the handler as its own predecessor, and an unmount would recurse forever.
    if (vromfs_unmount_hook != &blk_unmount_handler)
    {
      prev_unmount_hook = vromfs_unmount_hook;
      vromfs_unmount_hook = &blk_unmount_handler;
    }
  }
  leave_critsec(&r.cs);
  return d;
}

int DataBlock::releaseDictionary(ZSTD_DDict_s *d)
{
  if (!d)
    return -1;
  Registry &r = registry();
  CritSecLock lock(r.cs);
  for (DictEntry &e : r.dicts)
    if (e.dict == d)
      return --e.count;
  return -1;
}

int DataBlock::purgeDictionaries()
{
  Registry &r = registry();
  CritSecLock lock(r.cs);
  for (size_t i = 0; i < r.dicts.size();)
    if (r.dicts[i].count <= 0)
    {
      zstd_destroy_ddict(r.dicts[i].dict);
      r.dicts.erase(r.dicts.begin() + long(i));
    }
    else
      i++;
  if (r.dicts.empty())
    std::vector<DictEntry>().swap(r.dicts);
  return int(r.dicts.size());
}

ZSTD_CDict_s *DataBlock::createCompressionDictionary(const VromfsImage *img, int level)
{
  const uint8_t *data;
  int64_t size;
  if (!name_map_file(img, data, size) || size < 40)
    return nullptr;
  char fname[64 + 6];
  format_hex_id(data + 8, fname);
  strcat(fname, ".dict");
  int64_t dsize = 0;
  // Searches only the given image, unlike acquireDictionary, and the result is not entered in the
  // registry.
  const void *dict_data = find_in_image(img, fname, dsize);
  return dict_data ? zstd_create_cdict(dict_data, size_t(dsize), level, false) : nullptr;
}

// ---- stream loader plug points

int DataBlockInternal::readBinaryForm(DataBlock &b, IGenLoad &crd, int form)
{
  // Returns 1 on success, 0 when the data is refused, and -1 when the error has already been
  // reported through reportReadError.
  if (form == 1)
    return readBinary(b, crd, nullptr) ? 1 : 0;
  if (form == 2)
  {
    uint8_t c[3];
    crd.read(c, 3);
    // The three bytes are the size part of the header from savePackedToStream, lowest first: E8 03
    // 00 is 1000.
    int packed = int(c[0] | (c[1] << 8) | (c[2] << 16));
    ZstdLoadCB z(crd, packed);
    uint8_t inner;
    // The packed data is a whole saveToStream image, so its own form byte has to be stepped over
    // before readBinary.
    z.read(&inner, 1);
    bool ok = readBinary(b, z, nullptr);
    z.termDecompression();
    return ok ? 1 : 0;
  }
  const char *name = crd.getStreamName();
  VromfsImage *img = crd.sourceVromfs();
  const char *text = nullptr;
  if (!checkSharedNames(img, &text))
  {
    b.reportReadError(name, text);
    return -1;
  }
  RomDataView rom = crd.romData();
  if (!rom.data || rom.size <= 0 || crd.tell() > rom.size)
  {
    char buf[128];
    snprintf(buf, sizeof(buf), "bad ROM data for file: rom=(%p,%d) crd.tell()=%d)", rom.data, int(rom.size), crd.tell());
    b.reportReadError(name, buf);
    return -1;
  }
  SharedNameMap *m = acquireSharedNames(img);
  if (!m)
  {
    b.reportReadError(name, "failed to load shared namemap for binary format (\\3, \\4, \\5)");
    return -1;
  }
  ZSTD_DDict_s *dict = form == 5 ? acquireDictionary(img) : nullptr;
  struct Release
  {
    // These are the references taken for the duration of this call; a successful readBinary adds
    // its own to the map for the new store. rel is declared before z, so z is destroyed while the
    // dictionary is still held.
    SharedNameMap *m;
    ZSTD_DDict_s *d;
    ~Release()
    {
      releaseDictionary(d);
      releaseSharedNames(m);
    }
  } rel{m, dict};
  if (form == 3)
    return readBinary(b, crd, m) ? 1 : 0;
  int pos = crd.tell();
  // Decompresses straight from the file's bytes in memory, starting at the current position; crd
  // itself does not advance.
  ZstdLoadFromMemCB z((const uint8_t *)rom.data + pos, rom.size - pos, dict);
  return readBinary(b, z, m) ? 1 : 0;
}

bool DataBlock::loadWithSharedNames(DataBlock &b, IGenLoad &crd, SharedNameMap *shared, const ZSTD_DDict_s *dict)
{
  uint8_t form;
  crd.read(&form, 1);
  if (form == 1)
    return readBinary(b, crd, nullptr);
  if (form == 3)
    return readBinary(b, crd, shared);
  if (form != 4 && form != 5)
    return false;
  int64_t total = crd.getDataSize();
  // The packed length is whatever remains in the stream, so a stream of unknown size is refused
  // here.
  if (total < crd.tell())
    return false;
  MemorySaveCB mem(16384);
  if (form == 4)
    zstd_decompress_data(mem, crd, total - crd.tell());
  else
    zstd_decompress_data_with_dict(mem, crd, total - crd.tell(), dict);
  MemoryLoadCB src(mem.takePages(), true);
  return readBinary(b, src, shared);
}

// ---- old "\0BBF" version 3 form

namespace
{
bool read_len_prefix(IGenLoad &crd, uint32_t &len, uint32_t &used)
{
  // The top bits of the first byte choose a length of one, two or three bytes, high part first: 81
  // 2C is 300 with used = 2.
  uint8_t b[3];
  crd.read(b, 1);
  if (b[0] < 0x80)
  {
    len = b[0], used = 1;
    return true;
  }
  if (b[0] < 0xC0)
  {
    crd.read(b + 1, 1);
    len = (uint32_t(b[0] & 0x3F) << 8) | b[1], used = 2;
    return true;
  }
  crd.read(b + 1, 2);
  len = (uint32_t(b[0] & 0x3F) << 16) | (uint32_t(b[1]) << 8) | b[2], used = 3;
  return true;
}

void skip_to_4(IGenLoad &crd, uint64_t counted)
{
  // Padding is measured from the start of the section, not of the stream: 13 counted bytes skip 3
  // more.
  if (counted & 3)
    crd.seekBy(int(4 - (counted & 3)));
}

struct Bbf3Reader
{
  DataBlock &root;
  IGenLoad &crd;
  std::vector<int> ids; // old name index -> combined id, -1 empty
  std::vector<std::string> names;
  std::vector<std::string> strings;
  const char *streamName;

  bool fail(const char *detail)
  {
    root.reportReadError(streamName, detail);
    return false;
  }

  bool readNames()
  {
    uint16_t hdr;
    crd.read(&hdr, 2);
    // The low 14 bits give the number of hash buckets, the top two the width of the count that
    // follows. Width 0 means no names, and two bytes fill up the 4-byte unit.
    uint32_t t = hdr & 0x3FFF, w = hdr >> 14;
    if (w == 0)
    {
      crd.seekBy(2);
      return true;
    }
    uint32_t count = 0;
    uint64_t counted = 2 + (w == 1 ? 1 : w == 2 ? 2 : 4);
    if (w == 1)
    {
      uint8_t c;
      crd.read(&c, 1);
      count = c;
    }
    else if (w == 2)
    {
      uint16_t c;
      crd.read(&c, 2);
      count = c;
    }
    else
      crd.read(&count, 4);
    // The bucket count has to be a power of two because h & (t - 1) picks the bucket.
    if (count > 0x200000 || t == 0 || (t & (t - 1)))
      return fail("incompatible namemap params in BBF\\3 format");
    std::vector<uint32_t> per_bucket(t, 0);
    int64_t left = bytes_left(crd);
    for (uint32_t i = 0; i < count; i++)
    {
      uint32_t len, used;
      read_len_prefix(crd, len, used);
      if (left >= 0 && int64_t(len) > bytes_left(crd))
        return fail("incompatible namemap params in BBF\\3 format");
      std::string s(len, '\0');
      if (len && crd.readPartial(s.data(), int(len)) != int(len))
        return fail("incompatible namemap params in BBF\\3 format");
      counted += used + len;
      uint32_t h = 5381;
      for (char ch : s)
      {
        if (!ch)
          break;
        h = h * 33 + uint8_t(ch);
      }
      // An old index is the bucket plus t times the name's place within it, so it must be worked
      // out again from the hash. With t = 4, "a" hashes to 177670, bucket 2: the first name there
      // gets index 2, the second 6.
      uint64_t idx = uint64_t(h & (t - 1)) + uint64_t(t) * per_bucket[h & (t - 1)]++;
      if (idx >= (1u << 24))
        return false;
      // Buckets fill unevenly and leave gaps, which stay -1 just like empty names.
      if (idx >= ids.size())
        ids.resize(size_t(idx + 1), -1);
      ids[size_t(idx)] = len ? root.addNameId(s.c_str(), strlen(s.c_str())) : -1;
    }
    skip_to_4(crd, counted);
    return true;
  }

  bool readStrings()
  {
    uint32_t hdr;
    crd.read(&hdr, 4);
    if (!hdr)
      return true;
    // The low 30 bits are the table's size in bytes, the top two again the width of the count.
    uint32_t z = hdr & 0x3FFFFFFF, w = hdr >> 30;
    uint32_t count = 0;
    uint64_t counted = 4;
    if (w == 1)
    {
      uint8_t c;
      crd.read(&c, 1);
      count = c, counted += 1;
    }
    else if (w == 2)
    {
      uint16_t c;
      crd.read(&c, 2);
      count = c, counted += 2;
    }
    else if (w == 3)
    {
      crd.read(&count, 4);
      counted += 4;
    }
    int64_t left = bytes_left(crd);
    if (z > 0x10000000 || count > 0x4000000 || (left >= 0 && int64_t(z) > left))
      return fail("bad strings table in BBF\\3 format");
    // The extra zero byte lets a two-byte prefix starting on the last byte be read without leaving
    // the buffer; the length check after it then refuses the entry.
    std::vector<uint8_t> blob(size_t(z) + 1, 0);
    if (z && crd.readPartial(blob.data(), int(z)) != int(z))
      return fail("bad strings table in BBF\\3 format");
    counted += z;
    skip_to_4(crd, counted);
    uint32_t pos = 0;
    for (uint32_t i = 0; i < count; i++)
    {
      if (pos >= z)
        return fail("bad strings table in BBF\\3 format");
      uint32_t b0 = blob[pos], len, used;
      if (b0 < 0x80)
        len = b0, used = 1;
      else if (b0 < 0xC0)
        len = ((b0 & 0x3F) << 8) | blob[pos + 1], used = 2;
      else
        len = ((b0 & 0x3F) << 16) | (uint32_t(blob[pos + 1]) << 8) | (pos + 2 < z ? blob[pos + 2] : 0), used = 3;
      if (uint64_t(pos) + used + len > z)
        return fail("bad strings table in BBF\\3 format");
      const char *txt = (const char *)blob.data() + pos + used;
      // The text is cut at its first NUL, even when the stored length goes further.
      strings.emplace_back(txt, strnlen(txt, len));
      pos += used + len;
    }
    return true;
  }

  bool readBlock(DataBlock &b, uint32_t depth)
  {
    if (depth > DataBlock::MAX_DEPTH)
      return false;
    uint16_t pc, bc;
    crd.read(&pc, 2);
    crd.read(&bc, 2);
    if (!pc && !bc)
      return true;
    std::vector<uint32_t> hdr(pc);
    if (pc)
      crd.read(hdr.data(), int(4 * pc));
    // All headers come before the values, so every name is checked before the first parameter of
    // this block is added.
    for (uint32_t h : hdr)
    {
      uint32_t ni = h & 0xFFFFFF;
      if (ni >= ids.size())
        return false;
      if (ids[ni] < 0)
        return fail("empty param name in BBF\\3 format");
    }
    for (uint32_t h : hdr)
    {
      int nid = ids[h & 0xFFFFFF];
      // The low 24 bits are the old name index, the next seven the type, and the top bit is the
      // value of a bool, which has no bytes of its own. File numbers are matched directly against
      // the TYPE_ constants, so renumbering those would break old files.
      uint32_t type = (h >> 24) & 0x7F;
      uint32_t v = 0;
      switch (type)
      {
        case DataBlock::TYPE_BOOL: b.addBool(nid, (h >> 31) != 0); break;
        case DataBlock::TYPE_STRING:
          crd.read(&v, 4);
          if (v >= strings.size())
            return false;
          b.addStr(nid, strings[v].c_str());
          break;
        case DataBlock::TYPE_INT:
          crd.read(&v, 4);
          b.addInt(nid, int(v));
          break;
        case DataBlock::TYPE_REAL:
        {
          float f;
          crd.read(&f, 4);
          b.addReal(nid, f);
          break;
        }
        case DataBlock::TYPE_E3DCOLOR:
        {
          crd.read(&v, 4);
          E3DCOLOR c;
          // Rotates right by one byte to match E3DCOLOR's layout: 0xAABBCCDD becomes 0xDDAABBCC.
          uint32_t rot = (v >> 8) | (v << 24);
          memcpy((void *)&c, &rot, 4);
          b.addE3dcolor(nid, c);
          break;
        }
        case DataBlock::TYPE_INT64:
        {
          int64_t x;
          crd.read(&x, 8);
          b.addInt64(nid, x);
          break;
        }
        case DataBlock::TYPE_POINT2:
        {
          Point2 x;
          crd.read(&x, 8);
          b.addPoint2(nid, x);
          break;
        }
        case DataBlock::TYPE_POINT3:
        {
          Point3 x;
          crd.read(&x, 12);
          b.addPoint3(nid, x);
          break;
        }
        case DataBlock::TYPE_POINT4:
        {
          Point4 x;
          crd.read(&x, 16);
          b.addPoint4(nid, x);
          break;
        }
        case DataBlock::TYPE_IPOINT2:
        {
          IPoint2 x;
          crd.read(&x, 8);
          b.addIPoint2(nid, x);
          break;
        }
        case DataBlock::TYPE_IPOINT3:
        {
          IPoint3 x;
          crd.read(&x, 12);
          b.addIPoint3(nid, x);
          break;
        }
        case DataBlock::TYPE_MATRIX:
        {
          TMatrix x;
          crd.read(&x, 48);
          b.addTm(nid, x);
          break;
        }
        default: return false;
      }
    }
    for (uint32_t c = 0; c < bc;)
    {
      uint32_t ni;
      crd.read(&ni, 4);
      if (ni >= ids.size())
        return false;
      // An empty name is allowed for a block, though not for a parameter. The child's whole
      // subtree follows at once, so this form is depth-first, and MAX_DEPTH bounds the recursion.
      DataBlock *child = b.addNewBlock(ids[ni] < 0 ? "" : b.getName(ids[ni]));
      if (!child || !readBlock(*child, depth + 1))
        return false;
      c++;
    }
    return true;
  }
};
} // namespace

int DataBlockInternal::readBbf3(DataBlock &b, IGenLoad &crd)
{
  Bbf3Reader r{b, crd, {}, {}, {}, crd.getStreamName()};
  // Names must be read first and strings second, as that is their order in the stream and blocks
  // refer to both. Data goes into b as it is read, so a result of 0 can leave part of the tree
  // there.
  if (!r.readNames() || !r.readStrings())
    return 0;
  return r.readBlock(b, 0) ? 1 : 0;
}
