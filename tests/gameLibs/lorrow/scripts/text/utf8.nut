// the "utf8" text class: counting, cutting, searching and translating by characters
let utf8 = require("utf8")
let u = utf8("hé€𝄞")
print($"typeof {typeof u} count {u.charCount()} slice(1, 3) '{u.slice(1, 3)}' slice(-1) '{u.slice(-1)}' indexof € {u.indexof("€")}\n")
print($"tostring '{u}' str '{u.str()}'\n")
// the longest well-formed prefix is kept
foreach (t in ["ab\xFFcd", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "x\xF4\x90\x80\x80", "é\xE2\x82"])
  print($"prefix of {t.len()} bytes: '{utf8(t).str()}' count {utf8(t).charCount()}\n")
let abcd = utf8("abcd")
foreach (r in [[2, 1], [10], [-10], [0, 100], [1, -1], [1, 2, 3], [-3, -1]])
  print($"slice {", ".join(r.map(@(x) x.tostring()))}: '{r.len() == 1 ? abcd.slice(r[0]) : r.len() == 2 ? abcd.slice(r[0], r[1]) : abcd.slice(r[0], r[1], r[2])}'\n")
print($"slice float start: '{abcd.slice(1.0)}'\n")
print($"slice string end: '{abcd.slice(1, "x")}'\n")
print($"slice bool start: '{abcd.slice(true)}'\n")
let abcb = utf8("abcb")
print($"indexof b {abcb.indexof("b")} from 2 {abcb.indexof("b", 2)} from 4 {abcb.indexof("b", 4)} from 5 {abcb.indexof("b", 5)} from -1 {abcb.indexof("b", -1)} empty {abcb.indexof("")}\n")
print($"indexof 5: {abcb.indexof(5)}\n")
print($"indexof lead byte in é: {utf8("é").indexof("\xC3")}\n")
print($"indexof 𝄞 in 'a𝄞b𝄞' from 2: {utf8("a𝄞b𝄞").indexof("𝄞", 2)}\n")
print($"strtr: '{utf8("aabbcd").strtr("abc", "xyz")}' '{utf8("aaa").strtr("aa", "xy")}' '{utf8("text").strtr("", "q")}' '{utf8("café").strtr("é", "e")}' '{utf8("cafe").strtr("e", "€")}'\n")
print($"strtr shorter to: '{utf8("abcabc").strtr("abc", "x")}'\n")
print($"strtr bad from tail: '{utf8("ab\xFF").strtr("a\xFFb", "xy")}'\n")
let c = clone u
print($"clone: '{c}' {c.charCount()}\n")
let U = class extends utf8 {}
print($"derived class: '{U("xyz").slice(1)}' {U("xyz").indexof("z")}\n")
let cases = [
  @() utf8(),
  @() utf8("a", "b"),
  @() utf8(5),
  @() u.strtr("a", 1),
  @() u.charCount(1),
  @() u.slice(),
  @() utf8.slice.call({}, 1),
  @() utf8.str.call(utf8.instance()),
]
foreach (i, f in cases) {
  try { f(); print($"{i}: no error\n") } catch (e) { print($"{i}: {e}\n") }
}
