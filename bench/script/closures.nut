local function adder(k) { return @(x) x + k }
local total = 0
let ROUNDS = vargv.len() > 0 ? vargv[0].tointeger() : 10
for (local r = 0; r < ROUNDS; r++) {
  for (local i = 0; i < 200000; i++) {
    let f = adder(i)
    total += f(1)
    let g = @() total
    total = g() + 1
  }
}
print(total + "\n")
