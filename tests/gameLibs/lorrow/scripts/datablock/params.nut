// members of a block read and write its params
let DataBlock = require("DataBlock")
let b = DataBlock()
print($"typeof: {typeof b}\n")
b.x = 1
b.x = 1
b.x <- 2
print($"paramCount {b.paramCount()}, b % \"x\" [{", ".join(b % "x")}], b.x {b.x}\n")
try { foreach (k, v in b) print($"{k}\n") } catch (e) { print($"foreach: {e}\n") }

b.big = 3000000000
print($"big: {b.big} {b.getParamTypeAnnotation(b.findParam("big"))}\n")
b.big = 5
print($"big after 5: {b.big} {b.getParamTypeAnnotation(b.findParam("big"))}\n")
b.f = 1.5
b.s = "text"
b.t = true
b.t = [1]
b.t = {}
print($"types: {b.getParamTypeAnnotation(b.findParam("f"))} {b.getParamTypeAnnotation(b.findParam("s"))} {b.getParamTypeAnnotation(b.findParam("t"))}\n")
print($"values: {b.getParamValue(b.findParam("f"))} {b.getParamValue(b.findParam("s"))} {b.getParamValue(99)} {b.getParamTypeAnnotation(-1)}\n")

let sub = b.addBlock("x")
sub.inner = 7
b.x = null // params named x go, the block stays
print($"after null: params x {(b % "x").len()}, block x {b.x.inner}, paramExists {b.paramExists("x")}\n")

print($"getInt: {b.getInt("big")} missing {b.getInt("nope")} default {b.getInt("nope", 7)} float default {b.getInt("nope", 2.9)}\n")
b.neg = -1
print($"negative: {b.getInt("neg")}\n")
try { print(b.nosuch) } catch (e) { print($"missing member: {e}\n") }
try { DataBlock(1, 2) } catch (e) { print($"DataBlock(1, 2): {e}\n") }
try { DataBlock(5) } catch (e) { print($"DataBlock(5): {e}\n") }
try { DataBlock(null) } catch (e) { print($"DataBlock(null): {e}\n") }
print($"setters: {b.setStr("s", "new")} {b.addStr("s", "second")} {b.setInt("i", 3000000000)} {b.addInt("i", 4)} {b.setInt64("small", 1)}\n")
print($"small is i64: {b.getParamTypeAnnotation(b.findParam("small"))}, getStr default: {b.getStr("nope", "dflt")}\n")
print(b.formatAsString())
