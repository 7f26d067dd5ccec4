// Copies of values and calls between two VMs.
#include "gameLibs/lorrow/bindLorrowEx/crossVm.h"
#include "tests/gameLibs/lorrow/bindLorrowEx/lorbindTestVm.h"
#include "engine2/coreUtil/dynString.h"

using namespace lorbind_test;

namespace
{
// Copies script values from one VM to another and calls functions of another VM, checking results,
// error text and stack heights. The fixture owns two VMs: copy() evaluates a snippet on src, sends
// the result over with cross_push_value, stores it as ::copied in the root table of dst and
// describes it there. Later dst.eval calls can look deeper into ::copied until the next copy()
// replaces it. Calls between VMs go through the native function remote, which takes its target
// from globals that must be set before a script uses it.
struct CrossVm : ::testing::Test
{
  ScriptVm src, dst;
  DynString err;

  std::string src_order(const std::string &snippet) { return src.eval(snippet.c_str()); }

  // Pushes the result of SNIPPET on SRC, copies it to DST and answers the copy as text.
  std::string copy(const char *snippet, bool *ok)
  {
    std::string s = std::string("return ") + snippet;
    EXPECT_TRUE(SQ_SUCCEEDED(sq_compilebuffer(src.v, s.c_str(), SQInteger(s.size()), "src", SQTrue)));
    sq_pushroottable(src.v);
    EXPECT_TRUE(SQ_SUCCEEDED(sq_call(src.v, 1, SQTrue, SQFalse)));
    SQInteger srcTop = sq_gettop(src.v), dstTop = sq_gettop(dst.v);
    *ok = cross_push_value(src.v, -1, dst.v, &err);
    // The source stack must stay as it was, while the destination must grow by exactly one value
    // even when the copy fails; the pops below count on that.
    EXPECT_EQ(sq_gettop(src.v), srcTop);
    EXPECT_EQ(sq_gettop(dst.v), dstTop + 1);
    // Drops the result and the closure that sq_compilebuffer left beneath it.
    sq_pop(src.v, 2);
    // describe the copy in DST
    sq_pushroottable(dst.v);
    sq_pushstring(dst.v, "copied", -1);
    // The stack is copy, root table, key, so -3 is the copy. After this push the root table is at
    // -3, which is the index sq_newslot needs.
    sq_push(dst.v, -3);
    sq_newslot(dst.v, -3, SQFalse);
    sq_pop(dst.v, 2);
    return dst.eval(
      "local c = ::copied\n"
      "if (typeof c == \"array\") return \"[\" + \", \".join(c.map(@(x) x == null ? \"null\" : x.tostring())) + \"]\"\n"
      "if (typeof c == \"table\") { local k = c.keys(); k.sort(); return \"{\" + \",\".join(k) + \"}\" }\n"
      "if (c instanceof ::blob) return \"blob \" + c.len()\n"
      "return typeof c + \" \" + c");
  }
};

TEST_F(CrossVm, ValuesByType)
{
  // An array goes on past an element that can't be copied: the function turns into null, 3 still
  // arrives, and ok is false. A class arrives as a plain table of its members.
  struct Case
  {
    const char *src, *expected;
    bool ok;
  } cases[] = {
    {"[1, \"a\", null]", "[1, a, null]", true},
    {"[1, function() {}, 3]", "[1, null, 3]", false},
    {"blob(0)", "blob 0", true},
    {"blob(5)", "blob 5", true},
    {"\"ab\\x00cd\"", "string ab", true},
    {"2.5", "float 2.5", true},
    {"class { x = 1 }", "{x}", true},
    {"{a = [1, {b = 2}]}", "{a}", true},
  };
  for (const Case &c : cases)
  {
    // Starts as the opposite of the expected value, so a flag that copy() failed to write would
    // show up.
    bool ok = !c.ok;
    EXPECT_EQ(copy(c.src, &ok), c.expected) << c.src;
    EXPECT_EQ(ok, c.ok) << c.src;
  }
}

TEST_F(CrossVm, TableStopsAtTheFirstFailingSlot)
{
  // find key names whose iteration order puts the function second
  for (int i = 0; i < 20; i++)
  {
    std::string src = "{a = 1, k" + std::to_string(i) + " = function() {}}";
    std::string order = "local r = \"\"; foreach (k, v in " + src + ") r += typeof v; return r";
    // Iteration order depends on the key names, so names k0 to k19 are tried until the integer
    // slot is visited before the function slot.
    if (src.empty() || src_order(order) != "integerfunction")
      continue;
    bool ok = true;
    // Slots copied before the failure stay in the result; the table is neither emptied nor
    // replaced by null.
    EXPECT_EQ(copy(src.c_str(), &ok), "{a}");
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::string(err.str()).rfind("Unexpected obj #", 0), 0u) << err.str();
    EXPECT_NE(std::string(err.str()).find("type 8000100 (depth: 1)"), std::string::npos) << err.str();
    return;
  }
  ADD_FAILURE() << "no key order found";
}

TEST_F(CrossVm, SelfContainingValuesEnd)
{
  bool ok = true;
  // The table holds itself directly, while the array holds itself one level down. The copy of ::a
  // is therefore [1, [null]], which gives the lengths 2 and 1 below.
  src.run("::t <- {}; ::t.me <- ::t; ::a <- [1]; ::a.append([::a])");
  EXPECT_EQ(copy("::t", &ok), "{}");
  EXPECT_FALSE(ok);
  EXPECT_NE(std::string(err.str()).find("type A000020 (depth: 1)"), std::string::npos) << err.str();
  copy("::a", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(dst.eval("return ::copied.len() + \" \" + ::copied[1].len() + \" \" + (::copied[1][0] == null)"), "2 1 true");
  // Builds 301 nested arrays. Those at depths 0 to 256 are copied, which makes 257, and the value
  // at depth 257 is refused.
  copy("(function() { local x = [0]; for (local i = 0; i < 300; i++) x = [x]; return x })()", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(dst.eval("local d = 0, x = ::copied; while (typeof x == \"array\") { x = x[0]; d++ } return d"), "257");
  EXPECT_NE(std::string(err.str()).find("(depth: 257)"), std::string::npos) << err.str();
}

TEST_F(CrossVm, BlobWithoutBlobClassInTheDestination)
{
  ScriptVm bare;
  // The ScriptVm constructor registers blob, so its VM is swapped for a new one without that
  // class. The destructor closes the replacement.
  sq_close(bare.v);
  bare.v = sq_open(64);
  src.run("::b <- blob(4)");
  sq_pushroottable(src.v);
  sq_pushstring(src.v, "b", -1);
  sq_get(src.v, -2);
  SQInteger top = sq_gettop(bare.v);
  EXPECT_FALSE(cross_push_value(src.v, -1, bare.v, &err));
  // A failed copy still pushes one value, here null, so the caller's stack count is the same
  // either way.
  EXPECT_EQ(sq_gettop(bare.v), top + 1);
  EXPECT_EQ(sq_gettype(bare.v, -1), OT_NULL);
  EXPECT_NE(std::string(err.str()).find("type A008000"), std::string::npos) << err.str();
  sq_pop(src.v, 2);
}

// A native closure receives just the calling VM, so remote finds the target VM and the start
// object for the lookup here. Both must be set before a script calls it.
SQVM *g_dst;
tagSQObject g_start;
SQInteger remote(SQVM *v) { return cross_call_function(v, g_dst, g_start); }

TEST_F(CrossVm, CallFunctionOfAnotherVm)
{
  dst.run("::api <- { k = 10, add = function(a, b) { return a + b + this.k }, native = print }");
  g_dst = dst.v;
  sq_pushroottable(dst.v);
  // The handle is used after the pop below; the root table it names lives as long as its VM.
  sq_getstackobj(dst.v, -1, &g_start);
  sq_poptop(dst.v);
  sq_pushroottable(src.v);
  sq_pushstring(src.v, "remote", -1);
  sq_newclosure(src.v, remote, 0);
  sq_newslot(src.v, -3, SQFalse);
  sq_poptop(src.v);
  SQInteger dtop = sq_gettop(dst.v);
  // 1 + 2 + 10 = 13 shows that the function runs with the api table, where it was found, as its
  // `this`. The failed lookups after it answer null instead of raising an error, but an argument
  // that can't be copied does raise one.
  EXPECT_EQ(src.eval("return remote([\"api\", \"add\"], 1, 2)"), "13");
  EXPECT_EQ(src.eval("return remote([\"api\", \"nope\"], 1, 2) == null"), "true");
  EXPECT_EQ(src.eval("return remote([\"api\", 5], 1) == null"), "true");
  EXPECT_EQ(src.eval("return remote(\"api\") == null"), "true");
  EXPECT_EQ(src.eval("return remote([\"api\", \"native\"]) == null"), "true");
  EXPECT_EQ(src.eval("return remote(7) == null"), "true");
  EXPECT_EQ(src.eval("return remote([\"api\", \"add\"], 1, function() {})"), "Unexpected obj #4 type 8000100 (depth: 0)");
  EXPECT_EQ(sq_gettop(dst.v), dtop);
}
TEST_F(CrossVm, CopyWithinOneVmIsDeepAndKeepsTheStack)
{
  ASSERT_TRUE(src.run("::orig <- {a=[1, {b=2}], s=\"x\", bl=blob(3)}"));
  sq_pushroottable(src.v);
  sq_pushstring(src.v, "orig", -1);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_get(src.v, -2)));
  SQInteger top = sq_gettop(src.v);
  ASSERT_TRUE(cross_push_value(src.v, -1, src.v, &err)) << err.str();
  EXPECT_EQ(sq_gettop(src.v), top + 1);
  sq_pushstring(src.v, "copy", -1);
  sq_push(src.v, -2);
  // The stack is root, orig, copied value, "copy", copied value, so the root table is at -5.
  sq_newslot(src.v, -5, SQFalse);
  sq_settop(src.v, top - 2);
  std::string r;
  // Writing 5 into the nested table of the copy must leave the 2 in the original, so inner values
  // are copied too and not shared.
  ASSERT_TRUE(src.run(
    "::copy.a[1].b = 5; return [::orig.a[1].b, ::copy.a[1].b, ::copy.s, ::copy.bl.len(), ::copy != ::orig].reduce(@(a, b) $\"{a} {b}\")",
    &r));
  EXPECT_EQ(r, "2 5 x 3 true");
}
} // namespace
