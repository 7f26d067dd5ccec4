// vector, matrix and colour params through the "tarsel.math" classes
import "tarsel.math"
let DataBlock = require("DataBlock")
let { Color4, Point2, Point3, IPoint2 } = tarsel_math
let b = DataBlock()
b.c = Color4(1, 0.5, 0, 1)
let i = b.findParam("c")
let c = b.getParamValue(i)
print($"annotation {b.getParamTypeAnnotation(i)}, r {c.r} g*255 {c.g * 255} b {c.b} a {c.a}\n")
b.p = Point3(1, 2, 3)
b.ip <- IPoint2(4, 5)
let p = b.p
print($"point3 {p.x} {p.y} {p.z} ({b.getParamTypeAnnotation(b.findParam("p"))}), ipoint2 {b.ip.x} {b.ip.y} ({b.getParamTypeAnnotation(b.findParam("ip"))})\n")
print($"getPoint2 default: {b.getPoint2("none", Point2(7, 8)).y}\n")
let Foo = class {}
b.o = Foo()
b.o = tarsel_math
b.addBlock("x")
print($"same block instance: {b.getBlock(0) == b.getBlock(0)}\n")
print(b.formatAsString())
