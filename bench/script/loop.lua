local ROUNDS = tonumber(arg[1]) or 10
local sum = 0
for r = 1, ROUNDS do
  for i = 0, 5000000 - 1 do sum = sum + i end
end
print(sum)
