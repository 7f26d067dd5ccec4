// tarsel.localize with no localisation table loaded: keys stand for their texts, plural form -1
let { loc, getLocText, getLocTextEx, getLocTextExCI, getLocTextForLang, doesLocTextExist, getCurrentLanguage } = require("tarsel.localize")
print($"{loc("{n} {n=file/files}", {n = 1})}\n")
print($"{loc("{n} {n=file/files}", {n = 5})}\n")
print($"missing key '{loc("no/such/key")}' with fallback '{loc("no/such/key", "fallback")}' last string wins '{loc("k", "a", "b")}'\n")
print($"null key: {loc(null)}\n")
print($"unclosed: '{loc("{n=a/b", {n = 1})}' '{loc("x {n=a/b} {n=c/d", {n = 2})}'\n")
print($"empty alternative: '{loc("[{n=many/}]", {n = 1})}'\n")
print($"named then plural: '{loc("{what}", {what = "{n} {n=cat/cats}", n = 3})}'\n")
print($"float and bool counts: '{loc("{n=a/b}", {n = 2.7})}' '{loc("{b=a/b}", {b = true})}'\n")
print($"non-string key ignored: '{loc("{1}", {[1] = "x"})}'\n")
print($"array value, pass 1 only: '{loc("{a}", {a = [1]}).slice(0, 6)}'\n")
let P = class { name = "instance"; function _tostring() { return "P" } }
print($"instance as parameters: '{loc("{name}", P())}' class too: '{loc("{name}", P)}'\n")
print($"_tostring value: '{loc("[{p}]", {p = P()})}'\n")
print($"every occurrence: '{loc("{a}{a}-{{a}}", {a = "z"})}'\n")
print($"getLocText '{getLocText("k1")}' getLocTextEx '{getLocTextEx("k2")}' with default '{getLocTextEx("k3", "dflt")}' non-string default '{getLocTextEx("k4", 5)}'\n")
print($"getLocTextExCI '{getLocTextExCI("K5", "d")}' forLang {getLocTextForLang("k", "English")} exists {doesLocTextExist("k")}\n")
print($"language {getCurrentLanguage()}\n")
print($"root loc {::loc("{n=a/b}", {n = 1})} tarsel {", ".join(["getLocText", "getLocTextForLang", "getLocTextEx", "getLocTextExCI", "getCurrentLanguage"].map(@(n) (n in ::tarsel).tostring()))}\n")
foreach (i, c in [@() loc("k", 5), @() loc("k", {}, [1]), @() loc(5), @() loc(), @() getLocText(1)]) {
  try { c(); print($"{i}: no error\n") } catch (e) { print($"{i}: {e}\n") }
}
