// whole-text match: greedy without backtracking gives its own answers
let matches = [
  ["a*ab", "aaab"], ["a*ab", "ab"], ["(a|ab)c", "abc"], ["(a|ab)c", "ac"], ["ab|c", "c"], ["ab|c", "ab"],
  ["a*?", "aaa?"], ["x{2,3}", "xxx"], ["x{2,3}", "x"], ["x{2,}", "xxxxx"], ["^a$", "a"], ["a^b", "a^b"],
  ["{a", "{a"], ["[a-c]+", "abcab"], ["[^a-c]+", "xyz"], ["[^a-c]+", "xaz"], ["\\d+\\s\\w+", "42 foo_1"],
  ["\\D\\S\\W", "a-!"], ["\\x\\X", "fg"], ["[\\d.]+", "3.14"], [".", "\n"], ["a.c", "a\xe9c"],
  ["\\A\\C\\P", "\xe9\xe9\xe9"], ["\\a", "\xe9"], ["\\l\\u", "aB"], ["\\p+", "!?."], ["a\\.b", "a.b"],
  ["[\\n]", "\n"], ["\\bfoo\\b", "foo"], ["a\\Bb", "ab"], ["(?:ab)+", "abab"],
]
foreach (m in matches)
  print(m[0] + " ~ " + escape(m[1]) + ": " + regexp(m[0]).match(m[1]) + "\n")

// compile errors
foreach (p in ["a**", "a+*", "(a**)", "[]", "[a-]", "[z-a]", "[\\d-z]", "a{1234567890}", "a{x}", "a{1;}",
               "a{1,2", "(?x)", "(a", "[ab", "\\", "", "a|", "\\m(", "\\m((", "a{1,\xe9}", "\xe9"])
  try { regexp(p); print(escape(p) + ": compiled\n") } catch (e) print(escape(p) + ": " + e + "\n")

let r70k = regexp("a{70000}")
local as = ""
for (local i = 0; i < 4464; i++) as += "a"
print("a{70000} takes 4464: " + r70k.match(as) + " " + r70k.match(as + "a") + "\n")

// search and capture
let range = @(t) t == null ? "null" : t.begin + ".." + t.end
print(range(regexp("b+").search("abbbc", 2)) + " " + range(regexp("b+").search("abbbc")) + " "
  + range(regexp("x*").search("abc")) + " " + range(regexp("x*").search("")) + " "
  + range(regexp("q").search("abc")) + " " + range(regexp("c").search("abc", 3)) + "\n")
print(range(regexp("\\m()").search("(a(b)c)d")) + "\n")
foreach (off in [-1, 6])
  try regexp("b").search("abbbc", off) catch (e) print("offset " + off + ": " + e + "\n")
try regexp("b").capture("abc", 4) catch (e) print("capture offset 4: " + e + "\n")
let re = regexp("((a)(b))(c)")
print("groups " + re.subexpcount() + ": " + " ".join(re.capture("abc").map(range)) + "\n")
print(" ".join(regexp("(\\d+)-(\\d+)").capture("x 12-345 y", 1).map(range)) + "\n")
print(regexp("b").capture("abc") != null && regexp("z").capture("abc") == null)
print(" " + typeof re + "\n")
try re.constructor("a") catch (e) print(e + "\n")
// a pattern too long for the recursive compiler fails cleanly; a long text is fine
local longp = "a"
for (local i = 0; i < 15; i++) longp += longp
try regexp(longp) catch (e) print("pattern of " + longp.len() + ": " + e + "\n")
print("long text: " + range(regexp("b+$").search(longp + "bbb")) + "\n")
print("pattern of 5000: " + regexp(longp.slice(0, 5000)).match(longp.slice(0, 5000)) + "\n")
local alts = "a"
for (local i = 0; i < 14; i++) alts += "|" + alts
try regexp(alts) catch (e) print("alternatives " + alts.len() + ": " + e + "\n")
