// child blocks, foreach, cloning and blocks that are gone
let DataBlock = require("DataBlock")
let b = DataBlock()
b.addNewBlock("a").v = 1
b.addNewBlock("b")
b.c = 3
b.d = "four"
foreach (k, v in b)
  print($"{k}: {typeof v == "DataBlock" ? "block " + v.getBlockName() : v}\n")
print($"same instance: {b.getBlock(0) == b.getBlock(0)}, getBlock(9): {b.getBlock(9)}, by name: {b.getBlockByName("b").getBlockName()}\n")
b.a <- 5
print($"child wins over param: {typeof b.a}, param a: {b.getParamValue(b.findParam("a"))}\n")

local c = b.addBlock("s")
c.inside = 1
let copy = clone c
print($"clone is a root: {copy.paramCount()} {copy.getBlockName()}\n")
b.clearData()
print($"clone survives: {copy.inside}\n")
foreach (call in [@() c.paramCount(), @() c.inside, @() c.formatAsString(), @() c.findParam("x"), @() c.getParamName(0), @() DataBlock(c)]) {
  try { call(); print("no error\n") } catch (e) { print($"gone: {e}\n") }
}

let r = DataBlock()
let kids = [r.addNewBlock("k"), r.addNewBlock("k")]
r.removeBlock("k")
try { kids[1].blockCount() } catch (e) { print($"removeBlock: {e}\n") }
let k2 = r.addNewBlock("k2")
r.setFrom(DataBlock())
try { k2.blockCount() } catch (e) { print($"setFrom: {e}\n") }
let k3 = r.addNewBlock("k3")
r.loadFromText("x:i=1", 5)
try { k3.blockCount() } catch (e) { print($"load: {e}\n") }
let k4 = r.addNewBlock("k4")
r.reset()
try { k4.blockCount() } catch (e) { print($"reset: {e}\n") }

let other = DataBlock()
other.q = 1
r.sub = other
r.sub = other
r.sub <- other
print($"blocks named sub: {(r % "sub").len()}, q: {r.sub.q}\n")
r.setParamsFrom(r)
r.self <- r
print(r.formatAsString({max_out_line_num = 2}))
print("-- depth 1:\n")
print(r.formatAsString(2, 1))
