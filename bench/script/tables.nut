let keys = []
for (local i = 0; i < 200000; i++) keys.append("key" + i)
local total = 0
let N = vargv.len() > 0 ? vargv[0].tointeger() : 10
for (local round = 0; round < N; round++) {
  let t = {}
  foreach (i, k in keys) t[k] <- i
  foreach (k in keys) total += t[k]
}
print(total + "\n")
