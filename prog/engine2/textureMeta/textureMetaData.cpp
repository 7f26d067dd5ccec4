// Texture sampling metadata to and from name suffixes and DataBlock params.
#include "engine2/textureMeta/textureMetaData.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "engine2/coreUtil/dynString.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/math/e3dcolor.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/filePaths.h"

namespace
{
// Indexed by the ADDR_ values: parseAddrMode() returns the position found here and writeToBlk()
// looks the word up by it, so the order must match the enum.
const char *const addr_words[] = {"wrap", "mirror", "clamp", "border", "mirrorOnce"};
// Indexed by the FILT_ values; parseFilterMode() spells the same words out itself, so a changed
// word has to change in both places.
const char *const filter_words[] = {"default", "smooth", "best", "none", "point", "linear"};
const char *const afunc_words[] = {"min", "mul", "div", "abs"};
// Three alphabets in one string, cut by the pointers below. A letter's position in its slice is
// the enum value, so reordering changes the meaning of names already encoded. "b" is best in the
// filter slice but border in the address slice.
const char letters[] = "dsbnplwmcboimda";
const char *const filter_letters = letters;     // 6
const char *const addr_letters = letters + 6;   // 5
const char *const afunc_letters = letters + 11; // 4

// Compares exactly n letters because the slices have no terminator of their own. The end of a text
// gives -1, so callers can pass *p without testing for it. Matching is case-sensitive.
int letter_index(const char *set, int n, char c)
{
  for (int i = 0; i < n; i++)
    if (set[i] == c)
      return i;
  return -1;
}

// The cast matters: isxdigit() is undefined for the negative values a plain char can have.
bool is_hex(const char *p, int n)
{
  for (int i = 0; i < n; i++)
    if (!isxdigit((unsigned char)p[i]))
      return false;
  return true;
}

// Expects digits already checked with is_hex(), and at most eight of them, which fill the 32 bits.
// "1f" gives 1 * 16 + 15 = 31.
uint32_t read_hex(const char *p, int n)
{
  uint32_t v = 0;
  for (int i = 0; i < n; i++)
  {
    char c = p[i];
    v = v * 16 + uint32_t(isdigit((unsigned char)c) ? c - '0' : (tolower((unsigned char)c) - 'a' + 10));
  }
  return v;
}

// Moves the caller's pointer past the digits. With no digit it returns 0 and leaves the pointer
// where it was.
int read_digits(const char *&p)
{
  int v = 0;
  while (isdigit((unsigned char)*p))
    v = v * 10 + (*p++ - '0');
  return v;
}

// Without out the result lives in one static buffer, which the next such call overwrites. The
// destination is emptied before the append, so s must not point into it.
const char *to_out(const char *s, size_t n, DynString *out)
{
  static DynString buf;
  DynString &d = out ? *out : buf;
  d = "";
  d.append(s, n);
  return d.str();
}

void log_invalid(const char *text, int at) { logerr("invalid file string <%s> at %d", text, at); }
} // namespace

TextureMetaData::~TextureMetaData() { setBaseTex(nullptr); }

// baseTex has to be null before the assignment, which ends in setBaseTex() and would otherwise
// free an uninitialized pointer.
TextureMetaData::TextureMetaData(const TextureMetaData &o) : baseTex(nullptr) { *this = o; }

TextureMetaData &TextureMetaData::operator=(const TextureMetaData &o)
{
  // On self-assignment setBaseTex() would free the very string it is about to duplicate.
  if (this == &o)
    return *this;
  // The memcpy overwrites baseTex with the other object's pointer. Putting the own pointer back
  // lets setBaseTex() free the own string and duplicate the other, so two objects never own one
  // buffer.
  char *keep = baseTex;
  memcpy((void *)this, (const void *)&o, sizeof(*this));
  baseTex = keep;
  setBaseTex(o.baseTex);
  return *this;
}

void TextureMetaData::setBaseTex(const char *s)
{
  // The old string is freed before the new one is copied, so s must not point into baseTex. An
  // empty string is stored as null.
  if (baseTex)
    memfree(baseTex, default_allocator);
  baseTex = (s && *s) ? dup_string(s, default_allocator) : nullptr;
}

// Also frees baseTex, so that pointer must be null or owned on entry. The encoders skip values
// equal to these and the readers start from them, so both sides depend on the same numbers.
void TextureMetaData::defaults()
{
  setBaseTex(nullptr);
  addrU = addrV = addrW = ADDR_WRAP;
  hqMip = 0;
  mqMip = 1;
  lqMip = 2;
  aniFunc = AFUNC_MUL;
  anisotropy = 1;
  flags = FLG_OPTIMIZE | FLG_PACK;
  borderColor = 0;
  lodBias = 0;
  texFilterMode = mipFilterMode = FILT_DEFAULT;
  stubTexIdx = 0;
  flagLt = flagGt = 0;
  iesScale = 0;
}

bool TextureMetaData::isValid() const
{
  // 63 is all six FLG_ bits together. Division by an anisotropy of 0 is refused, while the other
  // functions accept 0.
  if (aniFunc > AFUNC_ABS || anisotropy > 32 || (aniFunc == AFUNC_DIV && anisotropy == 0) || flags > 63)
    return false;
  // Linear exists only for mip filtering, smooth and best only for texture filtering.
  return texFilterMode != FILT_LINEAR && mipFilterMode != FILT_SMOOTH && mipFilterMode != FILT_BEST;
}

bool TextureMetaData::isDefault() const
{
  TextureMetaData d;
  return addrU == d.addrU && addrV == d.addrV && addrW == d.addrW && hqMip == d.hqMip && mqMip == d.mqMip && lqMip == d.lqMip &&
         aniFunc == d.aniFunc && anisotropy == d.anisotropy && flags == d.flags && borderColor == d.borderColor &&
         lodBias == d.lodBias && texFilterMode == d.texFilterMode && mipFilterMode == d.mipFilterMode &&
         stubTexIdx == d.stubTexIdx && flagLt == d.flagLt && flagGt == d.flagGt && iesScale == d.iesScale && !baseTex;
}

// Reads items of a key letter and its value after the last '?'. Keys match in either case, value
// letters only in lower case, so an upper-case key ends a run of address letters. "tex?FsAmcQ1"
// gives smooth filtering, U mirror, V and W clamp, and mips 1, 1, 2. On failure the fields read so
// far stay set.
bool TextureMetaData::decode(const char *text, bool keep_base_tex)
{
  // This frees baseTex before the text is read, so text must not point into it.
  defaults();
  if (!text)
    return true;
  const char *q = strrchr(text, '?');
  if (!q)
    return true;
  const char *p = q + 1;
  auto fail = [&](const char *at) {
    log_invalid(text, int(at - text));
    return false;
  };
  while (*p)
  {
    const char *item = p;
    char c = (char)toupper((unsigned char)*p++);
    switch (c)
    {
      case 'A':
      {
        // One to three letters: a missing V copies U and a missing W copies V. "Am" mirrors every
        // axis, "Amc" mirrors U and clamps V and W.
        int u = letter_index(addr_letters, 5, *p);
        if (u < 0)
          return fail(p);
        p++;
        int v = letter_index(addr_letters, 5, *p);
        if (v >= 0)
          p++;
        else
          v = u;
        int w = letter_index(addr_letters, 5, *p);
        if (w >= 0)
          p++;
        else
          w = v;
        addrU = u;
        addrV = v;
        addrW = w;
        break;
      }
      case 'B':
        if (strnlen(p, 8) < 8 || !is_hex(p, 8))
          return fail(p);
        borderColor = read_hex(p, 8);
        p += 8;
        break;
      case 'D': flags |= FLG_D; break;
      case 'R': flags |= FLG_IES_ROT; break;
      case 'F':
      case 'M':
      {
        // Applies the same filter limits as isValid(), but here the log can point at the offending
        // letter.
        int f = letter_index(filter_letters, 6, *p);
        if (f < 0 || (c == 'F' && f == FILT_LINEAR) || (c == 'M' && (f == FILT_SMOOTH || f == FILT_BEST)))
          return fail(p);
        p++;
        if (c == 'F')
          texFilterMode = f;
        else
          mipFilterMode = f;
        break;
      }
      case 'L':
      {
        char *e;
        // Thousandths of a mip level, so "L-500" is -0.5. With no number strtol leaves e at p and
        // the bias becomes 0.
        lodBias = (int16_t)strtol(p, &e, 10);
        p = e;
        break;
      }
      case 'N':
      {
        int f = letter_index(afunc_letters, 4, *p);
        if (f < 0)
          return fail(p);
        p++;
        aniFunc = f;
        anisotropy = (uint16_t)atoi(p);
        while (isdigit((unsigned char)*p))
          p++;
        break;
      }
      case 'P':
      case 'T':
      case 'X':
      case 'Z':
      {
        if (*p != '0' && *p != '1')
          return fail(p);
        // Optimize and pack are on by default, so for them the 0 form is the one that changes
        // something.
        int bit = c == 'P' ? FLG_NONPOW2 : c == 'T' ? FLG_OPTIMIZE : c == 'X' ? FLG_OVERRIDE : FLG_PACK;
        if (*p == '1')
          flags |= bit;
        else
          flags &= ~bit;
        p++;
        break;
      }
      case 'Q':
        // The masks keep each number within its 4-bit field. Numbers left out keep the defaults 1
        // and 2, then are raised so that hqMip <= mqMip <= lqMip: "Q3" gives 3, 3, 3 and "Q0-5"
        // gives 0, 5, 5.
        hqMip = read_digits(p) & 15;
        if (*p == '-')
        {
          p++;
          mqMip = read_digits(p) & 15;
          if (*p == '-')
          {
            p++;
            lqMip = read_digits(p) & 15;
          }
        }
        if (mqMip < hqMip)
          mqMip = hqMip;
        if (lqMip < mqMip)
          lqMip = mqMip;
        break;
      case 'S':
        // Takes the whole rest of the text, so this item has to come last; letters after it are
        // part of the name, not keys.
        if (keep_base_tex)
          setBaseTex(p);
        p += strlen(p);
        break;
      case 'U': stubTexIdx = read_digits(p) & 15; break;
      case 'V':
        if (strnlen(p, 4) < 4 || !is_hex(p, 4))
          return fail(p);
        // Four hex digits hold a 16-bit two's complement number: "Vfc00" is -1024, a scale of 0.5.
        iesScale = (int16_t)read_hex(p, 4);
        p += 4;
        break;
      case '<': flagLt = 1; break;
      case '>': flagGt = 1; break;
      default: return fail(item);
    }
  }
  // Catches what the items did not check themselves, such as an anisotropy above 32 or "Nd0". The
  // logged offset is then the end of the text.
  if (!isValid())
    return fail(p);
  return true;
}

// Without a '?' the result is name itself, not a copy; otherwise it is the part before the '?', in
// out or in the shared buffer of to_out(). A bad suffix returns null.
const char *TextureMetaData::decodeFromName(const char *name, DynString *out)
{
  defaults();
  if (!name)
    return nullptr;
  const char *q = strrchr(name, '?');
  if (!q)
    return name;
  // Passing q instead of name makes the logged offset count from the '?'.
  if (!decode(q, true))
    return nullptr;
  return to_out(name, size_t(q - name), out);
}

// Cuts the suffix without checking it, so a malformed one is removed as well.
const char *TextureMetaData::stripName(const char *name, DynString *out)
{
  if (!name)
    return nullptr;
  const char *q = strrchr(name, '?');
  return q ? to_out(name, size_t(q - name), out) : name;
}

// Walks the items as decode() does but stores nothing, and returns a pointer into name, which must
// outlive the result. A new item key has to be added here too, or names that carry it before the S
// item lose their base texture. Null means no S item or a malformed one before it.
const char *TextureMetaData::decodeBaseTexName(const char *name)
{
  if (!name)
    return nullptr;
  const char *q = strrchr(name, '?');
  if (!q || !q[1])
    return nullptr;
  const char *p = q + 1;
  auto fail = [&](const char *at) -> const char * {
    log_invalid(name, int(at - name));
    return nullptr;
  };
  while (*p)
  {
    const char *item = p;
    char c = (char)toupper((unsigned char)*p++);
    switch (c)
    {
      case 'A':
        if (letter_index(addr_letters, 5, *p) < 0)
          return fail(p);
        for (int i = 0; i < 3 && letter_index(addr_letters, 5, *p) >= 0; i++)
          p++;
        break;
      case 'B':
        if (strnlen(p, 8) < 8 || !is_hex(p, 8))
          return fail(p);
        p += 8;
        break;
      case 'V':
        if (strnlen(p, 4) < 4 || !is_hex(p, 4))
          return fail(p);
        p += 4;
        break;
      case 'D':
      case 'R': break;
      case 'F':
      case 'M':
        if (letter_index(filter_letters, 6, *p) < 0)
          return fail(p);
        p++;
        break;
      case 'L':
        // Steps over the sign, which strtol accepts in decode() but read_digits() does not.
        if (*p == '-' || *p == '+')
          p++;
        read_digits(p);
        break;
      case 'N':
        if (letter_index(afunc_letters, 4, *p) < 0)
          return fail(p);
        p++;
        read_digits(p);
        break;
      case 'Q':
        read_digits(p);
        for (int i = 0; i < 2 && *p == '-'; i++)
        {
          p++;
          read_digits(p);
        }
        break;
      case 'P':
      case 'T':
      case 'X':
      case 'Z':
        if (*p != '0' && *p != '1')
          return fail(p);
        p++;
        break;
      case 'U': read_digits(p); break;
      case 'S': return p;
      default: return fail(item);
    }
  }
  return nullptr;
}

// A default object returns the name pointer untouched, null included, and an invalid one returns
// null. Otherwise the text is built in out or in a static buffer that the next call without out
// overwrites.
const char *TextureMetaData::encodeToName(const char *name, DynString *out) const
{
  if (isDefault())
    return name;
  if (!isValid())
    return nullptr;
  static DynString buf;
  DynString &s = out ? *out : buf;
  s = name ? name : "";
  s += "?";
  if (texFilterMode)
    s.aprintfT("F%c", filter_letters[texFilterMode]);
  if (mipFilterMode)
    s.aprintfT("M%c", filter_letters[mipFilterMode]);
  // The color has an effect only with border addressing, so it is left out when no axis uses it.
  if ((addrU == ADDR_BORDER || addrV == ADDR_BORDER || addrW == ADDR_BORDER) && borderColor)
    s.aprintfT("B%08x", borderColor);
  if (lodBias)
    s.aprintfT("L%d", int(lodBias));
  if (addrU || addrV || addrW)
  {
    // Writes the shortest run decode() can expand. U and V wrap with W clamp gives "Awwc", U
    // mirror with V and W clamp gives "Amc". V must be written whenever W is, since letters are
    // read by position.
    s.aprintfT("A%c", addr_letters[addrU]);
    if (addrU != addrV || addrU != addrW)
      s.aprintfT("%c", addr_letters[addrV]);
    if (addrV != addrW)
      s.aprintfT("%c", addr_letters[addrW]);
  }
  if (hqMip != 0 || mqMip != 1 || lqMip != 2)
  {
    // The numbers are positional too, so a changed lqMip forces mqMip out even at its default: 0,
    // 1, 3 becomes "Q0-1-3".
    s.aprintfT("Q%d", int(hqMip));
    if (mqMip != 1 || lqMip != 2)
      s.aprintfT("-%d", int(mqMip));
    if (lqMip != 2)
      s.aprintfT("-%d", int(lqMip));
  }
  if (aniFunc != AFUNC_MUL || anisotropy != 1)
    s.aprintfT("N%c%d", afunc_letters[aniFunc], int(anisotropy));
  if (stubTexIdx)
    s.aprintfT("U%02d", int(stubTexIdx));
  if (!(flags & FLG_OPTIMIZE))
    s += "T0";
  if (!(flags & FLG_PACK))
    s += "Z0";
  if (flags & FLG_NONPOW2)
    s += "P1";
  if (flags & FLG_D)
    s += "D";
  if (flags & FLG_OVERRIDE)
    s += "X1";
  if (flags & FLG_IES_ROT)
    s += "R";
  // Going through uint16_t keeps a negative value at four digits; -1024 is written as "fc00"
  // rather than sign-extended to eight.
  if (iesScale)
    s.aprintfT("V%04x", int(uint16_t(iesScale)));
  if (baseTex && *baseTex)
  {
    // Must stay the last item, because decode() takes everything after S as the name.
    s += "S";
    s += baseTex;
  }
  return s.str();
}

// Only a missing word gives def. An unknown one is logged and gives 0, which is wrap, whatever def
// is.
int TextureMetaData::parseAddrMode(const char *word, int def)
{
  if (!word)
    return def;
  for (int i = 0; i < 5; i++)
    if (ascii_stricmp(word, addr_words[i]) == 0)
      return i;
  debug("invalid addressing mode <%s>", word);
  return 0;
}

// for_mip decides which words exist: "linear" only for mips, "smooth" and "best" only for
// textures. A word of the wrong kind is treated as unknown and gives FILT_DEFAULT.
int TextureMetaData::parseFilterMode(const char *word, int def, bool for_mip)
{
  if (!word)
    return def;
  if (!for_mip && ascii_stricmp(word, "smooth") == 0)
    return FILT_SMOOTH;
  if (!for_mip && ascii_stricmp(word, "best") == 0)
    return FILT_BEST;
  if (ascii_stricmp(word, "none") == 0)
    return FILT_NONE;
  if (ascii_stricmp(word, "point") == 0)
    return FILT_POINT;
  if (for_mip && ascii_stricmp(word, "linear") == 0)
    return FILT_LINEAR;
  if (ascii_stricmp(word, "default") == 0)
    return FILT_DEFAULT;
  debug("invalid filtering mode <%s> for %s", word, for_mip ? "mip" : "tex");
  return 0;
}

void TextureMetaData::readFromBlk(const DataBlock &blk, const char *name)
{
  // A name without a matching child block is no error; the values then come from blk alone.
  int nid = name ? blk.getNameId(name) : -1;
  const DataBlock *childBlk = nid >= 0 ? blk.getBlockByNameId(nid) : nullptr;
  const DataBlock &src = childBlk ? *childBlk : blk;
  defaults();
  // The child's value wins over the parent's, the parent's over the built-in default.
  auto str = [&](const char *k, const char *d) { return src.getStr(k, childBlk ? blk.getStr(k, d) : d); };
  auto num = [&](const char *k, int d) { return src.getInt(k, childBlk ? blk.getInt(k, d) : d); };
  auto real = [&](const char *k, float d) { return src.getReal(k, childBlk ? blk.getReal(k, d) : d); };
  auto flag = [&](const char *k, bool d) { return src.getBool(k, childBlk ? blk.getBool(k, d) : d); };

  // "addr" is the fallback for each axis. Inheritance works per key, so an addrU in the parent
  // still beats an addr in the child.
  int addr = parseAddrMode(str("addr", nullptr), ADDR_WRAP);
  addrU = parseAddrMode(str("addrU", nullptr), addr);
  addrV = parseAddrMode(str("addrV", nullptr), addr);
  addrW = parseAddrMode(str("addrW", nullptr), addr);
  hqMip = num("hqMip", 0) & 15;
  mqMip = num("mqMip", 1) & 15;
  lqMip = num("lqMip", 2) & 15;
  if (mqMip < hqMip)
    mqMip = hqMip;
  if (lqMip < mqMip)
    lqMip = mqMip;
  if (const char *af = str("aniFunc", nullptr))
  {
    // An unknown word ends as min, while a missing key keeps the default mul.
    aniFunc = AFUNC_MIN;
    bool known = false;
    for (int i = 0; i < 4 && !known; i++)
      if (ascii_stricmp(af, afunc_words[i]) == 0)
      {
        aniFunc = i;
        known = true;
      }
    if (!known)
      debug("invalid anisotropic function <%s>", af);
  }
  anisotropy = uint16_t(num("anisotropy", 1));
  texFilterMode = parseFilterMode(str("texFilterMode", nullptr), FILT_DEFAULT, false);
  mipFilterMode = parseFilterMode(str("mipFilterMode", nullptr), FILT_DEFAULT, true);
  borderColor = src.getE3dcolor("borderColor", childBlk ? blk.getE3dcolor("borderColor", E3DCOLOR(0)) : E3DCOLOR(0)).u;
  // Stored in thousandths, with the cast dropping any smaller fraction: 0.25 becomes 250.
  lodBias = int16_t(int(real("lodBias", 0.f) * 1000.f));
  stubTexIdx = num("stubTexIdx", 0) & 15;
  auto setFlag = [&](int bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); };
  setFlag(FLG_NONPOW2, flag("nonPow2", false));
  setFlag(FLG_OPTIMIZE, flag("optimize", true));
  setFlag(FLG_PACK, flag("pack", true));
  setFlag(FLG_OVERRIDE, flag("override", false));
  setFlag(FLG_IES_ROT, flag("iesRotation", false));
  // Stored as the distance from 1.0 in steps of 1/2048, so the neutral scale is 0 and 0.5 becomes
  // 1024 - 2048 = -1024.
  iesScale = int16_t(int(real("iesScale", 1.f) * 2048.f - 2048.f));
  const char *bt = str("baseTex", nullptr);
  if (bt && (!baseTex || strcmp(bt, baseTex) != 0))
    setBaseTex(bt);
  // Only logged: the object keeps the invalid values, and encodeToName() and writeToBlk() then
  // refuse it.
  if (!isValid())
    debug("invalid TextureMetaData read from datablock");
}

void TextureMetaData::writeToBlk(DataBlock &blk) const
{
  // Tested before clearData(), so an invalid object leaves the block's old content in place.
  if (!isValid())
  {
    debug("cannot write invalid TextureMetaData to datablock");
    return;
  }
  blk.clearData();
  if (addrU || addrV || addrW)
  {
    // readFromBlk() uses "addr" for every axis without its own key, so equal U and V need one key,
    // plus addrW if W differs.
    if (addrU == addrV)
    {
      blk.setStr("addr", addr_words[addrU]);
      if (addrV != addrW)
        blk.setStr("addrW", addr_words[addrW]);
    }
    else
    {
      blk.setStr("addrU", addr_words[addrU]);
      blk.setStr("addrV", addr_words[addrV]);
      blk.setStr("addrW", addr_words[addrW]);
    }
  }
  if (hqMip != 0)
    blk.setInt("hqMip", int(hqMip));
  if (mqMip != 1)
    blk.setInt("mqMip", int(mqMip));
  if (lqMip != 2)
    blk.setInt("lqMip", int(lqMip));
  if (aniFunc != AFUNC_MUL)
    blk.setStr("aniFunc", afunc_words[aniFunc]);
  if (anisotropy != 1)
    blk.setInt("anisotropy", int(anisotropy));
  if (texFilterMode)
    blk.setStr("texFilterMode", filter_words[texFilterMode]);
  if (mipFilterMode)
    blk.setStr("mipFilterMode", filter_words[mipFilterMode]);
  if (borderColor)
    blk.setE3dcolor("borderColor", E3DCOLOR(borderColor));
  if (lodBias)
    blk.setReal("lodBias", lodBias / 1000.f);
  if (stubTexIdx)
    blk.setInt("stubTexIdx", int(stubTexIdx));
  if (flags & FLG_NONPOW2)
    blk.setBool("nonPow2", true);
  if (!(flags & FLG_OPTIMIZE))
    blk.setBool("optimize", false);
  if (!(flags & FLG_PACK))
    blk.setBool("pack", false);
  if (flags & FLG_OVERRIDE)
    blk.setBool("override", true);
  if (flags & FLG_IES_ROT)
    blk.setBool("iesRotation", true);
  if (iesScale)
    blk.setReal("iesScale", iesScale / 2048.f + 1.f);
  if (baseTex && *baseTex)
    blk.setStr("baseTex", baseTex);
}

// Shifts the ADDR_ values to 1 through 5; a mode out of range gets 1, the result for wrap.
int TextureMetaData::samplerAddr(int mode) { return mode >= 0 && mode <= 4 ? mode + 1 : 1; }

int TextureMetaData::samplerTexFilter() const
{
  // Indexed by the FILT_ values. The 4-bit field can hold up to 15, so the lookup is guarded and
  // falls back to default.
  static const int map[6] = {0, 2, 3, 5, 1, 0};
  return map[texFilterMode < 6 ? texFilterMode : 0];
}

int TextureMetaData::samplerMipFilter() const
{
  // Default, smooth and best share 0, as the latter two are not valid for mips.
  static const int map[6] = {0, 0, 0, 1, 2, 3};
  return map[mipFilterMode < 6 ? mipFilterMode : 0];
}
