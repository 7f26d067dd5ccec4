// The one UTF-16 / UTF-8 rule of the page engine's texts: pairs join, lone surrogates and broken UTF-8
// sequences read as U+FFFD, whole characters of every length go both ways unchanged.
#include "platform/sciter/sciterText.h"

#include <gtest/gtest.h>

TEST(SciterText, Utf16ToUtf8)
{
  struct Case
  {
    std::u16string in;
    std::string out;
  } cases[] = {
    {u"plain", "plain"},
    {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
    {std::u16string{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"}, // a pair
    {std::u16string{u'a', 0xD83D, u'b'}, "a\xef\xbf\xbd"
                                         "b"},                    // lone high surrogate
    {std::u16string{u'a', 0xDE00}, "a\xef\xbf\xbd"},              // lone low surrogate
    {std::u16string{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"}, // reversed pair
    {std::u16string{0xD83D}, "\xef\xbf\xbd"},                     // high surrogate at the end
    {u"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(utf16ToUtf8(c.in), c.out) << c.out;
}

TEST(SciterText, Utf8ToUtf16)
{
  struct Case
  {
    std::string in;
    std::u16string out;
  } cases[] = {
    {"plain", u"plain"},
    {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
    {"\xf0\x9f\x98\x80", std::u16string{0xD83D, 0xDE00}},
    {"a\xff"
     "b",
      u"a\ufffd"
      "b"},                        // no sequence starts with 0xFF
    {"\xe2\x82", u"\ufffd\ufffd"}, // cut short: each byte on its own
    {"\xc3"
     "a",
      u"\ufffda"}, // a continuation missing
    {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
  // whole characters go there and back unchanged
  std::string all = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(all)), all);
}
