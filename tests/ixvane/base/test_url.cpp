/*
 * Pins down how the URL helpers cut and rewrite plain strings. They look for separators and do not
 * validate, so text without a scheme and empty text are accepted as well. The getters return a
 * part; the rewriting helpers change the string in place and return a reference to it, which lets
 * one table drive them all.
 */
#include <functional>
#include "ixvane/base/ixUrl.h"
#include <gtest/gtest.h>

TEST(IxUrl, Parts)
{
  EXPECT_EQ(IxUrl::host("S://H/a/b"), "H");
  EXPECT_EQ(IxUrl::host("S://H:8443/a"), "H");
  // The second argument is the fallback for a missing or unreadable port, as with the 7 below,
  // where "x" is no number.
  EXPECT_EQ(IxUrl::port("S://H:8443/a", 1), 8443u);
  EXPECT_EQ(IxUrl::host("H/a"), "H");
  // With no port after the host, the colon inside the query is taken for the port's: the host runs
  // up to it, and the port is the 2 behind it.
  EXPECT_EQ(IxUrl::host("S://H/p?t=1:2"), "H/p?t=1");
  EXPECT_EQ(IxUrl::port("S://H/p?t=1:2", 0), 2u);
  EXPECT_EQ(IxUrl::port("S://H:x/", 7), 7u);
  EXPECT_EQ(IxUrl::origin("S://H:8443/a"), "S://H");
  EXPECT_EQ(IxUrl::afterHost("S://H:8443/a"), ":8443/a");
  EXPECT_EQ(IxUrl::withoutScheme("S://H:8443/a"), "H:8443/a");
  // The text before the first colon counts as the scheme, even without the slashes after it.
  EXPECT_EQ(IxUrl::scheme("H:8080/x"), "H");
  EXPECT_EQ(IxUrl::scheme("nocolon"), "");
  EXPECT_EQ(IxUrl::host(""), "");
  EXPECT_EQ(IxUrl::origin(""), "");
}

TEST(IxUrl, Rewrites)
{
  // The cases come in contrasting pairs. A new host without a port keeps the old port, while
  // "G:9000" replaces it. appendPath adds a slash only if the text is not empty and does not end
  // in one, and leaves a leading slash of the addition alone, hence "a//b". appendQuery puts "?"
  // first, "&" after an existing parameter, and nothing after a bare "?".
  struct Case
  {
    std::string url;
    // The lambdas must spell out the reference as their return type: a deduced one would be a
    // copy, and the reference handed on would dangle.
    std::function<std::string &(std::string &)> op;
    std::string expect;
  } cases[] = {
    {"S://H/x", [](std::string &u) -> std::string & { return IxUrl::setHost(u, "G"); }, "S://G/x"},
    {"S://H:8443/x", [](std::string &u) -> std::string & { return IxUrl::setHost(u, "G"); }, "S://G:8443/x"},
    {"", [](std::string &u) -> std::string & { return IxUrl::setHost(u, "G"); }, ""},
    {"S://H:8443/x", [](std::string &u) -> std::string & { return IxUrl::setHost(u, "G:9000"); }, "S://G:9000/x"},
    {"S://H/x", [](std::string &u) -> std::string & { return IxUrl::setHost(u, "G:9000"); }, "S://G:9000/x"},
    {"T://H/x", [](std::string &u) -> std::string & { return IxUrl::setScheme(u, "S"); }, "S://H/x"},
    {"H/x", [](std::string &u) -> std::string & { return IxUrl::setScheme(u, "S"); }, "S://H/x"},
    {"T://H/x", [](std::string &u) -> std::string & { return IxUrl::setScheme(u, "S://"); }, "S://H/x"},
    {"a/", [](std::string &u) -> std::string & { return IxUrl::appendPath(u, "b"); }, "a/b"},
    {"a", [](std::string &u) -> std::string & { return IxUrl::appendPath(u, "b"); }, "a/b"},
    {"a/", [](std::string &u) -> std::string & { return IxUrl::appendPath(u, "/b"); }, "a//b"},
    {"", [](std::string &u) -> std::string & { return IxUrl::appendPath(u, "b"); }, "b"},
    {"u", [](std::string &u) -> std::string & { return IxUrl::appendQuery(u, "k=v"); }, "u?k=v"},
    {"u?a=1", [](std::string &u) -> std::string & { return IxUrl::appendQuery(u, "k=v"); }, "u?a=1&k=v"},
    {"u?", [](std::string &u) -> std::string & { return IxUrl::appendQuery(u, "k=v"); }, "u?k=v"},
    {"S://H/x", [](std::string &u) -> std::string & { return IxUrl::setPort(u, 81); }, "S://H:81/x"},
    {"S://H:8443/x", [](std::string &u) -> std::string & { return IxUrl::setPort(u, 81); }, "S://H:81/x"},
    {"S://H:1/x", [](std::string &u) -> std::string & { return IxUrl::setOrigin(u, "T://G"); }, "T://G:1/x"},
    {"S://H:1/x", [](std::string &u) -> std::string & { return IxUrl::setAfterHost(u, "/y"); }, "S://H/y"},
  };
  for (auto &c : cases)
  {
    // The operation changes its argument, so it works on a copy and the failure message can still
    // show the original.
    std::string u = c.url;
    EXPECT_EQ(c.op(u), c.expect) << c.url;
  }
  EXPECT_EQ(IxUrl::withPath("a", "b"), "a/b");
}

TEST(IxUrl, Encode)
{
  // A space becomes "+" and the dot stays, while the slash, the hyphen and the tilde are escaped,
  // with lower-case hex digits.
  EXPECT_EQ(IxUrl::encode("a b.c/d-~"), "a+b.c%2fd%2d%7e");
  EXPECT_EQ(IxUrl::encode("\xC3\xA9"), "%c3%a9");
}
