// "tarsel.random": the engine generator with a script-set seed, bell tables, hash and noise
let r = require("tarsel.random")
r.set_rnd_seed(0)
print($"grnd {r.grnd()} seed {r.get_rnd_seed()} grnd {r.grnd()}\n")
r.set_rnd_seed(0)
r.grnd()
print($"rnd_int(0, 1000000) {r.rnd_int(0, 1000000)}\n")
r.set_rnd_seed(7)
local inRange = true, seen = {}
for (local i = 0; i < 2000; i++) {
  let x = r.rnd_int(1, 6)
  inRange = inRange && x >= 1 && x <= 6
  seen[x] <- true
}
print($"rnd_int(1, 6) in range {inRange}, all six seen {seen.len() == 6}\n")
print($"rnd_int(5, 5) {r.rnd_int(5, 5)} rnd_int(-2147483648, 2147483647) in range {(@() (r.rnd_int(-2147483648, 2147483647) <= 2147483647))()}\n")
local wideOk = true
for (local i = 0; i < 1000; i++) {
  let x = r.rnd_int(-2147483648, 2147483647)
  wideOk = wideOk && x >= -2147483648 && x <= 2147483647
}
print($"full range stays in range {wideOk}\n")
r.set_rnd_seed(1)
let f = r.gfrnd()
print($"gfrnd {f} gsrnd in [0, 1) {(@(x) x >= 0 && x < 1)(r.gsrnd())} rnd_float(2, 4) in range {(@(x) x >= 2 && x < 4)(r.rnd_float(2, 4))}\n")
r.set_rnd_seed(-1)
print($"negative seed reads back {r.get_rnd_seed()}\n")
print($"uint32_hash(0) {r.uint32_hash(0)} noise1D(0, 0) {r.uint_noise1D(0, 0)} hash(-1) {r.uint32_hash(-1)}\n")
print($"noise2D(x, 0, s) == noise1D(x, s): {r.uint_noise2D(17, 0, 99) == r.uint_noise1D(17, 99)}\n")
print($"noise3D(x, y, 0, s) == noise2D(x, y, s): {r.uint_noise3D(17, 5, 0, 99) == r.uint_noise2D(17, 5, 99)}\n")
print($"noise values {r.uint_noise1D(1, 2)} {r.uint_noise2D(1, 2, 3)} {r.uint_noise3D(1, 2, 3, 4)}\n")
foreach (t in [0, 1, 2, 1.5]) {
  r.set_rnd_seed(12345)
  local lo = 1.0, hi = -1.0
  for (local i = 0; i < 3000; i++) {
    let g = r.gauss_rnd(t)
    lo = g < lo ? g : lo
    hi = g > hi ? g : hi
  }
  print($"gauss_rnd({t}) within [-1, 1): {lo >= -1 && hi < 1}\n")
}
r.set_rnd_seed(0)
print($"gauss_rnd(0) after seed 0: {r.gauss_rnd(0)}\n")
let cases = [
  @() r.gauss_rnd(3),
  @() r.gauss_rnd(-1),
  @() r.gauss_rnd("1"),
  @() r.rnd_int(true, 2),
  @() r.rnd_float(1, "2"),
  @() r.grnd(1),
  @() r.set_rnd_seed(),
]
foreach (i, c in cases) {
  try { c(); print($"{i}: no error\n") } catch (e) { print($"{i}: {e}\n") }
}
