/*
 * Holds a texture's addressing, filtering, mip range, anisotropy and border color in compact
 * fields and converts them to and from text and blocks. Reading starts from defaults(), so a value
 * absent from a name or block means its default, and changing a default changes what stored data
 * means. Setters do not check ranges; isValid() does, and the writers refuse an object that fails
 * it.
 */
#pragma once
// Sampling description of a texture, carried as a name suffix after the last '?' or as DataBlock params.

#include <stdint.h>

class DataBlock;
class DynString;

struct TextureMetaData
{
  enum
  {
    ADDR_WRAP,
    ADDR_MIRROR,
    ADDR_CLAMP,
    ADDR_BORDER,
    ADDR_MIRROR_ONCE
  };
  enum
  {
    FILT_DEFAULT,
    FILT_SMOOTH,
    FILT_BEST,
    FILT_NONE,
    FILT_POINT,
    FILT_LINEAR
  };
  enum
  {
    AFUNC_MIN,
    AFUNC_MUL,
    AFUNC_DIV,
    AFUNC_ABS
  };
  enum
  {
    FLG_NONPOW2 = 1,
    FLG_OPTIMIZE = 2,
    FLG_PACK = 4,
    FLG_OVERRIDE = 8,
    FLG_D = 16,
    FLG_IES_ROT = 32
  };

  // Four bits each, so a value above 15 loses its high bits on assignment.
  uint32_t addrU : 4, addrV : 4, addrW : 4, hqMip : 4, mqMip : 4, lqMip : 4;
  uint8_t aniFunc;
  uint16_t anisotropy;
  uint16_t flags;
  uint32_t borderColor;
  int16_t lodBias;
  uint16_t texFilterMode : 4, mipFilterMode : 4, stubTexIdx : 4, flagLt : 1, flagGt : 1;
  // Offset from a scale of 1.0 in 1/2048 steps; 0 is neutral.
  int16_t iesScale;
  // Owned heap copy or null, replaced through setBaseTex().
  char *baseTex;

  TextureMetaData() : baseTex(nullptr) { defaults(); }
  ~TextureMetaData();
  TextureMetaData(const TextureMetaData &o);
  TextureMetaData &operator=(const TextureMetaData &o);

  void defaults();
  bool isValid() const;
  bool isDefault() const;

  const char *decodeFromName(const char *name, DynString *out = nullptr);
  const char *encodeToName(const char *name, DynString *out = nullptr) const;
  bool decode(const char *suffix, bool keep_base_tex);
  static const char *decodeBaseTexName(const char *name);
  static const char *stripName(const char *name, DynString *out = nullptr);

  void readFromBlk(const DataBlock &blk, const char *name = nullptr);
  void writeToBlk(DataBlock &blk) const;

  static int parseAddrMode(const char *word, int def);
  static int parseFilterMode(const char *word, int def, bool for_mip);

  static int samplerAddr(int mode);
  int samplerTexFilter() const;
  int samplerMipFilter() const;

private:
  void setBaseTex(const char *s);
};
