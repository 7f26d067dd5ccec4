// json.parse reads back every value json.to_string writes, compact and pretty: infinities, the largest and
// smallest floats, the 64-bit integer limits, deep nesting and every escape
let json = require("json")

let function same(a, b) {
  if (typeof a != typeof b)
    return false
  if (type(a) == "array") {
    if (a.len() != b.len())
      return false
    foreach (i, v in a)
      if (!same(v, b[i]))
        return false
    return true
  }
  if (type(a) == "table") {
    if (a.len() != b.len())
      return false
    foreach (k, v in a)
      if (!(k in b) || !same(v, b[k]))
        return false
    return true
  }
  return a == b
}

local everyByte = ""
for (local c = 1; c < 128; c++)
  everyByte += c.tochar()
everyByte += "\u00e9\u20ac\xf0\x9f\x98\x80"

local deep = [1]
for (local i = 0; i < 120; i++)
  deep = {k = [deep]}

let values = [
  ["infinities", [1e39, -1e39, {inf = 1e39, neg = -1e39}]],
  ["largest and smallest floats", [3.4028235e38, -3.4028235e38, 1.17549435e-38, 1.4e-45, -1.4e-45, 0.0]],
  ["64-bit integer limits", [9223372036854775807, -9223372036854775807 - 1, 0, -1]],
  ["deep nesting", [deep]],
  ["every escape", [everyByte, {[everyByte] = everyByte}]],
]
foreach (v in values) {
  let compact = json.to_string(v[1])
  let pretty = json.to_string(v[1], true)
  local c = "refused", p = "refused"
  try { c = same(json.parse(compact), v[1]) ? "same" : $"other: {compact}" } catch (e) { c = $"refused ({e}): {compact}" }
  try { p = same(json.parse(pretty), v[1]) ? "same" : $"other: {pretty}" } catch (e) { p = $"refused ({e})" }
  print($"{v[0]}: compact {c}, pretty {p}\n")
}
