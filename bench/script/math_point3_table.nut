// The same loop on {x, y, z} tables with script add and dot.
let n = 10000000
let function add(p, q) { return { x = p.x + q.x, y = p.y + q.y, z = p.z + q.z } }
let function dot(p, q) { return p.x * q.x + p.y * q.y + p.z * q.z }
local a = { x = 1.0, y = 2.0, z = 3.0 }, b = { x = 0.5, y = -1.0, z = 0.25 }
local s = null
local d = 0.0
for (local i = 0; i < n; i++) {
  s = add(a, b)
  d += dot(a, b)
}
print($"{d} {s.x + s.y + s.z}\n")
