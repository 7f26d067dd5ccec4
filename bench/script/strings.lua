local N = tonumber(arg[1]) or 20
local count = 0
for round = 1, N do
  local parts = {}
  for i = 0, 20000 - 1 do parts[#parts + 1] = "item" .. i end
  local s = table.concat(parts, ",")
  local n = 0
  for piece in string.gmatch(s, "[^,]+") do n = n + 1 end
  count = count + n + #s
end
print(count)
