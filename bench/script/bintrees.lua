local function make(d) if d == 0 then return {false, false} end return {make(d - 1), make(d - 1)} end
local function check(t) if not t[1] then return 1 end return 1 + check(t[1]) + check(t[2]) end
local maxDepth = tonumber(arg[1]) or 16
print("stretch " .. check(make(maxDepth + 1)))
local longLived = make(maxDepth)
for d = 4, maxDepth, 2 do
  local iters = 1 << (maxDepth - d + 4)
  local c = 0
  for i = 1, iters do c = c + check(make(d)) end
  print(iters .. " trees of depth " .. d .. " check " .. c)
end
print("long lived " .. check(longLived))
