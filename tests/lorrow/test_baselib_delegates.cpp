// Default delegates run from scripts: tables, classes, arrays, strings, numbers, functions, threads, weak refs.
#include "tests/lorrow/sqVmTest.h"

namespace
{
// Shares its name with the struct in test_baselib.cpp; the unnamed namespaces keep the two apart.
struct EvalCase
{
  const char *src;
  // Compared as text, so a numeric result is written the way the VM prints it.
  const char *result;
};

using SQDelegateTest = SQVmTest;

// A free function needs the fixture passed in to reach eval. The count is separate because the
// array arrives as a bare pointer. The scripts of one table share that fixture, so a script that
// changes VM-wide state, such as the error handler, has to restore it.
void runCases(SQDelegateTest &t, const EvalCase *cases, size_t n)
{
  // Prints the script on a mismatch, since the loop gives no other hint which case failed.
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(t.eval(cases[i].src), cases[i].result) << cases[i].src;
}

// Digits in a result often combine checks: rawdelete returns 5 and leaves length 0, giving 5 * 10
// + 0 = "50". A map callback that throws null drops the element, while any other thrown value
// reaches the caller. Without a start value reduce takes the first element as its accumulator, so
// {a = 4} gives 4 and the callback does not run. In __update later tables win: a becomes 3 and b
// is 2, hence "32". __merge leaves its source at one slot and returns two, hence "12".
const EvalCase tableCases[] = {
  {"return {a = 1, b = 2}.len()", "2"},
  {"try { ({}).rawget(\"x\") } catch (e) { return e }", "the index doesn't exist"},
  {"return ({}).rawin(\"x\")", "false"},
  {"return ({}).rawdelete(\"x\")", "null"},
  {"local t = {a = 5}\nreturn t.rawdelete(\"a\") * 10 + t.len()", "50"},
  {"local t = {}\nt.rawset(\"k\", 3)\nreturn t.k", "3"},
  {"try { ({}).rawset(null, 1) } catch (e) { return e }", "null key"},
  {"local t = {}\nlocal d = {x = 1}\nt.setdelegate(d)\nreturn t.x + (t.getdelegate() == d ? 10 : 0)", "11"},
  {"local t = {}\ntry { t.setdelegate(t) } catch (e) { return e }", "delagate cycle"},
  {"local t = {a = 1, b = 2}\nlocal m = t.map(@(v) v * 10)\nreturn m.a + m.b", "30"},
  {"local t = {a = 1, b = 2}\nlocal m = t.map(function(v) { if (v == 1) throw null\nreturn v })\nreturn m.len()", "1"},
  {"try { ({a = 1}).map(function(v) { throw \"boom\" }) } catch (e) { return e }", "boom"},
  {"return ({a = 1, b = 2, c = 3}).filter(@(v) v != 2).len()", "2"},
  {"return ({a = 1, b = 2}).filter(@(v, k) k == \"b\").b", "2"},
  {"return ({}).reduce(@(a, v) a + v)", "null"},
  {"return ({a = 4}).reduce(@(a, v) 100)", "4"},
  {"return ({}).reduce(@(a, v) a + v, 7)", "7"},
  {"return ({a = 1, b = 2, c = 3}).reduce(@(a, v) a + v)", "6"},
  {"local t = {a = 1}\nlocal got = null\nt.each(function(v, k, c) { got = k + v + (c == t) })\nreturn got", "a1true"},
  {"return ({a = 1, b = 2}).findindex(@(v) v == 2)", "b"},
  {"return ({a = 1}).findindex(@(v) v == 9)", "null"},
  {"return ({a = 1}).findvalue(@(v) v == 9, \"def\")", "def"},
  {"try { ({}).findvalue(@(v) true, 1, 2) } catch (e) { return e }", "Too many arguments for findvalue()"},
  {"local t = {a = 1, b = 2}\nlocal k = t.keys(); k.sort()\nreturn k[0] + k[1] + t.values().len()", "ab2"},
  {"local p = ({x = 5}).topairs()\nreturn p[0][0] + p[0][1]", "x5"},
  {"local t = {a = 1}\nt.__update({b = 2}, {a = 3})\nreturn t.a * 10 + t.b", "32"},
  {"local t = {a = 1}\nlocal m = t.__merge({b = 2})\nreturn t.len() * 10 + m.len()", "12"},
  {"try { ({}).__update({}, 5) } catch (e) { return e.slice(0, 9) }", "parameter"},
  {"return ({}).getfuncinfos()", "null"},
  {"local t = {}.setdelegate({ _call = function(self, a, b) {} })\nreturn t.getfuncinfos().parameters.len()", "4"},
  {"local t = freeze({a = 1})\nlocal r = \"\"\n"
   "foreach (f in [@() t.rawset(\"a\", 2), @() t.rawdelete(\"a\"), @() t.clear(), @() t.__update({b = 1})]) {\n"
   " try { f() } catch (e) { r = e } }\n"
   "return r + t.a + getobjflags(t.map(@(v) v)) + getobjflags(t.__merge({})) + t.keys().len()",
    "Cannot modify immutable object1001"},
  {"local t = freeze({})\nt.setdelegate({x = 1})\nreturn t.x", "1"},
};

// The frozen case ends in "1001" by joining text, not by adding: t.a is still 1, the results of
// map and __merge both have flags 0, and there is one key. So copies made from a frozen table are
// not frozen themselves. Setting a delegate is still allowed on a frozen table. A _call taking
// (self, a, b) reports four parameters because the implicit this is counted.
TEST_F(SQDelegateTest, Tables) { runCases(*this, tableCases, std::size(tableCases)); }

// Creating an instance locks the class: newmember and __update then fail, even when the instance
// is discarded. The instance() call skips the constructor, so x keeps its default 1 instead of 9.
// Calling a class through call(null, 4) does run the constructor and returns the instance. __merge
// builds a separate class without a base and leaves the source without b.
const EvalCase classCases[] = {
  {"local C = class { x = 1; function f() { return 2 } }\nreturn C.rawget(\"x\") + C.rawget(\"f\")()", "3"},
  {"local C = class { x = 1 }\nreturn C.rawin(\"x\") && !C.rawin(\"y\")", "true"},
  {"local C = class { x = 1 }\nC.rawset(\"y\", 5)\nreturn C.y", "5"},
  {"local C = class { x = 1; constructor() { x = 9 } }\nlocal i = C.instance()\nreturn i.x", "1"},
  {"local C = class { x = 1 }\nC.instance()\ntry { C.newmember(\"z\", 1) } catch (e) { return e }",
    "trying to modify a class that has already been instantiated"},
  {"local C = class {}\nC.newmember(\"a\", 4)\nC.rawnewmember(\"b\", 5, null, true)\nreturn C.a + C.b", "9"},
  {"local B = class {}\nlocal C = class extends B {}\nreturn (C.getbase() == B) + \",\" + B.getbase()", "true,null"},
  {"local C = class {}\nreturn C.getmetamethod(\"_call\")", "null"},
  {"local C = class {}\ntry { C.getmetamethod(\"_nope\") } catch (e) { return e }", "Unknown metamethod"},
  {"local C = class { function _add(o) { return 1 } }\nreturn type(C.getmetamethod(\"_add\"))", "function"},
  {"local C = class { v = 0; constructor(a) { v = a } }\nreturn C.call(null, 4).v", "4"},
  {"local C = class { a = 1 }\nlocal D = C.__merge({b = 2})\nreturn D.getbase() + \",\" + D.b + \",\" + C.rawin(\"b\")",
    "null,2,false"},
  {"local C = class { a = 1 }\nC.instance()\nlocal t = {z = 1}\ntry { C.__update({q = 1}) } catch (e) { return e }",
    "trying to modify a class that has already been instantiated"},
  {"local C = class { function _call(x) {} }\nreturn C.getfuncinfos().native", "false"},
  {"local C = freeze(class { a = 1 })\nlocal r = \"\"\ntry { C.rawset(\"a\", 2) } catch (e) { r = e }\n"
   "try { C.__update({b = 1}) } catch (e) { r += \",\" + e }\nC.newmember(\"z\", 3)\nreturn r + \",\" + C.a + C.z",
    "Cannot modify immutable object,Cannot modify immutable object,13"},
  {"local C = class { x = 1 }\nlocal i = C()\ni.x = 6\nreturn ({}).__merge(i).x", "6"},
};

// Freezing a class stops rawset and __update but not newmember, so the frozen case ends with a = 1
// and the added z = 3, printed as "13". Merging an instance into a table copies its current value
// 6, not the class default 1.
TEST_F(SQDelegateTest, Classes) { runCases(*this, classCases, std::size(classCases)); }

// An instance can change its members but cannot gain new ones, so rawset fails for a name the
// class does not declare. rawget finds both fields and methods: 3 * 10 + 7 gives "37". Metamethods
// are looked up in the class, so getmetamethod works on the instance as well.
const EvalCase instanceCases[] = {
  {"local C = class { x = 1 }\nlocal i = C()\nreturn i.getclass() == C", "true"},
  {"local C = class { x = 1; function f() { return 7 } }\nlocal i = C()\ni.x = 3\n"
   "return i.rawget(\"x\") * 10 + i.rawget(\"f\")()",
    "37"},
  {"local C = class { x = 1 }\nlocal i = C()\ni.rawset(\"x\", 8)\nreturn i.x", "8"},
  {"local C = class { x = 1 }\ntry { C().rawset(\"nope\", 1) } catch (e) { return e }", "the index 'nope' does not exist"},
  {"local C = class { x = 1 }\ntry { freeze(C()).rawset(\"x\", 1) } catch (e) { return e }", "Cannot modify immutable object"},
  {"local C = class { x = 1 }\nreturn C().rawin(\"x\") && !C().rawin(\"q\")", "true"},
  {"local C = class { function _tostring() { return \"I\" } }\nreturn C().tostring()", "I"},
  {"local C = class {}\nreturn C().getfuncinfos()", "null"},
  {"local C = class { function _add(o) { return 1 } }\nreturn type(C().getmetamethod(\"_add\"))", "function"},
};

TEST_F(SQDelegateTest, Instances) { runCases(*this, instanceCases, std::size(instanceCases)); }

// extend works through its arguments in order: [1] grows to four elements before it is added to
// itself, which gives 8. Float indices are truncated, so remove(1.9) takes out the 2 and leaves
// two elements, "22". resize(3, 7) fills only the new places: 1 + 7 + 7 = 15. In slice a negative
// start counts from the end, an end past the array is cut back, and reversed bounds give an empty
// array. With a start value reduce visits every element, so 10 + 0 + 1 + 2 = 13.
const EvalCase arrayCases[] = {
  {"return [1, 2].append(3, 4).len()", "4"},
  {"local a = [1]\na.extend([2], [3, 4], a)\nreturn a.len()", "8"},
  {"try { [].extend([], [], [], [], [], [], [], 5) } catch (e) { return e }", "only arrays can be used to extend array"},
  {"local a = [1, 2]\nreturn a.pop() * 10 + a.len()", "21"},
  {"try { [].pop() } catch (e) { return e }", "empty array"},
  {"try { [].top() } catch (e) { return e }", "top() on a empty array"},
  {"local a = [1, 2]\na.insert(2, 3)\nreturn a.top()", "3"},
  {"try { [1].insert(2, 0) } catch (e) { return e }", "index out of range"},
  {"try { [1].insert(-1, 0) } catch (e) { return e }", "index out of range"},
  {"try { [1].remove(1) } catch (e) { return e }", "idx out of range"},
  {"local a = [1, 2, 3]\nreturn a.remove(1.9) * 10 + a.len()", "22"},
  {"local a = [1]\na.resize(3, 7)\nreturn a[0] + a[1] + a[2]", "15"},
  {"return [1, 2].resize(0).len()", "0"},
  {"try { [1].resize(-1) } catch (e) { return e }", "resizing to negative length"},
  {"return [1, 2, 3].reverse()[0]", "3"},
  {"local a = [3, 1.5, 2, -1]\na.sort()\nreturn a[0] + \",\" + a[1] + \",\" + a[3]", "-1,1.5,3"},
  {"local a = [1, 3, 2]\na.sort(@(x, y) y <=> x)\nreturn a[0] * 100 + a[1] * 10 + a[2]", "321"},
  {"try { [1, \"a\", 2].sort() } catch (e) { return e.slice(0, 10) }", "comparison"},
  {"try { [1, 2, 3].sort(@(a, b) \"x\") } catch (e) { return e }",
    "numeric value expected as return value of the compare function"},
  {"local a = [1, 2, 3]\ntry { a.sort(function(x, y) { a.append(1); return 0 }) } catch (e) { return e }",
    "array resized during sort operation"},
  {"try { [1, 2, 3].sort(@(a, b) -1) } catch (e) { return e }", "inconsistent compare function"},
  {"local a = []\nlocal C = class { function _cmp(o) { a.clear(); return 0 } }\na.extend([C(), C(), C()])\n"
   "try { a.sort() } catch (e) { return e }",
    "array resized during sort operation"},
  {"try { [1, 2].sort(function(a, b) { throw \"cmp\" }) } catch (e) { return e }", "cmp"},
  {"try { [1, 2].sort(function(a, b) { throw 5 }) } catch (e) { return e }", "compare func failed"},
  {"local r = null, a = [2, 1]\na.sort(function(a, b) { r = this; return a <=> b })\nreturn r == getroottable()", "true"},
  {"local s = [1, 2, 3, 4].slice(-2)\nreturn s[0] * 10 + s[1]", "34"},
  {"return [1, 2, 3].slice(2, 1).len() + [1, 2].slice(2).len()", "0"},
  {"return [1, 2, 3].slice(1, 10).len()", "2"},
  {"return [1, 2, 3].map(@(v) v * 2).reduce(@(a, v) a + v)", "12"},
  {"return [5, 6].map(@(v, i) i).top()", "1"},
  {"return [].map(@(v) v).len()", "0"},
  {"return [1, 2, 3].map(function(v) { if (v == 2) throw null\nreturn v }).len()", "2"},
  {"local a = [1, 2]\na.apply(@(v) v + 1)\nreturn a[0] + a[1]", "5"},
  {"return [9].reduce(@(a, v) 0)", "9"},
  {"return [].reduce(@(a, v) 0)", "null"},
  {"return [1, 2, 3].reduce(@(a, v, i, c) a + i, 10)", "13"},
  {"return [1, 2, 3, 4].filter(@(v) v % 2 == 0).len()", "2"},
  {"return [0, 1].indexof(1.0)", "1"},
  {"return [0, 1].indexof(5)", "null"},
  {"return [\"a\"].contains(\"a\") && ![1].contains(2)", "true"},
  {"return [4, 5].findindex(@(v) v == 5)", "1"},
  {"return [4, 5].findvalue(@(v) v > 4)", "5"},
  {"local t = [[\"a\", 1], [\"b\", 2, 9], [\"a\", 3]].totable()\nreturn t.a * 10 + t.b", "32"},
  {"try { [[1]].totable() } catch (e) { return e }", "totable() expected array of pairs [[key, value], ...]"},
  {"local a = [1]\na.replace([4, 5, 6])\nreturn a.len() * 10 + a[2]", "36"},
  {"return [1, 2].clear().len()", "0"},
  {"local a = freeze([3, 1])\nlocal n = 0\n"
   "foreach (f in [@() a.append(1), @() a.extend([]), @() a.pop(), @() a.insert(0, 1), @() a.remove(0),\n"
   " @() a.resize(1), @() a.reverse(), @() a.sort(), @() a.apply(@(v) v), @() a.replace([]), @() a.clear()])\n"
   " try { f() } catch (e) { if (e == \"Cannot modify immutable object\") n++ }\n"
   "return n * 100 + a.len() * 10 + a.slice(1).len() + a.map(@(v) v).len() - 2 + a.indexof(1)",
    "1122"},
  {"local a = [7]\nlocal got = []\na.each(function(v, i, c) { got = [v, i, c.len()] })\n"
   "return got[0] * 100 + got[1] * 10 + got[2]",
    "701"},
};

// The frozen case tries 11 mutators, including ones that would change nothing such as extend([]).
// All are refused, so n * 100 is 1100; length 2 adds 20, the slice 1, the map 2 - 2, and
// indexof(1) adds 1, giving 1122. The sort cases show that a comparator may not resize the array,
// whether it is a function or a _cmp metamethod, and that a constant -1 is detected as
// inconsistent. A string thrown by the comparator is passed on, but a thrown 5 is replaced by a
// general message.
TEST_F(SQDelegateTest, Arrays) { runCases(*this, arrayCases, std::size(arrayCases)); }

// Ranges are half open: tolower(1, 3) changes only B and C. Number parsing stops at the first
// unusable character, so "12ab" gives 12, but text with no leading number throws. subst leaves a
// placeholder without a matching argument as it is and does not expand inserted text again, so
// "{0}{1}" with "{1}" and "z" gives "{1}z". replace moves left to right without overlap: "aaa"
// becomes "ba". The len(1) error counts the string itself, hence two passed.
const EvalCase stringCases[] = {
  {"return \"abc\".len()", "3"},
  {"try { \"abc\".len(1) } catch (e) { return e }",
    "wrong number of parameters passed to native clousure 'len' (2 passed, 1 required)"},
  {"return \"1e3\".tointeger()", "1000"},
  {"return \"ff\".tointeger(16)", "255"},
  {"return \"0x1f\".tointeger(16)", "31"},
  {"return \"12ab\".tointeger()", "12"},
  {"return \"3.7\".tointeger()", "3"},
  {"return \"-42\".tointeger()", "-42"},
  {"try { \"abc\".tointeger() } catch (e) { return e }", "cannot convert the string"},
  {"return \"5\".tofloat() + 0.5", "5.5"},
  {"return \"1.5xyz\".tofloat()", "1.5"},
  {"try { \"x\".tofloat() } catch (e) { return e }", "cannot convert the string"},
  {"return \"abc\".hash() >= 0", "true"},
  {"return \"abcde\".slice(-3)", "cde"},
  {"return \"abcde\".slice(4, 2)", ""},
  {"return \"abcde\".slice(1, 3)", "bc"},
  {"return \"abcab\".indexof(\"b\", 2)", "4"},
  {"return \"abc\".indexof(\"x\")", "null"},
  {"return \"abc\".indexof(\"a\", 3)", "null"},
  {"try { \"abc\".indexof(\"\") } catch (e) { return e }", "empty substring"},
  {"return \"abc\".contains(\"bc\") && !\"abc\".contains(\"a\", 1)", "true"},
  {"return \"ABCD\".tolower(1, 3)", "AbcD"},
  {"return \"abcd\".toupper()", "ABCD"},
  {"try { \"abc\".tolower(0, 9) } catch (e) { return e }", "slice out of range"},
  {"try { \"abc\".tolower(2, 1) } catch (e) { return e }", "wrong indexes"},
  {"return \"{0}-{1}\".subst(1, 2)", "1-2"},
  {"return \"{name}!\".subst({name = \"x\"})", "x!"},
  {"return \"{2}\".subst(1, 2)", "{2}"},
  {"return \"a{}b\".subst(1)", "a{}b"},
  {"return \"{0}{1}\".subst(\"{1}\", \"z\")", "{1}z"},
  {"return \"{x{0}}\".subst(5)", "{x5}"},
  {"try { \"{0}\".subst({}.setdelegate({ function _tostring() { throw 1 } })) } catch (e) { return e }",
    "subst: Failed to convert value to string"},
  {"return \"aaa\".replace(\"aa\", \"b\")", "ba"},
  {"return \"abc\".replace(\"\", \"x\")", "abc"},
  {"return \"a.b.c\".replace(\".\", \"::\")", "a::b::c"},
  {"return \",\".join([1, null, \"\", 0, false], true)", "1,0,false"},
  {"return \",\".join([1, null])", "1,null"},
  {"return \",\".join([1, 2], @(v) false)", ""},
  {"return \"-\".join([1, 2, 3], @(v) v != 2)", "1-3"},
  {"return \",\".join([])", ""},
  {"try { \",\".join([], true, 1) } catch (e) { return e }", "Too many arguments"},
  {"return \", \".concat(1, \"a\", null)", "1, a, null"},
  {"return \",a,,b\".split(\",\").len()", "4"},
  {"return \"a,,b\".split(\",\")[1]", ""},
  {"return \"\".split(\",\").len()", "1"},
  {"local p = \"  x  y \".split()\nreturn p.len() + p[0] + p[1]", "2xy"},
  {"try { \"a\".split(\"\") } catch (e) { return e }", "empty separator"},
  {"return \" \\t x \\n\".strip() + \"|\" + \" x \".lstrip() + \"|\" + \" x \".rstrip() + \"|\"", "x|x | x|"},
  {"local p = \";a,b;\".split_by_chars(\",;\")\nreturn p.len() + \":\" + p[0] + p[1] + p[2]", "3:ab"},
  {"local p = \";a,b;\".split_by_chars(\",;\", true)\nreturn p.len()", "2"},
  {"try { \"a\".split_by_chars(\"\") } catch (e) { return e }", "empty separators string"},
  {"return \"a\\tb\".escape()", "a\\x09b"},
  {"return \"\\xe9\".escape()", "\\xe9"},
  {"return \"q\\\"'\\\\\".escape()", "q\\\"\\'\\\\"},
  {"local s = \"plain\"\nreturn s.escape() == s", "true"},
  {"return \"abc\".startswith(\"ab\") && \"abc\".endswith(\"bc\") && !\"a\".startswith(\"ab\")", "true"},
  {"return type(\"s\".weakref())", "weakref"},
};

// The split functions treat empty pieces differently. With a separator they are kept, so ",a,,b"
// has four parts; without one the text is split at whitespace and empties vanish. split_by_chars
// drops the empty piece after the last separator but keeps the one at the front, giving 3, or 2
// when its flag is true. join with true leaves out null and empty strings but keeps 0 and false;
// with a function it keeps the items for which that returns true.
TEST_F(SQDelegateTest, Strings) { runCases(*this, stringCases, std::size(stringCases)); }

// tochar keeps the low byte of the truncated number: 321 - 256 = 65, so all three calls give "A".
// Booleans convert like numbers, so 3.9 and true add up to 3 + 1 = 4. A weakref to a plain value
// is the value itself, because there is no object to refer to.
const EvalCase numberCases[] = {
  {"return (65).tochar() + (321).tochar() + (65.9).tochar()", "AAA"},
  {"return (3.9).tointeger() + true.tointeger()", "4"},
  {"return (2).tofloat() / 4", "0.5"},
  {"return false.tofloat()", "0"},
  {"return (7).tostring() + (1.5).tostring() + true.tostring()", "71.5true"},
  {"return (5).weakref()", "5"},
};

TEST_F(SQDelegateTest, Numbers) { runCases(*this, numberCases, std::size(numberCases)); }

// The first argument of call, or the first element given to acall, becomes this, so both forms
// compute 1 + 2 + 3 = 6 and an empty array lacks a required argument. this is not part of vargv,
// yet getfuncinfos lists it: f(a, b) has three parameters, and f(a, ...) has four because vargv
// and "..." are listed too.
const EvalCase functionCases[] = {
  {"local t = {k = 1}\nlocal function f(a, b) { return this.k + a + b }\nreturn f.call(t, 2, 3)", "6"},
  {"local t = {k = 1}\nlocal function f(a, b) { return this.k + a + b }\nreturn f.acall([t, 2, 3])", "6"},
  {"local n = -1\nlocal function f(...) { n = vargv.len() }\nf.pcall(null, 1, 2)\nreturn n", "2"},
  {"local function f() { return 1 }\ntry { f.acall([]) } catch (e) { return e.slice(0, 15) }", "wrong number of"},
  {"local hits = 0\nseterrorhandler(function(e) { hits++ })\nlocal function f() { throw \"p\" }\n"
   "local r = \"\"\ntry { f.pcall(null) } catch (e) { r = e }\n"
   "try { f.pacall([null]) } catch (e) { r += e }\nseterrorhandler(null)\nreturn r + hits",
    "pp0"},
  {"local function g() { yield 1 }\nreturn type(g.call(null))", "generator"},
  {"return [3, 1, 2].reduce.call([3, 1, 2], @(a, v) a + v)", "6"},
  {"local t = {k = 4}\nlocal function f() { return this.k }\nlocal b = f.bindenv(t)\nreturn b()", "4"},
  {"local function f(a, b) {}\nlocal i = f.getfuncinfos()\n"
   "return i.parameters.len() + \",\" + i.parameters[0] + i.parameters[2] + \",\" + i.varargs + \",\" + i.defparams.len()",
    "3,thisb,0,0"},
  {"local function f(a, ...) {}\nlocal p = f.getfuncinfos().parameters\n"
   "return p.len() + p[2] + p[3] + f.getfuncinfos().varargs",
    "4vargv...1"},
  {"local function f(a, b = 5) {}\nreturn f.getfuncinfos().defparams[0]", "5"},
  {"local i = print.getfuncinfos()\nreturn i.native + \",\" + i.paramscheck + \",\" + i.name", "true,2,print"},
  {"return type([].map.getfuncinfos().typecheck)", "array"},
  {"local x = 7\nlocal function f() { return x }\nlocal v = f.getfreevar(0)\nreturn v.name + v.value", "x7"},
  {"local x = 7\nlocal function f() { return x }\ntry { f.getfreevar(1) } catch (e) { return e }", "Invalid free variable index"},
  {"local function f() {}\nreturn f.getroot() == getroottable()", "true"},
  {"try { print.getroot() } catch (e) { return e }", "closure expected"},
  {"local r = {y = 3}\nlocal f = compilestring(\"return y\")\nf.setroot(r)\nreturn f()", "3"},
};

// The "pp0" case shows that pcall and pacall still throw to the script, once each, without calling
// the installed error handler. setroot changes where free names are looked up: the compiled
// "return y" finds 3 in the replacement table.
TEST_F(SQDelegateTest, Functions) { runCases(*this, functionCases, std::size(functionCases)); }

// Values cross the thread boundary both ways: call(4) returns the suspended 8, then wakeup(20)
// makes suspend return 20 and the thread finish with 21, so 8 * 100 + 21 = 821. A finished thread
// goes back to idle, and wakeup is accepted only while it is suspended, so a thread cannot wake
// itself while running.
const EvalCase threadCases[] = {
  {"local t = newthread(function() { suspend(5)\nreturn 7 })\n"
   "local r = [t.getstatus()]\nr.append(t.call())\nr.append(t.getstatus())\nr.append(t.wakeup())\n"
   "r.append(t.getstatus())\nreturn \",\".join(r)",
    "idle,5,suspended,7,idle"},
  {"local t = newthread(function() { return 1 })\ntry { t.wakeup() } catch (e) { return e }", "cannot wakeup a idle thread"},
  {"local t = newthread(function(a) { local got = suspend(a * 2)\nreturn got + 1 })\n"
   "local x = t.call(4)\nreturn x * 100 + t.wakeup(20)",
    "821"},
  {"local t = newthread(function() { suspend(1)\nreturn 2 })\nt.call()\nreturn t.wakeupthrow(\"e\", false)", "null"},
  {"local t = newthread(function() { suspend(1)\nreturn 2 })\nt.call()\n"
   "try { t.wakeupthrow(\"err\") } catch (e) { return e + t.getstatus() }",
    "erridle"},
  {"local t = newthread(function() { try { suspend(1) } catch (e) { return \"caught \" + e } })\nt.call()\n"
   "return t.wakeupthrow(\"x\")",
    "caught x"},
  {"local t = newthread(function() { throw \"inner\" })\ntry { t.call() } catch (e) { return e }", "inner"},
  {"local t = newthread(function() { local q = 3\nsuspend(0) })\nt.call()\nlocal i = t.getstackinfos(0)\n"
   "return i.locals.q + \",\" + (t.getstackinfos(9) == null)",
    "3,true"},
  {"local t = null\nt = newthread(function() { try { t.wakeup() } catch (e) { return e } })\nreturn t.call()",
    "cannot wakeup a running thread"},
  {"local function g() { yield 1\nreturn 2 }\nlocal gen = g()\nlocal a = gen.getstatus()\nresume gen\n"
   "local b = gen.getstatus()\nresume gen\nreturn a + b + gen.getstatus()",
    "suspendedsuspendeddead"},
};

// wakeupthrow raises its error at the suspend point, where the thread's own try can catch it. If
// it is not caught, the error reaches the caller and the thread ends up idle; passing false gives
// null instead. A generator reports suspended even before its first resume, and dead once it has
// returned.
TEST_F(SQDelegateTest, ThreadsAndGenerators) { runCases(*this, threadCases, std::size(threadCases)); }

// The table in the second case has no other reference, so ref() yields null once it is gone. The
// first case keeps its table in a local and gets the same object back.
const EvalCase weakCases[] = {
  {"local t = {}\nlocal w = t.weakref()\nreturn w.ref() == t", "true"},
  {"local w = {}.weakref()\ncollectgarbage()\nreturn w.ref()", "null"},
  {"local t = {}\nlocal w = t.weakref()\nreturn type(w.weakref())", "weakref"},
};

TEST_F(SQDelegateTest, WeakRefs) { runCases(*this, weakCases, std::size(weakCases)); }

// Counts what a native callback receives. The function registered here accepts any number of
// arguments from one up, so the delegate passes all it can offer.
TEST_F(SQDelegateTest, CallbackParamCountFollowsNativeRule)
{
  // a native callback with a negative rule gets value, key and container
  registerNative(
    "countArgs",
    [](SQVM *vm) -> SQInteger {
      // The height is read before the push, so the result itself is not counted.
      sq_pushinteger(vm, sq_gettop(vm));
      // Tells the VM that one value on top of the stack is the return value.
      return 1;
    },
    -1);
  // this, value, key and container make 4.
  EXPECT_EQ(eval("return [5].map(countArgs)[0]"), "4");
  // The accumulator comes on top of those, making 5. The start value 0 is ignored by the callback,
  // whose last return is the result.
  EXPECT_EQ(eval("return [5, 6].reduce(countArgs, 0)"), "5");
}
} // namespace

namespace
{
// Compares a userdata without a delegate to one whose delegate has a _call metamethod.
TEST_F(SQDelegateTest, UserdataFuncInfosComeFromItsDelegate)
{
  sq_newuserdata(v, 8);
  setRoot("plainud");
  // This userdata must stay on the stack while the delegate is built above it.
  sq_newuserdata(v, 8);
  ASSERT_TRUE(run("return { _call = function(self, x) {} }"));
  ASSERT_TRUE(compile("return { _call = function(self, x) {} }"));
  // The root table serves as this, the single argument counted in the call below.
  sq_pushroottable(v);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_call(v, 1, SQTrue, SQFalse)));
  // The call leaves the closure under its result. Removing it puts the userdata directly below the
  // new table, at -2, where the next call expects it.
  sq_remove(v, -2);
  ASSERT_TRUE(SQ_SUCCEEDED(sq_setdelegate(v, -2)));
  setRoot("callud");
  EXPECT_EQ(eval("return plainud.getfuncinfos()"), "null");
  // The implicit this, self and x make three parameters.
  EXPECT_EQ(eval("return callud.getfuncinfos().parameters.len()"), "3");
}
} // namespace
