/*
 * Compares MD5 and SHA-1 results with known digests and checks that splitting the input over
 * several updates changes nothing. A context goes through init, any number of updates, then final,
 * and hex turns the digest bytes into text for comparison. The length counters inside the contexts
 * are inspected directly too.
 */
#include "engine2/ioSys/digest.h"
#include <gtest/gtest.h>
#include <string>

// Two lower-case digits per byte, high half first: 0xA9 becomes "a9".
static std::string hex(const unsigned char *d, int n)
{
  static const char *x = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++)
    s += x[d[i] >> 4], s += x[d[i] & 15];
  return s;
}

static std::string md5_of(const std::string &text)
{
  Md5Context c;
  md5_ctx_init(c);
  md5_ctx_update(c, text.data(), (int)text.size());
  unsigned char d[16];
  md5_ctx_final(c, d);
  return hex(d, 16);
}

TEST(Digest, Md5KnownValues)
{
  // For the 56-byte text, one pad byte and the 8-byte length make 65 bytes, one more than a
  // 64-byte block holds.
  struct
  {
    const char *text, *md5;
  } cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    // 56 bytes: the pad and the length need a second block
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a"},
  };
  for (auto &c : cases)
    EXPECT_EQ(md5_of(c.text), c.md5) << c.text;
}

TEST(Digest, Sha1Abc)
{
  unsigned char d[20];
  sha1_digest("abc", 3, d);
  EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  Sha1Context c;
  sha1_ctx_init(c);
  sha1_ctx_update(c, "a", 1);
  sha1_ctx_update(c, "bc", 2);
  sha1_ctx_final(c, d);
  EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The count stays readable after the final step and covers message bytes only, without the
  // padding. The low word comes first.
  EXPECT_EQ(c.bytes[0], 3u);
  EXPECT_EQ(c.bytes[1], 0u);
}

TEST(Digest, ByteWiseUpdatesEqualOneUpdate)
{
  // Exactly one block: the byte-wise contexts must collect 64 pieces before the block is complete,
  // while the other contexts get it whole.
  unsigned char block[64];
  for (int i = 0; i < 64; i++)
    block[i] = (unsigned char)(i * 7 + 3);

  Md5Context a, b;
  md5_ctx_init(a);
  md5_ctx_init(b);
  for (int i = 0; i < 64; i++)
    md5_ctx_update(a, block + i, 1);
  md5_ctx_update(b, block, 64);
  // MD5 counts in bits, 64 * 8 = 512, whereas the SHA-1 context counts bytes.
  EXPECT_EQ(a.bits[0], 512u);
  unsigned char da[16], db[16];
  md5_ctx_final(a, da);
  md5_ctx_final(b, db);
  EXPECT_EQ(hex(da, 16), hex(db, 16));

  Sha1Context sa, sb;
  sha1_ctx_init(sa);
  sha1_ctx_init(sb);
  for (int i = 0; i < 64; i++)
    sha1_ctx_update(sa, block + i, 1);
  sha1_ctx_update(sb, block, 64);
  unsigned char ha[20], hb[20];
  sha1_ctx_final(sa, ha);
  sha1_ctx_final(sb, hb);
  EXPECT_EQ(hex(ha, 20), hex(hb, 20));
}

TEST(Digest, NonPositiveLengthLeavesContext)
{
  Md5Context c;
  md5_ctx_init(c);
  md5_ctx_update(c, "abc", 3);
  // Lengths of zero or below are ignored, so the count stays at 3 * 8 = 24 bits and the digest is
  // still that of "abc".
  md5_ctx_update(c, "zzz", -5);
  md5_ctx_update(c, "zzz", 0);
  EXPECT_EQ(c.bits[0], 24u);
  unsigned char d[16];
  md5_ctx_final(c, d);
  EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, Sha1CountCarriesIntoHighWord)
{
  Sha1Context c;
  sha1_ctx_init(c);
  // Setting the counter just below the 32-bit limit avoids hashing 4 GiB. Adding 4 to 0xFFFFFFFE
  // wraps to 2 and carries 1 into the high word. The digest is meaningless after this and is not
  // checked.
  c.bytes[0] = 0xFFFFFFFEu;
  sha1_ctx_update(c, "abcd", 4);
  EXPECT_EQ(c.bytes[0], 2u);
  EXPECT_EQ(c.bytes[1], 1u);
}

TEST(Digest, Hash16ToHex)
{
  EXPECT_EQ(hash16ToHex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hash16ToHex(""), std::string(32, '0'));
  // A null pointer is accepted and gives 32 zero digits instead of a digest.
  EXPECT_EQ(hash16ToHex(nullptr), std::string(32, '0'));
}
