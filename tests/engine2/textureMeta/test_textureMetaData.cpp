/*
 * Checks the conversion of texture settings between fields, a suffix after the last question mark
 * of a texture name, and a data block. Decoding fills the fields and returns the bare name, or
 * null with one logged error. Encoding writes only what differs from the defaults, so a default
 * object gives the plain name. Several tests feed encoded text back into a decoder to show that
 * both directions agree.
 */
#include <gtest/gtest.h>
#include "tests/engine2/engineLogLines.h"

#include <string>
#include <vector>

#include "engine2/coreUtil/dynString.h"
#include "engine2/base/typedFormat.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/textureMeta/textureMetaData.h"
#include "engine2/base/debugLog.h"

namespace
{
// the engine capture, swallowing lines as these tests always have
struct LogCapture : engine_test::LogCapture
{
  LogCapture() : engine_test::LogCapture(true) {}
};
// Refers to the shared list, so the tests see what the capture object records while it is alive.
std::vector<std::string> &log_lines = engine_test::g_lines;
} // namespace

TEST(TextureMetaData, DecodeFromName)
{
  TextureMetaData m;
  DynString out;
  EXPECT_STREQ(m.decodeFromName("tex.dds", &out), "tex.dds");
  EXPECT_TRUE(m.isDefault());
  EXPECT_STREQ(m.decodeFromName("tex.dds?", &out), "tex.dds");
  EXPECT_TRUE(m.isDefault());
  // The split is at the last question mark, so earlier ones stay in the name. A single address
  // letter applies to all three axes.
  EXPECT_STREQ(m.decodeFromName("a?b?Ac", &out), "a?b");
  EXPECT_EQ(m.addrU, 2u);
  EXPECT_EQ(m.addrV, 2u);
  EXPECT_EQ(m.addrW, 2u);
  EXPECT_STREQ(m.decodeFromName("?Ab", nullptr), "");

  EXPECT_TRUE(m.decode("t?Q3", false));
  // One number sets the three mip levels. Adding them at different scales checks them together: 3
  // + 3*16 + 3*256.
  EXPECT_EQ(m.hqMip + m.mqMip * 16 + m.lqMip * 256, 3u + 48 + 768);
  // A lower quality level can't have a smaller mip than the one above it, so the 2 is raised to 5.
  EXPECT_TRUE(m.decode("t?Q0-5-2", false));
  EXPECT_EQ(m.mqMip, 5u);
  EXPECT_EQ(m.lqMip, 5u);
  EXPECT_TRUE(m.decode("t?B00ff00ffAb", false));
  EXPECT_EQ(m.borderColor, 0x00ff00ffu);
  EXPECT_EQ(m.addrW, 3u);
  EXPECT_TRUE(m.decode("t?Nd8", false));
  EXPECT_TRUE(m.decode("t?Mp", false));
  EXPECT_TRUE(m.decode("t?L-250fsT0", false)); // item letters in either case
  EXPECT_EQ(m.lodBias, -250);
  EXPECT_EQ(m.texFilterMode, 1u);
  EXPECT_EQ(m.flags, 4);
  // S takes the rest of the text as the base texture name, so it has to come last.
  EXPECT_STREQ(m.decodeFromName("t?Sfolder/base", &out), "t");
  EXPECT_STREQ(m.baseTex, "folder/base");
  EXPECT_STREQ(TextureMetaData::decodeBaseTexName("t?AcSfolder/base"), "folder/base");
  EXPECT_EQ(TextureMetaData::decodeBaseTexName("t?Ac"), nullptr);
  EXPECT_EQ(TextureMetaData::decodeBaseTexName("t?"), nullptr);
}

TEST(TextureMetaData, DecodeErrors)
{
  struct Case
  {
    const char *name, *log;
  } cases[] = {
    {"t?Fl", "invalid file string <?Fl> at 2"},
    {"t?Ms", "invalid file string <?Ms> at 2"},
    {"t?B00ff00", "invalid file string <?B00ff00> at 2"},
    {"t?Nd0", "invalid file string <?Nd0> at 4"},
    {"t?Ac?Kx", "invalid file string <?Kx> at 1"},
    {"t?P2", "invalid file string <?P2> at 2"},
  };
  for (const Case &c : cases)
  {
    // A new capture starts with an empty list, which the check for exactly one line depends on.
    LogCapture lc;
    TextureMetaData m;
    DynString out;
    EXPECT_EQ(m.decodeFromName(c.name, &out), nullptr) << c.name;
    ASSERT_EQ(log_lines.size(), 1u) << c.name;
    EXPECT_EQ(log_lines[0], c.log);
  }
  LogCapture lc;
  EXPECT_EQ(TextureMetaData::decodeBaseTexName("t?Ac<Sx"), nullptr);
  ASSERT_EQ(log_lines.size(), 1u);
  // This function quotes the whole name, so position 4 counts from the start of "t?Ac<Sx".
  EXPECT_EQ(log_lines[0], "invalid file string <t?Ac<Sx> at 4");
}

TEST(TextureMetaData, EncodeAndRoundTrip)
{
  TextureMetaData m;
  DynString out;
  EXPECT_STREQ(m.encodeToName("name", &out), "name");
  m.flags &= ~TextureMetaData::FLG_PACK;
  EXPECT_STREQ(m.encodeToName("name", &out), "name?Z0");
  m.defaults();
  // With both flags set and nothing else changed, just the bare question mark is written.
  m.flagLt = m.flagGt = 1;
  EXPECT_STREQ(m.encodeToName("name", &out), "name?");

  m.defaults();
  m.addrV = m.addrW = TextureMetaData::ADDR_CLAMP;
  // Two letters are enough when V and W agree: the first is for U and the second for both others.
  EXPECT_STREQ(m.encodeToName("n", &out), "n?Awc");
  TextureMetaData back;
  EXPECT_STREQ(back.decodeFromName(out.str(), nullptr), "n");
  EXPECT_EQ(back.addrU, 0u);
  EXPECT_EQ(back.addrV, 2u);
  EXPECT_EQ(back.addrW, 2u);
  DataBlock b;
  back.writeToBlk(b);
  EXPECT_STREQ(b.getStr("addrU", ""), "wrap");
  EXPECT_STREQ(b.getStr("addrV", ""), "clamp");
  EXPECT_STREQ(b.getStr("addrW", ""), "clamp");

  m.defaults();
  m.addrU = m.addrV = TextureMetaData::ADDR_WRAP;
  m.addrW = TextureMetaData::ADDR_BORDER;
  m.borderColor = 0x11223344;
  m.texFilterMode = TextureMetaData::FILT_BEST;
  m.lodBias = -250;
  m.hqMip = 1;
  m.mqMip = 3;
  m.lqMip = 3;
  m.stubTexIdx = 7;
  m.flags |= TextureMetaData::FLG_D | TextureMetaData::FLG_IES_ROT | TextureMetaData::FLG_NONPOW2;
  m.aniFunc = TextureMetaData::AFUNC_ABS;
  m.anisotropy = 4;
  // Here W differs from V, so three address letters are written. The border colour is eight hex
  // digits and the stub index 7 is padded to two.
  EXPECT_STREQ(m.encodeToName("n", &out), "n?FbB11223344L-250AwwbQ1-3-3Na4U07P1DR");
  TextureMetaData d;
  ASSERT_NE(d.decodeFromName(out.str(), nullptr), nullptr);
  // Encoding the decoded object again compares the whole state at once, without listing fields.
  EXPECT_EQ(std::string(d.encodeToName("n", nullptr)), out.str());

  m.defaults();
  m.texFilterMode = TextureMetaData::FILT_LINEAR;
  // This filter mode has no letter in the suffix, so encoding fails, just as decoding "?Fl" does.
  EXPECT_EQ(m.encodeToName("n", &out), nullptr);
}

TEST(TextureMetaData, IesScaleAndBlocks)
{
  DataBlock b;
  b.setReal("iesScale", 0.5f);
  TextureMetaData m;
  m.readFromBlk(b);
  // The scale is kept as a signed integer, -1024 for 0.5. It is written as 16-bit hex, so -1024
  // becomes 0x10000 - 0x400 = fc00, and reading it back gives 0.5 again.
  EXPECT_EQ(m.iesScale, -1024);
  DynString out;
  EXPECT_STREQ(m.encodeToName("name", &out), "name?Vfc00");
  DataBlock w;
  m.writeToBlk(w);
  EXPECT_FLOAT_EQ(w.getReal("iesScale", 0.f), 0.5f);
  // Fields at their defaults aren't written, so iesScale is the single parameter.
  EXPECT_EQ(w.getParamCount(), 1u);

  DataBlock p;
  // "addr" sets all axes, "addrW" then changes one, and the "tex" sub-block goes over both for U.
  // The result is clamp, mirror, border. An hqMip of 2 also raises lqMip to 2.
  p.setStr("addr", "mirror");
  p.setStr("addrW", "Border");
  p.setInt("hqMip", 2);
  p.addBlock("tex")->setStr("addrU", "clamp");
  m.readFromBlk(p, "tex");
  EXPECT_EQ(m.addrU, 2u);
  EXPECT_EQ(m.addrV, 1u);
  EXPECT_EQ(m.addrW, 3u);
  EXPECT_EQ(m.hqMip, 2u);
  EXPECT_EQ(m.lqMip, 2u);

  LogCapture lc;
  DataBlock bad;
  bad.setStr("aniFunc", "weird");
  bad.setStr("mipFilterMode", "smooth");
  m.readFromBlk(bad);
  // Unknown words are logged and leave the value 0; reading goes on, so both errors appear.
  EXPECT_EQ(m.aniFunc, 0);
  EXPECT_EQ(m.mipFilterMode, 0u);
  ASSERT_EQ(log_lines.size(), 2u);
  EXPECT_EQ(log_lines[0], "invalid anisotropic function <weird>");
  EXPECT_EQ(log_lines[1], "invalid filtering mode <smooth> for mip");
}
