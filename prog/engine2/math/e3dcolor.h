/*
 * Packs four 8-bit channels into u and takes them out again by shift and mask; E3DCOLOR(255, 128,
 * 0) gives 0xFFFF8000.
 */
#pragma once
// Packed 32-bit ARGB colour.

#include <stdint.h>

// Packed 32-bit colour: a << 24 | r << 16 | g << 8 | b.
struct E3DCOLOR
{
  uint32_t u = 0;

  E3DCOLOR() = default;
  explicit E3DCOLOR(uint32_t c) : u(c) {}
  // Only the low 8 bits of each channel are kept, so 256 wraps to 0.
  E3DCOLOR(unsigned r, unsigned g, unsigned b, unsigned a = 255) :
    u(((a & 0xFFu) << 24) | ((r & 0xFFu) << 16) | ((g & 0xFFu) << 8) | (b & 0xFFu))
  {}
  unsigned r() const { return (u >> 16) & 0xFF; }
  unsigned g() const { return (u >> 8) & 0xFF; }
  unsigned b() const { return u & 0xFF; }
  unsigned a() const { return u >> 24; }
  operator uint32_t() const { return u; }
  bool operator==(const E3DCOLOR &o) const { return u == o.u; }
};
