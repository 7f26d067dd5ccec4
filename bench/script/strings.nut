let N = vargv.len() > 0 ? vargv[0].tointeger() : 20
local count = 0
for (local round = 0; round < N; round++) {
  let parts = []
  for (local i = 0; i < 20000; i++) parts.append("item" + i)
  let s = ",".join(parts)
  count += s.split(",").len() + s.len()
}
print(count + "\n")
