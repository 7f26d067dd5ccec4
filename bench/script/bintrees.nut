local function make(d) { return d == 0 ? [null, null] : [make(d - 1), make(d - 1)] }
local function check(t) { return t[0] == null ? 1 : 1 + check(t[0]) + check(t[1]) }
let maxDepth = vargv.len() > 0 ? vargv[0].tointeger() : 16
print("stretch " + check(make(maxDepth + 1)) + "\n")
let longLived = make(maxDepth)
for (local d = 4; d <= maxDepth; d += 2) {
  let iters = 1 << (maxDepth - d + 4)
  local c = 0
  for (local i = 0; i < iters; i++) c += check(make(d))
  print(iters + " trees of depth " + d + " check " + c + "\n")
}
print("long lived " + check(longLived) + "\n")
