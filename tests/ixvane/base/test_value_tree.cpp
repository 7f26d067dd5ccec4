/*
 * Checks a value type whose handles share their payload when copied. Reading a value as another
 * type gives a converted value or a fallback such as 0 or an empty string, never an error. A
 * change made in place through one handle is visible through its copies, while setDict() moves its
 * handle to a payload of its own. Indexing creates what it does not find, whereas get() and
 * hasKey() leave the value as it is.
 */
#include <thread>
#include "ixvane/base/ixParserVal.h"
#include <gtest/gtest.h>

TEST(IxParserVal, EmptyHandleReadsAsNull)
{
  IxParserVal v;
  EXPECT_TRUE(v.isNull());
  EXPECT_FALSE(v.isInt());
  EXPECT_EQ(v.asInt(), 0);
  EXPECT_EQ(v.asFloat(), 0.f);
  EXPECT_FALSE(v.asBool());
  EXPECT_EQ(v.asString(), "");
  EXPECT_FALSE(v.hasKey("a"));
  EXPECT_TRUE(v.get("a").isNull());
  // On an empty handle item() creates nothing, as the empty dict() below shows; on a dictionary it
  // inserts the key.
  EXPECT_TRUE(v.item("a").isNull());
  EXPECT_TRUE(v.dict().empty());
  EXPECT_TRUE(v.arrayItems().empty());
}

TEST(IxParserVal, ScalarReads)
{
  IxParserVal t, f, fl, nfl, i5, i0, s12, sAbc, sEmpty;
  t.setBool(true);
  f.setBool(false);
  fl.setFloat(2.7f);
  nfl.setFloat(-2.7f);
  i5.setInt(5);
  i0.setInt(0);
  s12.setString("12ab");
  sAbc.setString("abc");
  sEmpty.setString("");
  // A bool also passes isInt() and reads as 1 or 0, yet as a float it gives 0 and as a string
  // nothing.
  EXPECT_TRUE(t.isBool() && t.isInt());
  EXPECT_EQ(t.asInt(), 1);
  EXPECT_TRUE(t.asBool());
  EXPECT_EQ(t.asFloat(), 0.f);
  EXPECT_EQ(t.asString(), "");
  EXPECT_EQ(f.asInt(), 0);
  EXPECT_EQ(fl.asInt(), 2);
  // Conversion cuts towards zero; rounding down would give -3.
  EXPECT_EQ(nfl.asInt(), -2);
  // Floats read as false even when they are not zero, unlike the integer 5 below.
  EXPECT_FALSE(fl.asBool());
  EXPECT_FALSE(nfl.asBool());
  EXPECT_EQ(fl.asString(), "2.7");
  EXPECT_EQ(i5.asFloat(), 5.f);
  EXPECT_TRUE(i5.asBool());
  EXPECT_EQ(i5.asString(), "5");
  EXPECT_FALSE(i0.asBool());
  // The leading digits are read and the rest is ignored; a string that starts with no number gives
  // 0.
  EXPECT_EQ(s12.asInt(), 12);
  EXPECT_EQ(s12.asFloat(), 12.f);
  EXPECT_EQ(sAbc.asInt(), 0);
  EXPECT_EQ(sEmpty.asInt(), 0);
  EXPECT_FALSE(s12.asBool());
}

TEST(IxParserVal, SetIntReplacesBool)
{
  IxParserVal v;
  v.setBool(true);
  v.setInt(7);
  // isInt() could not show this, since it holds for a bool too.
  EXPECT_FALSE(v.isBool());
  EXPECT_EQ(v.asInt(), 7);
}

TEST(IxParserVal, CopiesShareStringsButSetDictDetaches)
{
  IxParserVal a, b;
  a.setString("one");
  b = a;
  a.setString("two");
  // setString() wrote into the payload both handles share, so b sees the new text.
  EXPECT_EQ(b.asString(), "two");

  IxParserVal d, e;
  d["k"].setInt(1);
  e = d;
  d["x"].setInt(2); // shared payload: visible through the copy
  EXPECT_TRUE(e.hasKey("x"));
  IxParserVal::Dict fresh;
  fresh["z"].setInt(3);
  d.setDict(fresh);
  // e keeps the old payload with "k" and "x"; only d moved to the new dictionary.
  EXPECT_TRUE(e.hasKey("k"));
  EXPECT_FALSE(e.hasKey("z"));
  EXPECT_TRUE(d.hasKey("z"));
}

TEST(IxParserVal, IndexTurnsIntIntoDict)
{
  IxParserVal v;
  v.setInt(3);
  // The bare index is enough: the 3 is dropped, the value becomes a dictionary, and "a" is entered
  // with a null value.
  v["a"];
  EXPECT_TRUE(v.isDict());
  EXPECT_EQ(v.dict().size(), 1u);
  EXPECT_TRUE(v.get("a").isNull());
}

TEST(IxParserVal, ItemInsertsGetDoesNot)
{
  IxParserVal v;
  v["x"].setInt(1);
  EXPECT_TRUE(v.get("missing").isNull());
  EXPECT_FALSE(v.hasKey("missing"));
  // The result is not used; the call is made for its side effect of inserting the key.
  v.item("missing");
  EXPECT_TRUE(v.hasKey("missing"));
  v.remove("missing");
  EXPECT_FALSE(v.hasKey("missing"));
}

TEST(IxParserVal, KeysOrderBytewisePrefixFirst)
{
  IxParserVal v;
  v["a"].setInt(1);
  v["B"].setInt(2);
  v["ab"].setInt(3);
  std::vector<std::string> keys;
  for (auto &kv : v.dict())
    keys.push_back(kv.first);
  // "B" is 0x42 and "a" is 0x61, so upper case sorts first, and "a" comes before the longer "ab".
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab"}));
}

TEST(IxParserVal, NulBytesSurviveCopies)
{
  // There is no terminator to rely on, so the length 4 is passed along; reading up to a zero byte
  // would keep only the "a".
  const char raw[] = {'a', 0, 'b', 0};
  IxParserVal v, c;
  v.setString(raw, 4);
  c = v;
  IxParserVal d(c);
  EXPECT_EQ(d.bytes().size(), 4u);
  EXPECT_EQ(d.asString(), std::string(raw, 4));
}

TEST(IxParserVal, SelfAssignAndSharedAssignKeepValue)
{
  IxParserVal a;
  a["k"].setString("v");
  // a is the only handle to its payload here, so an assignment that let go of the old payload
  // before taking the new one would lose the value.
  a = a;
  IxParserVal b = a;
  a = b; // same payload: nothing changes
  EXPECT_EQ(a.get("k").asString(), "v");
  IxParserVal n;
  a = n;
  EXPECT_TRUE(a.isNull());
}

TEST(IxParserVal, ReleaseOnOtherThreads)
{
  IxParserVal root;
  for (int i = 0; i < 100; i++)
    root[std::to_string(i)].setString("x");
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
  {
    // The copy is made on this thread and then moved into the lambda, so each thread drops a
    // handle of its own while all of them share one payload.
    IxParserVal copy = root;
    ts.emplace_back([c = std::move(copy)]() mutable { c.reset(); });
  }
  for (auto &t : ts)
    t.join();
  // root still holds its handle, so the four releases must not have freed or emptied the payload.
  EXPECT_EQ(root.dict().size(), 100u);
}
