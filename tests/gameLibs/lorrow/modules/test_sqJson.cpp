// JSON conversion: our writer's layout and the global VM's handle family.
#include "tests/gameLibs/lorrow/bindLorrow/globalVmTest.h"
#include "gameLibs/lorrow/modules/sqJson.h"
#include "gameLibs/lorrow/modules/sqJsonLorrow.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "tests/testUtil/deepNesting.h"

using namespace global_vm_test;

namespace
{
// A parse failure is reported but does not stop the caller, which goes on with whatever the value
// then holds.
Json::Value parsed(const char *text)
{
  Json::Value v;
  std::string err;
  EXPECT_TRUE(json_parse_text(text, strlen(text), v, err)) << text << ": " << err;
  return v;
}

TEST(JsonWriter, RealsAsTheClassicWriterDoes)
{
  // In plain notation one zero stays behind the last digit that counts: 0.5 gives "0.50" and -2.25
  // gives "-2.250", while 1.0 has only the zero after the point. Exponent forms keep all their
  // zeros. 0.1f widened to double uses up its 16 digits, so no zero follows.
  struct Case
  {
    double value;
    const char *text;
  } cases[] = {{1.0, "1.0"}, {0.5, "0.50"}, {double(0.1f), "0.1000000014901161"}, {0.1, "0.10"}, {-2.25, "-2.250"},
    {100.0, "100.0"}, {1e20, "1.000000000000000e+20"}, {1e-7, "1.000000000000000e-07"}, {0.0, "0.0"}};
  for (const Case &c : cases)
    EXPECT_EQ(json_real_text(c.value), c.text) << c.value;
}

TEST(JsonWriter, CompactAndIndentedLayouts)
{
  Json::Value v = parsed("{\"b\": [1, 2], \"a\": {\"z\": null, \"\\u00e9\": \"\\ud83d\\ude00\\t\"}, \"e\": [], \"o\": {}}");
  EXPECT_EQ(json_write_text(v, false), "{\"a\":{\"z\":null,\"\\u00e9\":\"\\ud83d\\ude00\\t\"},\"b\":[1,2],\"e\":[],\"o\":{}}");
  EXPECT_EQ(json_write_text(v, true), "{\n"
                                      "   \"a\" : {\n"
                                      "      \"z\" : null,\n"
                                      "      \"\\u00e9\" : \"\\ud83d\\ude00\\t\"\n"
                                      "   },\n"
                                      "   \"b\" : [ 1, 2 ],\n"
                                      "   \"e\" : [],\n"
                                      "   \"o\" : {}\n"
                                      "}\n");
  // an array of scalars goes on several lines once its one line would reach the margin
  Json::Value longArray(Json::arrayValue);
  // Twenty numbers of four digits with ", " between them need 20 * 4 + 19 * 2 = 118 characters,
  // too many for one line.
  for (int i = 0; i < 20; i++)
    longArray.append(1000 + i);
  std::string text = json_write_text(longArray, true);
  EXPECT_EQ(text.rfind("[\n   1000,\n   1001,\n", 0), 0u) << text;
  // An array that holds containers is spread over lines even when short, while the inner array of
  // scalars keeps its single line.
  Json::Value shortArray = parsed("[[1, 2], {\"k\": 1}]");
  EXPECT_EQ(json_write_text(shortArray, true), "[\n   [ 1, 2 ],\n   {\n      \"k\" : 1\n   }\n]\n");
  EXPECT_EQ(json_write_text(Json::Value(5), true), "5\n");
}

TEST(JsonWriter, BrokenUtf8AndControlBytes)
{
  // 0xff never occurs in UTF-8 and 0xc3 lacks its second byte; each becomes one replacement
  // character. The control byte is escaped instead.
  Json::Value v(std::string("a\x01\xff\xc3", 4));
  EXPECT_EQ(json_write_text(v, false), "\"a\\u0001\\ufffd\\ufffd\"");
  // The explicit length keeps the zero byte in the string, and the writer must not stop at it.
  Json::Value z(std::string("x\0y", 3));
  EXPECT_EQ(json_write_text(z, false), "\"x\\u0000y\"");
}

TEST(JsonReader, NestingPastTheStackLimitIsAParseError)
{
  // the reader throws past its depth limit; outside text must never end the process
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  Json::Value v;
  std::string err;
  EXPECT_FALSE(json_parse_text(deep.data(), deep.size(), v, err));
  EXPECT_NE(err.find("stackLimit"), std::string::npos) << err;
  // No partly read value may be left behind after an error.
  EXPECT_TRUE(v.isNull());
}

// The "json" module of a VM of its own.
struct JsonModule
{
  // Declared before mgr because members are initialised in this order and the manager needs the
  // open VM.
  SQVM *vm = sq_open(1024);
  SqModules *mgr = new SqModules(vm, false);
  JsonModule() { bindlorrow::bind_json(mgr); }
  ~JsonModule()
  {
    // The manager goes first, since it was built on the VM that is closed next.
    delete mgr;
    sq_close(vm);
  }
  // json.parse(TEXT): the type of the value and the depth of its first items, or "error: " and the text.
  std::string parse(const std::string &text)
  {
    SQInteger top = sq_gettop(vm);
    // The calling order of the VM: the module table to look the function up in, the function, then
    // the root table as "this" and the text. The 2 in sq_call counts those last two.
    sq_pushobject(vm, mgr->findNativeModule("json")->GetHandle());
    sq_pushstring(vm, "parse", -1);
    EXPECT_TRUE(SQ_SUCCEEDED(sq_get(vm, -2)));
    sq_pushroottable(vm);
    sq_pushstring(vm, text.data(), SQInteger(text.size()));
    std::string out;
    // The last argument keeps the VM from calling its error handler, because failures are expected
    // here and are read through sq_getlasterror.
    if (SQ_SUCCEEDED(sq_call(vm, 2, SQTrue, SQFalse)))
    {
      tagSQObject o;
      sq_getstackobj(vm, -1, &o);
      out = describe(Lorbind::Object(o, vm));
    }
    else
    {
      sq_getlasterror(vm);
      // Stays empty if the error is no string, so the result is then just "error: ".
      const SQChar *e = "";
      sq_getstring(vm, -1, &e);
      out = std::string("error: ") + e;
    }
    sq_settop(vm, top);
    return out;
  }
  // TEXT as json.to_string writes it after json.parse.
  static std::string describe(const Lorbind::Object &v)
  {
    // Only 12 characters of the JSON are kept, enough to recognise the shape: a deep array reads
    // "array " and twelve brackets.
    return std::string(v.GetType() == OT_ARRAY   ? "array"
                       : v.GetType() == OT_TABLE ? "table"
                                                 : "other") +
           " " + json_write_text(script_value_to_json(v), false).substr(0, 12);
  }
};

TEST(JsonModule, DeepNestingIsAScriptErrorOrAValue)
{
  JsonModule m;
  // Arrays and tables are both nested, so that the bound is shown to hold for either kind.
  for (const testutil::DeepCase &c : testutil::DEEP_CASES)
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}})
    {
      std::string text = testutil::nestedText(open, "1", close, c);
      std::string r = m.parse(text);
      // 600 levels pass the reader and stop at our bound; deeper ones stop in the reader
      const char *expect = c.levels == 600 && c.closed ? "error: Failed to parse json: * Nesting deeper than 256 levels\n"
                                                       : "error: Failed to parse json: * Exceeded stackLimit in readValue().\n";
      EXPECT_EQ(r, expect) << c.name << " " << open;
      // The native entry point must refuse the same texts and leave the value null.
      Json::Value v;
      std::string err;
      EXPECT_FALSE(json_parse_text(text.data(), text.size(), v, err)) << c.name;
      EXPECT_TRUE(v.isNull()) << c.name;
    }
  // at the bound: a value, written back whole
  std::string deepest = testutil::nestedText("{\"a\":", "1", "}", {"", JSON_MAX_DEPTH, true});
  EXPECT_EQ(m.parse(deepest), "table {\"a\":{\"a\":{\"");
  EXPECT_EQ(m.parse(testutil::nestedText("[", "1", "]", {"", JSON_MAX_DEPTH, true})), "array [[[[[[[[[[[[");
  // One array around a value already at the bound makes JSON_MAX_DEPTH + 1 levels, so arrays and
  // tables count together.
  EXPECT_EQ(m.parse("[" + deepest + "]"), "error: Failed to parse json: * Nesting deeper than 256 levels\n");
}

TEST_F(GlobalVm, ClassicFamilyRoundTrip)
{
  LorrowObject t = parse_json_to_script_object(
    "{\"i\": 7, \"f\": 0.1, \"s\": \"txt\", \"b\": true, \"n\": null, \"a\": [1, [2], {\"x\": 3}]}");
  ASSERT_EQ(t.GetType(), OT_TABLE);
  EXPECT_EQ(t.GetInt("i", 0), 7);
  EXPECT_FLOAT_EQ(t.GetFloat("f", 0), 0.1f);
  EXPECT_STREQ(t.GetString("s", ""), "txt");
  EXPECT_TRUE(t.GetBool("b", false));
  // A JSON null keeps its key in the table instead of dropping it.
  EXPECT_TRUE(t.Exists("n"));
  LorrowObject text = script_object_to_json_string(t, false);
  // The text shows the script's float precision: 0.1 was stored as a float and comes back as
  // 0.1000000014901161, not as "0.10". Keys are sorted again.
  EXPECT_STREQ(text.ToString(), "{\"a\":[1,[2],{\"x\":3}],\"b\":true,\"f\":0.1000000014901161,\"i\":7,\"n\":null,\"s\":\"txt\"}");
}

TEST_F(GlobalVm, ClassicFamilyEdges)
{
  // bad text: an empty table, never an exception
  LorrowObject bad = parse_json_to_script_object("{\"a\": ");
  for (const testutil::DeepCase &c : testutil::DEEP_CASES)
  {
    // Text nested too deeply ends like any other bad text, in an empty table.
    LorrowObject deep = parse_json_to_script_object(testutil::nestedText("[", "1", "]", c).c_str());
    EXPECT_EQ(deep.GetType(), OT_TABLE) << c.name;
    EXPECT_EQ(deep.Len(), 0) << c.name;
  }
  EXPECT_EQ(bad.GetType(), OT_TABLE);
  EXPECT_EQ(bad.Len(), 0);
  // A bare number is valid JSON but no container, and also gives an object of length 0.
  EXPECT_EQ(parse_json_to_script_object("5").Len(), 0);
  // null is the exception: it gives a null object, not an empty table.
  EXPECT_TRUE(parse_json_to_script_object("null").IsNull());
  EXPECT_EQ(parse_json_to_script_object("[1, 2]").GetType(), OT_ARRAY);
  // The table contains itself. Writing it must end, and the inner reference comes out as null.
  EXPECT_EQ(eval("local t = {}; t.me <- t; ::cyc <- t; return 0"), "0");
  LorrowObject cyc = LorrowVM::GetRootTable().GetValue("cyc");
  EXPECT_STREQ(script_object_to_json_string(cyc, false).ToString(), "{\"me\":null}");
  // JSON keys must be strings, so the integer, float and boolean keys are turned into text. The
  // float follows the number layout, 0.5 becoming "0.50", and the result is sorted as text.
  EXPECT_EQ(eval("::keys <- {[2] = 1, [0.5] = 2, [false] = 3}; ::fn <- {f = @() 1}; return 0"), "0");
  EXPECT_STREQ(script_object_to_json_string(LorrowVM::GetRootTable().GetValue("keys"), false).ToString(),
    "{\"0.50\":2,\"2\":1,\"false\":3}");
  // A function has no JSON form and is written as a placeholder string.
  EXPECT_STREQ(script_object_to_json_string(LorrowVM::GetRootTable().GetValue("fn"), false).ToString(), "{\"f\":\"<closure>\"}");
}
} // namespace
