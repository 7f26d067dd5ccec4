/*
 * Checks the IxHttp helpers that encode request bodies, edit header maps and write bodies to the
 * log, without any transfer. Each test passes fixed input straight to a helper and compares the
 * result with the exact text expected. The logging tests read the lines back through LogLines,
 * which must exist before the call and be cleared between calls, because the lines are checked by
 * index.
 */
#include "tests/ixvane/http/httpTestUtil.h"
#include "ixvane/base/ixFs.h"
#include <gtest/gtest.h>

static std::string S(const IxBytes &b) { return std::string(b.begin(), b.end()); }

// Besides reserved characters, the marks ~ - . _ are escaped too, in lowercase hex, and a space
// becomes a plus. The two UTF-8 bytes of one accented letter are escaped one by one. Form fields
// come out in key order, so "a" precedes "b".
TEST(IxHttpBodies, UrlAndFormEncoding)
{
  EXPECT_EQ(S(IxHttp::urlEncode("a~b c-d")), "a%7eb+c%2dd");
  EXPECT_EQ(S(IxHttp::urlEncode("\xC3\xA9._")), "%c3%a9%2e%5f");
  EXPECT_EQ(S(IxHttp::formBody({{"b", "2"}, {"a", "x&y"}})), "a=x%26y&b=2");
  EXPECT_EQ(S(IxHttp::formBody({})), "");
}

TEST(IxHttpBodies, Multipart)
{
  IxFormParts parts;
  parts["a"].content = {'1'};
  parts["b"].fileName = "f.bin";
  // The zero byte shows that content is handled by length; the expected text below needs an
  // explicit length of 2 for the same reason.
  parts["b"].content = {0, 'z'};
  IxBytes body;
  std::string boundary;
  IxHttp::multipartBody(parts, body, boundary);
  ASSERT_EQ(boundary.size(), 24u);
  for (char c : boundary)
    EXPECT_TRUE(isdigit((unsigned char)c) || (c >= 'A' && c <= 'F'));
  // Built from the returned boundary, whose value the test cannot know beforehand. A part without
  // a file name gets neither a content type nor a transfer encoding line.
  std::string expect =
    "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + "--" + boundary +
    "\r\nContent-Disposition: form-data; name=\"b\"; filename=\"f.bin\"\r\nContent-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: binary\r\n\r\n" +
    std::string("\0z", 2) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(S(body), expect);
  // With no parts, both outputs must keep what the caller had in them.
  IxBytes untouched{'x'};
  std::string b2 = "keep";
  IxHttp::multipartBody({}, untouched, b2);
  EXPECT_EQ(b2, "keep");
  EXPECT_EQ(untouched, IxBytes{'x'});
}

TEST(IxHttpBodies, HeadersAndArrayFields)
{
  // The map itself keeps keys that differ in case apart, so removing one name has to take out both
  // spellings.
  IxStringMap h{{"content-type", "x"}, {"CONTENT-TYPE", "y"}, {"Other", "z"}};
  EXPECT_TRUE(IxHttp::hasHeader(h, "Content-Type"));
  IxHttp::removeHeader(h, "Content-Type");
  EXPECT_EQ(h, (IxStringMap{{"Other", "z"}}));
  // An entry already stored under the same index is overwritten, while an empty list adds nothing.
  IxStringMap f{{"guids[0]", "old"}};
  IxHttp::addArrayField(f, "guids", {"g1", "g2"});
  EXPECT_EQ(f, (IxStringMap{{"guids[0]", "g1"}, {"guids[1]", "g2"}}));
  IxHttp::addArrayField(f, "none", {});
  EXPECT_EQ(f.size(), 2u);
}

// A masked value is replaced by its length, so the 7 characters of "abcdefg" appear as [7 bytes].
// The spaces around the colon after "token" vanish as well, and the unlisted key "x" keeps its
// value.
TEST(IxHttpBodies, LogBodyMasksJsonCredentials)
{
  LogLines log;
  std::string json =
    "{\"jwt\":\"abcd\",\"token\" : \"abcdefg\",\"stoken\":\"s1\",\"short_token\":\"st\",\"gsid\":\"g\",\"login\":\"me\",\"x\":\"y\"}";
  IxHttp::logBody(json.data(), int32_t(json.size()), "Application/JSON; charset=utf-8");
  auto l = log.lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "=======");
  EXPECT_EQ(l[1], "{\"jwt\":[4 bytes],\"token\":[7 bytes],\"stoken\":[2 bytes],\"short_token\":[2 bytes],\"gsid\":[1 bytes],"
                  "\"login\":[2 bytes],\"x\":\"y\"}");
  EXPECT_EQ(l[2], "=======");
  log.clear();
  // A JSON object or array is masked whatever its media type says.
  IxHttp::logBody(json.data(), int32_t(json.size()), "text/html");
  EXPECT_EQ(log.lines()[1].find("abcdefg"), std::string::npos);
  log.clear();
  IxHttp::logBody(json.data(), int32_t(json.size()), nullptr);
  EXPECT_EQ(log.lines()[1].find("abcd"), std::string::npos);
  log.clear();
  // The blank and line end in front must be skipped before the bracket can mark this as JSON.
  std::string array = " \n[{\"token\":\"abcdefg\"}]";
  IxHttp::logBody(array.data(), int32_t(array.size()), "text/plain");
  EXPECT_EQ(log.lines()[1].find("abcdefg"), std::string::npos);
  log.clear();
  // Neither an object nor an array, so the text appears in the log unchanged.
  std::string text = "token=abcdefg";
  IxHttp::logBody(text.data(), int32_t(text.size()), "text/plain");
  EXPECT_NE(log.lines()[1].find("abcdefg"), std::string::npos);
}

TEST(IxHttpBodies, LogBodyOfAFileGivesItsSizeAndMd5)
{
  LogLines log;
  // a package file: bencode with raw hash bytes
  std::string file = std::string("d4:infod6:pieces20:") + std::string("\x01\x00\xff\x7f", 4) + std::string(16, 'a') + "ee";
  IxHttp::logBody(file.data(), int32_t(file.size()), "application/octet-stream");
  auto l = log.lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "Binary body of " + std::to_string(file.size()) + " bytes, MD5 " + IxHttp::md5Hex(file.data(), file.size()));
  // The line check above uses md5Hex on both sides, so this known digest of "abc" is what tests
  // the function itself.
  EXPECT_EQ(IxHttp::md5Hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  log.clear();
  // text with tabs and line ends is still shown
  std::string text = "1.0.1\r\n\tok\n";
  IxHttp::logBody(text.data(), int32_t(text.size()), "text/plain");
  ASSERT_GE(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0], "=======");
}

TEST(IxHttpBodies, FormPartLoadFile)
{
  IxPath p = IxFs::newTempPath();
  IxFs::saveTextFile(p, "content");
  IxFormPart part;
  part.fileName = "unchanged";
  // A file that cannot be read leaves the name as it was. A successful load replaces it with the
  // last component of the path.
  part.loadFile("/nonexistent/file");
  EXPECT_EQ(part.fileName, "unchanged");
  part.loadFile(p.str());
  EXPECT_EQ(part.fileName, IxPath::fileName(p.str()).str());
  EXPECT_EQ(S(part.content), "content");
  IxFs::deleteFile(p);
}
