local keys = {}
for i = 0, 200000 - 1 do keys[#keys + 1] = "key" .. i end
local total = 0
local N = tonumber(arg[1]) or 10
for round = 1, N do
  local t = {}
  for i, k in ipairs(keys) do t[k] = i - 1 end
  for _, k in ipairs(keys) do total = total + t[k] end
end
print(total)
