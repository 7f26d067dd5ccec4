// Private to the downloader's floors: the launcher and tools use the face.
// The lane kernel, included once per instruction set with the width it gets. It uses no library
// template and keeps everything in an unnamed namespace: each copy is compiled for its own processor
// features, and an inline function shared between copies could be linked to one the processor lacks.
#pragma once
#include "ixvane/downloader/package/ixdSha1Lanes.h"
#include <cstring>
#include <utility>

namespace
{
// A vector of W 32-bit words and the same bytes.
template <int W>
struct VectorsOf;
#define IXD_SHA1_VECTORS(W) \
  template <> \
  struct VectorsOf<W> \
  { \
    typedef uint32_t V __attribute__((vector_size(4 * W))); \
    typedef uint8_t B __attribute__((vector_size(4 * W))); \
  };
IXD_SHA1_VECTORS(4)
IXD_SHA1_VECTORS(8)
IXD_SHA1_VECTORS(16)
#undef IXD_SHA1_VECTORS

template <int W>
struct Lanes
{
  typedef typename VectorsOf<W>::V V;
  typedef typename VectorsOf<W>::B B;

  static constexpr size_t BLOCK = 64; // bytes hashed per round of 80 steps

  static V rol(V x, int n) { return (x << n) | (x >> (32 - n)); }

  static V load(const uint8_t *p)
  {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // The shuffles take their element indices as constants, one argument each, expanded from index
  // packs (both compilers take this form; with indices it cannot see, a compiler shuffles element
  // by element). Index i < N picks element i of the first vector, N + i element i of the second.
  template <size_t... I>
  static V byteSwapped(V v, std::index_sequence<I...>)
  {
    B b = (B)v;
    return (V)__builtin_shufflevector(b, b, ((I & ~size_t(3)) | (3 - (I & 3)))...);
  }
  static V byteSwapped(V v) { return byteSwapped(v, std::make_index_sequence<4 * W>()); }

  // Row pairs (a, b) with bit H of the row index clear in a and set in b: the low result keeps a's
  // columns without bit H and takes b's in the others, the high result the reverse.
  template <int H, size_t... J>
  static V low(V a, V b, std::index_sequence<J...>)
  {
    return __builtin_shufflevector(a, b, ((J & H) ? W + J - H : J)...);
  }
  template <int H, size_t... J>
  static V high(V a, V b, std::index_sequence<J...>)
  {
    return __builtin_shufflevector(a, b, ((J & H) ? W + J : J + H)...);
  }

  // Swapping bit H of the row index with bit H of the column index, for every H, transposes.
  template <int H>
  static void swapBit(V *rows)
  {
#pragma GCC unroll 16
    for (int i = 0; i < W; i++)
      if (!(i & H))
      {
        V a = rows[i], b = rows[i + H];
        rows[i] = low<H>(a, b, std::make_index_sequence<W>());
        rows[i + H] = high<H>(a, b, std::make_index_sequence<W>());
      }
  }

  static void transpose(V *rows)
  {
    swapBit<1>(rows);
    swapBit<2>(rows);
    if constexpr (W > 4)
      swapBit<4>(rows);
    if constexpr (W > 8)
      swapBit<8>(rows);
  }

  // One 64-byte block of every lane; word t of lane l goes to w[t][l].
  static void block(V s[5], const uint8_t *const ptr[W])
  {
    V w[16];
#pragma GCC unroll 4
    for (int q = 0; q < 16 / W; q++)
    {
      V rows[W];
#pragma GCC unroll 16
      for (int l = 0; l < W; l++)
        rows[l] = byteSwapped(load(ptr[l] + q * 4 * W));
      transpose(rows);
#pragma GCC unroll 16
      for (int i = 0; i < W; i++)
        w[q * W + i] = rows[i];
    }
    V a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    auto step = [&](V f, uint32_t k, V x) {
      V t = rol(a, 5) + f + e + k + x;
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    };
    auto next = [&](int t) {
      V x = rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      w[t & 15] = x;
      return x;
    };
    // unrolled whole, so that the message words stay in registers
#pragma GCC unroll 16
    for (int t = 0; t < 16; t++)
      step(d ^ (b & (c ^ d)), 0x5A827999u, w[t]);
#pragma GCC unroll 20
    for (int t = 16; t < 20; t++)
      step(d ^ (b & (c ^ d)), 0x5A827999u, next(t));
#pragma GCC unroll 20
    for (int t = 20; t < 40; t++)
      step(b ^ c ^ d, 0x6ED9EBA1u, next(t));
#pragma GCC unroll 20
    for (int t = 40; t < 60; t++)
      step((b & c) | (d & (b | c)), 0x8F1BBCDCu, next(t));
#pragma GCC unroll 20
    for (int t = 60; t < 80; t++)
      step(b ^ c ^ d, 0xCA62C1D6u, next(t));
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
  }

  // A lane's job runs through its whole blocks in place, then through one or two blocks holding
  // the rest of it, the padding and its length in bits.
  struct Lane
  {
    IxdSha1Job *job = nullptr;
    const uint8_t *at = nullptr;
    size_t blocksLeft = 0;
    bool inTail = false;
    uint8_t tail[2 * BLOCK];
  };

  static void start(Lane &lane, IxdSha1Job *job)
  {
    lane.job = job;
    lane.at = job->data;
    lane.blocksLeft = job->size / BLOCK;
    lane.inTail = false;
    size_t rest = job->size % BLOCK, tailBlocks = rest + 9 > BLOCK ? 2 : 1;
    std::memset(lane.tail, 0, sizeof lane.tail);
    if (rest)
      std::memcpy(lane.tail, job->data + job->size - rest, rest);
    lane.tail[rest] = 0x80;
    uint64_t bits = uint64_t(job->size) * 8;
    for (int i = 0; i < 8; i++)
      lane.tail[tailBlocks * BLOCK - 1 - i] = uint8_t(bits >> (8 * i));
    if (!lane.blocksLeft)
      toTail(lane, tailBlocks);
  }

  static void toTail(Lane &lane, size_t tailBlocks)
  {
    lane.inTail = true;
    lane.at = lane.tail;
    lane.blocksLeft = tailBlocks;
  }

  static void hashAll(IxdSha1Job *jobs, size_t count)
  {
    static const uint8_t idle[BLOCK] = {};
    static constexpr uint32_t START[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    Lane lanes[W];
    V s[5];
    size_t nextJob = 0;
    for (;;)
    {
      int active = 0;
      for (int l = 0; l < W; l++)
      {
        if (!lanes[l].job && nextJob < count)
        {
          start(lanes[l], &jobs[nextJob++]);
          for (int k = 0; k < 5; k++)
            s[k][l] = START[k];
        }
        active += lanes[l].job != nullptr;
      }
      if (!active)
        return;
      size_t n = SIZE_MAX;
      const uint8_t *ptr[W];
      for (int l = 0; l < W; l++)
      {
        ptr[l] = lanes[l].job ? lanes[l].at : idle;
        if (lanes[l].job)
          n = lanes[l].blocksLeft < n ? lanes[l].blocksLeft : n;
      }
      for (size_t i = 0; i < n; i++)
      {
        block(s, ptr);
        for (int l = 0; l < W; l++)
          if (lanes[l].job)
            ptr[l] += BLOCK;
      }
      for (int l = 0; l < W; l++)
      {
        Lane &lane = lanes[l];
        if (!lane.job)
          continue;
        lane.at += n * BLOCK;
        lane.blocksLeft -= n;
        if (lane.blocksLeft)
          continue;
        if (!lane.inTail)
        {
          size_t rest = lane.job->size % BLOCK;
          toTail(lane, rest + 9 > BLOCK ? 2 : 1);
          continue;
        }
        for (int k = 0; k < 5; k++)
        {
          uint32_t v = s[k][l];
          uint8_t *out = lane.job->digest + 4 * k;
          out[0] = uint8_t(v >> 24);
          out[1] = uint8_t(v >> 16);
          out[2] = uint8_t(v >> 8);
          out[3] = uint8_t(v);
        }
        lane.job = nullptr;
      }
    }
  }
};
} // namespace

void ixdSha1Lanes8(IxdSha1Job *jobs, size_t count);  // built for AVX2
void ixdSha1Lanes16(IxdSha1Job *jobs, size_t count); // built for AVX-512 (F and BW)
