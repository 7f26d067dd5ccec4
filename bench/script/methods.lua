local Counter = {}
Counter.__index = Counter
function Counter.new(step) return setmetatable({n = 0, step = step}, Counter) end
function Counter:bump() self.n = self.n + self.step; return self end
function Counter:get() return self.n end
local c = Counter.new(3)
local ROUNDS = tonumber(arg[1]) or 10
for r = 1, ROUNDS do
  for i = 1, 1000000 do c:bump() end
end
print(c:get())
