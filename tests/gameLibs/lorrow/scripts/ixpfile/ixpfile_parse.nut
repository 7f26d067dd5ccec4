// "ixpfile_parse": single values of bencoded files by key path, in a fresh temporary folder
let ixp = require("ixpfile_parse")
let tmp = getenv("LORROW_TMP")
local n = 0
let write = function(text) {
  let name = $"{tmp}/f{n++}.ixp"
  let f = file(name, "wb")
  f.writestring(text)
  f.close()
  return name
}
let show = @(v) v == null ? "null" : typeof v == "string" ? $"'{v}'" : v.tostring()
let info = write("d4:infod4:name3:abcee")
foreach (p in ["info/name", "/info//name/", "info", "", "info/name/x", "nope", "info/nam"])
  print($"{p}: getStr {show(ixp.getStr(info, p))} getInt {show(ixp.getInt(info, p))}\n")
let ints = write("d1:ai-42e1:bi9223372036854775807e1:ci-9223372036854775808e1:ei12xe1:fi3ee")
foreach (p in ["a", "/a/", "b", "c", "e", "f"])
  print($"{p}: getInt {show(ixp.getInt(ints, p))}\n")
// What another reader could take its own way refuses the whole file: a key twice, an integer past int64.
foreach (t in ["d1:ai1e1:ci99999999999999999999ee", "d1:ai1e1:di-9223372036854775809ee", "d1:ai1e1:ci9223372036854775808ee",
    "d1:ai1e1:bd1:ci1e1:ci2eee", "d3:ixpd7:version3:1.07:version3:9.9ee"]) {
  let f = write(t)
  print($"'{t}': a {show(ixp.getInt(f, "a"))}, ixp/version {show(ixp.getStr(f, "ixp/version"))}\n")
}
foreach (t in ["le", "de", "i7e", "", "x", "d1:a", "d1:ali1ei2ee1:b3:xyze", "d1:a3:xyz1:a3:dupe", "d1:a99:short1:bi1ee", "d1:ai1e2:b", "d3:a\x00b1:ve"]) {
  let f = write(t)
  print($"'{t.replace("\x00", "\\0")}': a {show(ixp.getStr(f, "a"))} / {show(ixp.getInt(f, "a"))}, b {show(ixp.getStr(f, "b"))}\n")
}
let zero = write("d1:a3:x\x00ye")
print($"string with a zero byte: {show(ixp.getStr(zero, "a"))}\n")
let longPath = "info/name" + "/".join(array(592, ""))
print($"path of {longPath.len()} characters: {show(ixp.getStr(info, longPath))}\n")
print($"path of 511 characters: {show(ixp.getStr(info, "info/name" + "/".join(array(503, ""))))}\n")
print($"path of 512 characters: {show(ixp.getStr(info, "info/name" + "/".join(array(504, ""))))}\n")
let deep = write("".join(array(100000, "l")))
print($"100000 list openings: {show(ixp.getStr(deep, "a"))}\n")
let deepDict = write("".join(array(100000, "d1:a")))
print($"100000 nested dictionaries: {show(ixp.getStr(deepDict, "a/a/a"))}\n")
let keptBefore = write("d1:bi5e1:a" + "".join(array(100000, "l")) + "e")
print($"entries before a too deep value are kept: {show(ixp.getInt(keptBefore, "b"))}\n")
print($"missing file: {show(ixp.getStr(tmp + "/none.ixp", "a"))} {show(ixp.getInt(tmp + "/none.ixp", "a"))}\n")
foreach (i, c in [@() ixp.getStr(info), @() ixp.getInt(info, 1)]) {
  try { c(); print($"{i}: no error\n") } catch (e) { print($"{i}: {e}\n") }
}
