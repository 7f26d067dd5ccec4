let ROUNDS = vargv.len() > 0 ? vargv[0].tointeger() : 10
local sum = 0
for (local r = 0; r < ROUNDS; r++)
  for (local i = 0; i < 5000000; i++) sum += i
print(sum + "\n")
