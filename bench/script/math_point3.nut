// tarsel.math Point3 in a hot loop: s = a + b; d += a * b (bound classes).
let { Point3 } = require("tarsel.math")
let n = 10000000
local a = Point3(1, 2, 3), b = Point3(0.5, -1, 0.25)
local s = null
local d = 0.0
for (local i = 0; i < n; i++) {
  s = a + b
  d += a * b
}
print($"{d} {s.x + s.y + s.z}\n")
