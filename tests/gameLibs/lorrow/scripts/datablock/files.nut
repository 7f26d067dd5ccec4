// loading and saving BLK text
let DataBlock = require("DataBlock")
let tmp = getenv("LORROW_TMP")
let b = DataBlock()
b.keep = 1
print($"tryLoad missing: {b.tryLoad("nope")}, kept: {b.keep}\n")
try { b.load("nope") } catch (e) { print($"load missing: {e.slice(0, 21)}\n") }
print($"tryLoad quiet: {b.tryLoad(tmp + "/missing", true)}\n")

b.name = "saved"
b.addNewBlock("child").n = 2
print($"save: {b.saveToTextFile(tmp + "/a.blk")} compact: {b.saveToTextFileCompact(tmp + "/c.blk")}\n")
let l = DataBlock()
print($"load: {l.load(tmp + "/a.blk")} {l.name} {l.child.n}\n")
let l2 = DataBlock()
print($"tryLoad without the suffix: {l2.tryLoad(tmp + "/c")} {l2.name}\n")
print($"tryLoad compact: {l2.tryLoad(tmp + "/c.blk")} {l2.name}\n")

let t = DataBlock()
print($"loadFromText: {t.loadFromText("a:i=1\nb:t=\"x\"", 13)} {t.a} {t.b}\n")
print($"cut text: {t.loadFromText("a:i=1 junk", 5)} {t.a}\n")
print($"empty: {t.loadFromText("", 0)} {t.paramCount()}\n")
print($"BOM: {t.loadFromText("\xEF\xBB\xBFz:i=9", 8)} {t.z}\n")
foreach (count in [-1, 6]) {
  try { t.loadFromText("x:i=1", count) } catch (e) { print($"{e}\n") }
}
try { t.loadFromText("a:i=", 4) } catch (e) { print($"syntax: {e}\n") }
