#include <gtest/gtest.h>

#include "gameLibs/lorrow/modules/base64.h"

#include <string>

namespace
{
std::string enc(const std::string &s)
{
  Base64 b;
  b.encode(s.data(), uint32_t(s.size()));
  return std::string(b.text(), b.length());
}

std::string dec(const char *text)
{
  Base64 b;
  b.setText(text);
  std::string out;
  b.decode(out);
  return out;
}
} // namespace

TEST(Base64, EncodesGroupsAndPadding)
{
  const std::pair<std::string, const char *> cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(enc(c.first), c.second) << c.second;
}

TEST(Base64, DecodesByTheCodecRules)
{
  const std::pair<const char *, const char *> cases[] = {
    {"Zm9vYmFy", "foobar"},
    {"Zm9vYg==", "foob"},
    {"Zm9vYg", "foob"},       // group ended by the end of the text
    {"Zm9vY", "foo"},         // a final group of one character yields nothing
    {"Zm9v\nYmFy", "foobar"}, // line feeds and spaces between groups are skipped
    {"Zm 9v", "foo"},
    {"Zm9vYg\n", "foo"}, // the group is unfinished when the end follows skipped bytes
    {"Zm9vYg \n", "foo"},
    {"Zm9v=YmFy", "foo"}, // '=' ends the decoding anywhere
    {"====", ""},
    {"", ""},
    {"\t\t\t\t", ""},   // bytes outside the alphabet count as zero bits
    {"YQ\rA", "a"},     // ... so the zero byte they make cuts the text
    {"Zm8AYmFy", "fo"}, // a decoded zero byte ends the result
    {"AAAA", ""},
    {"!!!!Zm9v", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dec(c.first), c.second) << c.first;
}

TEST(Base64, DecodedSizeCountsTheWholeText)
{
  Base64 b;
  const std::pair<const char *, uint32_t> cases[] = {{"", 0}, {"====", 0}, {"YQ==", 1}, {"YWJj", 3}, {"YWJj\nZGVm", 6},
    {"YQ", 1}};
  for (const auto &c : cases)
  {
    b.setText(c.first);
    EXPECT_EQ(b.decodedSize(), c.second) << c.first;
  }
}

TEST(Base64, RoundTripsEveryByteValue)
{
  std::string all;
  for (int i = 1; i < 256; i++)
    all += char(i);
  for (size_t n = 0; n <= all.size(); n += 17)
    EXPECT_EQ(dec(enc(all.substr(0, n)).c_str()), all.substr(0, n)) << n;
}
