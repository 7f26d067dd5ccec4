// "regexp2": searching, whole-text matching, replacing and extracting through templates
let regexp2 = require("regexp2")
let show = @(a) "[" + ", ".join(a.map(@(s) $"'{s}'")) + "]"
let b = regexp2("b")
print($"typeof {typeof b}; b: match abc {b.match("abc")} fullmatch abc {b.fullmatch("abc")} fullmatch b {b.fullmatch("b")}\n")
print($"a|ab fullmatch ab: {regexp2("a|ab").fullmatch("ab")}\n")
print($"replace: '{regexp2("(\\w+)=(\\d+)").replace("\\2:\\1", "a=1 b=2")}' '{regexp2("x*").replace("-", "abc")}' '{regexp2("x*").replace("-", "xxa")}'\n")
print($"replace escapes: '{regexp2("a").replace("[\\\\]", "bab")}' '{regexp2("a").replace("[\\x]", "bab")}' '{regexp2("a").replace("[\\5]", "bab")}' '{regexp2("a").replace("end\\", "bab")}'\n")
print($"replace unset group: '{regexp2("(a)|(b)").replace("<\\1\\2>", "ab")}'\n")
print($"replace over characters: '{regexp2("").replace("|", "é€")}' '{regexp2("€").replace("E", "1€2€")}'\n")
print($"multiExtract: {show(regexp2("\\d*").multiExtract("\\0", "12ab3"))} {show(regexp2("\\d+").multiExtract("<\\0>", "a1b22c333"))}\n")
print($"multiExtract groups: {show(regexp2("(a)(b)?").multiExtract("<\\2>", "a"))} {show(regexp2("(a)(b)?").multiExtract("<\\1\\2>", "ab"))}\n")
print($"multiExtract converts: {show(regexp2("\\d").multiExtract("\\0", 123))} {show(regexp2("a").multiExtract("[\\x]", "aa"))} {show(regexp2("\\d").multiExtract(7, "12"))}\n")
let nine = regexp2("(a)(b)(c)(d)(e)(f)(g)(h)(i)")
print($"groups 6 to 9: {show(nine.multiExtract("\\9\\8\\7\\6\\1", "abcdefghi"))} '{nine.replace("\\9\\6", "abcdefghi")}'\n")
let bad = regexp2("(")
print($"bad pattern: match {bad.match("(")} fullmatch {bad.fullmatch("(")} replace '{bad.replace("x", "a(b")}' multiExtract {show(bad.multiExtract("\\0", "("))} pattern '{bad.pattern()}'\n")
let badUtf = regexp2("\xFF")
print($"pattern not UTF-8: match {badUtf.match("\xFF")} pattern length {badUtf.pattern().len()}\n")
let any = regexp2(".")
print($"subject not UTF-8: match {any.match("ab\xFFc")} fullmatch {regexp2(".*").fullmatch("\xC3")} replace '{any.replace("-", "a\xFF").len()}' multiExtract {show(any.multiExtract("\\0", "a\xFF"))}\n")
print($"zero byte: match {regexp2("c").match("ab\x00c")} pattern '{regexp2("a\x00b").pattern()}'\n")
let x = "".join(array(40, "a")) + "!"
let evil = regexp2("(a+)+$")
print($"catastrophic: match {evil.match(x)} replace unchanged {evil.replace("-", x) == x} multiExtract {show(evil.multiExtract("\\0", x))}\n")
local c = clone regexp2("\\d+")
print($"clone: pattern '{c.pattern()}' {c.match("x1")} {show(c.multiExtract("\\0", "1 22"))}\n")
local orig = regexp2("o+")
c = clone orig
orig = null
collectgarbage()
print($"clone after the original is released: {c.replace("0", "foo boo")}\n")
let Sub = class extends regexp2 {}
print($"derived class: {show(Sub("z").multiExtract("\\0", "zz"))}\n")
let cases = [
  @() regexp2(),
  @() regexp2("a", "b"),
  @() regexp2(5),
  @() b.match(null),
  @() b.match(),
  @() b.replace("x", 1),
  @() b.multiExtract("x"),
  @() regexp2.multiExtract.call({}, "a", "b"),
  @() regexp2.multiExtract.call(null, "a", "b"),
  @() regexp2.match.call(regexp2.instance(), "a"),
]
foreach (i, f in cases) {
  try { f(); print($"{i}: no error\n") } catch (e) { print($"{i}: {e}\n") }
}
print($"instance without its object: {show(regexp2.multiExtract.call(regexp2.instance(), "\\0", "a"))}\n")
