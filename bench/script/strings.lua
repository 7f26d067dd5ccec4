-- The twin of strings.nut: the same strings, join and find-and-slice split (method calls on both sides).
local N = tonumber(arg[1]) or 20
local count = 0
for round = 1, N do
  local parts = {}
  for i = 0, 20000 - 1 do parts[#parts + 1] = "item" .. i end
  local s = table.concat(parts, ",")
  local pieces = {}
  local pos = 1
  while true do
    local e = s:find(",", pos, true)
    if not e then
      pieces[#pieces + 1] = s:sub(pos)
      break
    end
    pieces[#pieces + 1] = s:sub(pos, e - 1)
    pos = e + 1
  end
  count = count + #pieces + #s
end
print(count)
