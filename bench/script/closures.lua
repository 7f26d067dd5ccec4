local function adder(k) return function(x) return x + k end end
local total = 0
for i = 0, 2000000 - 1 do
  local f = adder(i)
  total = total + f(1)
  local g = function() return total end
  total = g() + 1
end
print(total)
