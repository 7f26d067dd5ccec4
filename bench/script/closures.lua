local function adder(k) return function(x) return x + k end end
local total = 0
local ROUNDS = tonumber(arg[1]) or 10
for r = 1, ROUNDS do
  for i = 0, 200000 - 1 do
    local f = adder(i)
    total = total + f(1)
    local g = function() return total end
    total = g() + 1
  end
end
print(total)
