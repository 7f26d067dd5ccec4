local function adder(k) { return @(x) x + k }
local total = 0
for (local i = 0; i < 2000000; i++) {
  let f = adder(i)
  total += f(1)
  let g = @() total
  total = g() + 1
}
print(total + "\n")
