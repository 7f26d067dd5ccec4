// Package signatures: the refusal texts, Base64 rules, signing and the zipsign tool.
#include "launcher/base/zipSign.h"
#include "launcher/base/zipSignParts.h"
#include "tests/testUtil/readFile.h"
#include "tools/zipsign/zipSigner.h"
#include "tests/launcher/fixture/zipTestUtil.h"
#include "tests/engine2/engineLogLines.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

using engine_test::LogCapture;
using ziptest::writeAll;

namespace
{
// Path of the key file handed to signZipFile and to the zipsign tool, fixed at build time. It may
// be empty; tests that sign check its first character and skip in that case.
const char *privKey() { return SK_LAUNCHER_TEST_PRIVKEY; }

// Starts out unsigned: the constructor only writes a two-entry zip, and each test signs it or sets
// a comment itself.
struct SignedZip
{
  // Must stay declared before path, whose initializer uses it; members are initialized in
  // declaration order.
  testutil::TempFolder dir{"sk_zipsign"};
  std::string path = dir / "pkg.zip";
  SignedZip() { EXPECT_TRUE(ziptest::writeZip(path, {{"a.txt", "alpha"}, {"skin/main.html", "<html/>"}})); }
};

// Replaces the comment of the zip at PATH with TEXT (length field included).
void setComment(const std::string &path, const std::string &text)
{
  std::string bytes = testutil::readFile(path);
  // The last match is taken, so an old comment that itself held these four bytes would be mistaken
  // for the record.
  size_t end = bytes.rfind(std::string("PK\5\6", 4));
  // A failed assertion returns from this helper only; the calling test goes on with the file
  // unchanged.
  ASSERT_NE(end, std::string::npos);
  // The end record has 20 bytes before its two-byte comment length, so this cuts off the length
  // field and the whole old comment.
  bytes.resize(end + 20);
  // The length is stored low byte first: the 11 characters of "zipsign:abc" give 0B 00. Two bytes
  // hold at most 65535, so TEXT must not be longer.
  bytes += char(text.size() & 0xFF);
  bytes += char(text.size() >> 8);
  bytes += text;
  writeAll(path, bytes);
}
} // namespace

// Runs each damaged package through both the file check and the buffer check, which must refuse it
// for the same reason.
TEST(ZipSign, RefusalsNameThePackage)
{
  if (!*privKey())
    GTEST_SKIP() << "no test private key for the configured public key";
  struct Case
  {
    const char *what;
    const char *comment; // null: sign, then flip a byte of the body
    // Text after the package's name. "zipsign:" has nothing after its prefix, so it is too short;
    // "abc" is not a multiple of four characters, so it is no Base64; "AAAA" is valid Base64,
    // which leaves the wrong prefix as the reason.
    const char *expected;
  } cases[] = {
    {"plain zip", "", ": sign too short"},
    {"eight bytes", "zipsign:", ": sign too short"},
    {"bad base64", "zipsign:abc", ": invalid sign"},
    {"other form", "zipsigx:AAAA", ": unexpected sign form"},
    {"changed after signing", nullptr, ", OpenSSL error "},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // A new package for each case, so one case's damage doesn't reach the next.
    SignedZip z;
    if (c.comment)
      setComment(z.path, c.comment);
    else
    {
      ASSERT_GT(signZipFile(z.path.c_str(), privKey()), 0u);
      std::string bytes = testutil::readFile(z.path);
      // Byte 40 lies among the entries, since two local headers of 30 bytes each already reach
      // past it. The comment stays as signed, so its form passes and only the signature comparison
      // can fail.
      bytes[40] ^= 1;
      writeAll(z.path, bytes);
    }
    LogCapture log(true);
    EXPECT_FALSE(verifyZipFile(z.path.c_str()));
    EXPECT_TRUE(log.has("Couldn't verify " + z.path + c.expected))
      << (engine_test::g_lines.empty() ? "" : engine_test::g_lines.back());
    std::vector<uint8_t> bytes;
    std::string s = testutil::readFile(z.path);
    bytes.assign(s.begin(), s.end());
    EXPECT_FALSE(verifyZipBuffer(bytes));
    // A buffer has no path, so its messages say ".zip" where the file check names the file.
    EXPECT_TRUE(log.has(std::string("Couldn't verify .zip") + c.expected));
  }
}

TEST(ZipSign, SignedPackageMatchesAndResigningReplacesTheComment)
{
  if (!*privKey())
    GTEST_SKIP() << "no test private key for the configured public key";
  SignedZip z;
  setComment(z.path, "an old comment that is rather long, longer than the new one will be? no, shorter");
  LogCapture log(true);
  // 512-byte signature: 684 Base64 characters after "zipsign:".
  EXPECT_EQ(signZipFile(z.path.c_str(), privKey()), 692u);
  // Signing a signed package must give the same length again: the earlier signature is replaced,
  // not extended.
  EXPECT_EQ(signZipFile(z.path.c_str(), privKey()), 692u);
  EXPECT_TRUE(verifyZipFile(z.path.c_str()));
  EXPECT_TRUE(log.has(z.path + " sign match"));
  std::string s = testutil::readFile(z.path);
  EXPECT_EQ(s.substr(s.size() - 692, 8), "zipsign:");
  std::vector<uint8_t> bytes(s.begin(), s.end());
  EXPECT_TRUE(verifyZipBuffer(bytes));
  EXPECT_TRUE(log.has(".zip sign match"));

  // Bytes after the comment become comment text.
  writeAll(z.path, s + "x");
  // The comment is taken up to the end of the file, whatever the length field says. One more
  // character makes 685 after the prefix, not a multiple of four, so the refusal is about the form
  // and not an OpenSSL error.
  EXPECT_FALSE(verifyZipFile(z.path.c_str()));
  EXPECT_TRUE(log.has("Couldn't verify " + z.path + ": invalid sign"));
}

// A package whose end record holds the bytes of another one: once the comment is written after it,
// the check would take that inner one. The signer refuses rather than write a package that never passes.
TEST(ZipSign, AmbiguousEndRecordIsNotSigned)
{
  if (!*privKey())
    GTEST_SKIP() << "no test private key for the configured public key";
  SignedZip z;
  std::string s = testutil::readFile(z.path);
  size_t end = s.rfind(std::string("PK\5\6", 4));
  ASSERT_NE(end, std::string::npos);
  // With no comment the record is exactly 22 bytes, so the four bytes written at offset 11 stay
  // inside it. A record starting there would run to end + 33, past the end of the file, until a
  // comment gives it room.
  ASSERT_EQ(end + 22, s.size());                    // no comment yet
  s.replace(end + 11, 4, std::string("PK\5\6", 4)); // inside the record: disk numbers and counts
  writeAll(z.path, s);
  LogCapture log(true);
  EXPECT_EQ(signZipFile(z.path.c_str(), privKey()), 0u);
  EXPECT_TRUE(log.has("Couldn't sign " + z.path + ": its end record is ambiguous"));
  EXPECT_FALSE(verifyZipFile(z.path.c_str()));
}

// These refusals come before any signature is looked at, so the test needs no private key.
TEST(ZipSign, FileShapes)
{
  testutil::TempFolder dir("sk_zipsign");
  struct Case
  {
    const char *what;
    // The sizes sit at the limit: 22 bytes are too few, while the empty archive has 4 + 18 + 1 =
    // 23 and gets as far as the search for the end record.
    std::string bytes;
    const char *expected; // after the path
  } cases[] = {
    {"22 bytes", std::string(22, 'x'), "File %s size too small"},
    {"no end record", std::string(100, 'x'), ".zip file %s seems invalid"},
    // The first byte is never a candidate: an empty archive's record at byte 0 is not found.
    {"empty archive", std::string("PK\5\6", 4) + std::string(18, '\0') + "c", ".zip file %s seems invalid"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("f.zip", c.bytes);
    LogCapture log(true);
    EXPECT_FALSE(verifyZipFile(path.c_str()));
    std::string want = c.expected;
    want.replace(want.find("%s"), 2, path);
    EXPECT_TRUE(log.has(want));
  }
  LogCapture log(true);
  std::string missing = dir / "missing.zip";
  EXPECT_FALSE(verifyZipFile(missing.c_str()));
  EXPECT_TRUE(log.has("Couldn't open file " + missing + ", error 2"));
  // Drops the lines of the file checks, so the check for silence below sees the buffer call alone.
  engine_test::g_lines.clear();
  std::vector<uint8_t> tiny(22, 'x');
  EXPECT_FALSE(verifyZipBuffer(tiny));
  EXPECT_TRUE(engine_test::g_lines.empty()); // no message below 23 bytes
}

TEST(ZipSign, FindCommentPosition)
{
  // Record at byte 1: P = 21, the comment runs from byte 23 to the end.
  std::string b = "x" + std::string("PK\5\6", 4) + std::string(18, '\0') + "zipsign:AB";
  ZipCommentPos cp;
  ASSERT_TRUE(findZipCommentPos((const uint8_t *)b.data(), b.size(), 100, cp));
  // The position is that of the comment length field, 1 + 20 = 21, plus the base offset of 100
  // passed in.
  EXPECT_EQ(cp.pos, 121);
  // All ten characters are returned although the length field in the record is zero.
  EXPECT_EQ(std::string(cp.comment.begin(), cp.comment.end()), "zipsign:AB");
  LogCapture log(true);
  EXPECT_FALSE(findZipCommentPos((const uint8_t *)b.data(), 22, 0, cp));
  EXPECT_TRUE(engine_test::g_lines.empty());
}

// Valid text is not empty, has a multiple of four characters from the alphabet with + and /, and
// has = only as the last one or two. The cases with bytes above 127 are four bytes long, so the
// characters and not the length refuse them.
TEST(Base64, Validity)
{
  struct Case
  {
    const char *text;
    bool valid;
  } cases[] = {
    {"", false},
    {"abc", false},
    {"abcd", true},
    {"ab+/", true},
    {"abc=", true},
    {"ab==", true},
    {"a===", false},
    {"ab=c", false},
    {"a=bc", false},
    {"abcde", false},
    {"abcdefgh", true},
    {"ab==abcd", false},
    {"ab-d", false},
    {"ab_d", false},
    {"ab d", false},
    {"ab\xc3\xa9", false},
    {"abc\x80", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(base64IsValid(c.text, strlen(c.text)), c.valid) << c.text;
}

TEST(Base64, RoundTripAndSizes)
{
  struct Case
  {
    std::string bytes;
    const char *text;
  } cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    size_t n = strlen(c.text);
    // Every started group of three bytes takes four characters: the 4 bytes of "foob" make two
    // groups, so 8.
    EXPECT_EQ(base64EncodedSize(c.bytes.size()), n);
    char buf[32];
    EXPECT_EQ(base64Encode((const uint8_t *)c.bytes.data(), c.bytes.size(), buf, sizeof(buf)), n);
    EXPECT_EQ(std::string(buf, n), c.text);
    EXPECT_EQ(buf[n], 0);
    // Padding is subtracted: "Zg==" is one group of three bytes less two, so 1.
    EXPECT_EQ(base64DecodedSize(c.text, n), c.bytes.size());
    uint8_t out[32];
    EXPECT_EQ(base64Decode(c.text, n, out, sizeof(out)), c.bytes.size());
    // Compared by length, since the last case contains a zero byte.
    EXPECT_EQ(std::string((char *)out, c.bytes.size()), c.bytes);
  }
  char small[4];
  // Needs 8 characters and has room for 4: the result is 0, not a shortened text.
  EXPECT_EQ(base64Encode((const uint8_t *)"foob", 4, small, sizeof(small)), 0u);
  // Exactly the encoded size: no room for the terminating zero, still encoded.
  char exact[4] = {'?', '?', '?', '?'};
  EXPECT_EQ(base64Encode((const uint8_t *)"foo", 3, exact, sizeof(exact)), 4u);
  uint8_t two[2];
  // Three bytes don't fit into two, so 0 again. Decoding empty text also gives 0, so the result
  // alone doesn't tell failure from no data.
  EXPECT_EQ(base64Decode("Zm9v", 4, two, sizeof(two)), 0u);
}

namespace
{
// Gives the tool's exit code, or -1 when it didn't end by a normal exit. The shell splits ARGS at
// spaces, so paths in them must contain none.
int runTool(const std::string &args)
{
  std::string cmd = std::string(SK_BIN_DIR) + "/zipsign " + args + " >/dev/null 2>&1";
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
} // namespace

TEST(ZipSignTool, PackVerifyAndExitCodes)
{
  if (!*privKey())
    GTEST_SKIP() << "no test private key for the configured public key";
  testutil::TempFolder dir("sk_zipsign");
  dir.file("in/b.txt", "bee");
  dir.file("in/a/c.txt", "sea");
  std::string out = dir / "out.zip";
  std::string key = privKey();
  std::string bad = dir.file("bad.pem", "not a key\n");
  std::string pub = dir / "pub.pem";
  writeAll(pub, launcherPublicKeyPem());
  std::string other = dir.file("other.zip", "");
  ASSERT_TRUE(ziptest::writeZip(other, {{"x", "y"}}));
  // The order matters, as the cases share files: other.zip fails verification until the later sign
  // case succeeds, and out.zip must exist before it is verified. Status 1 is a failed operation, 2
  // a wrong command line.
  struct Case
  {
    std::string args;
    int status;
  } cases[] = {
    {"pack " + dir / "in" + " " + out + " " + key, 0},
    {"verify " + out, 0},
    {"verify " + out + " --pubkey " + pub, 0},
    {"verify " + out + " --pubkey " + bad, 1},
    {"sign " + other + " " + bad, 1},
    {"verify " + other, 1},
    {"sign " + other + " " + key, 0},
    {"verify " + other, 0},
    {"pack " + dir / "missing" + " " + out + " " + key, 1},
    {"", 2},
    {"frobnicate", 2},
    {"sign onlyone", 2},
    {"verify " + out + " --pubkey", 2},
    {"--bogus", 2},
    {"--help", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(runTool(c.args), c.status) << c.args;
  // Entries by relative path, sorted.
  std::string zip = testutil::readFile(out);
  // b.txt was created first, so creation order would not pass. The failed pack from the missing
  // folder came after the good one, so these names also show that it left out.zip's entries in
  // place.
  size_t a = zip.find("a/c.txt"), b = zip.find("b.txt");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
}
