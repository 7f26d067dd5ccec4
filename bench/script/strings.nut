// Builds 20000 strings, joins them with commas and splits the result again with a find-and-slice loop;
// strings.lua runs the same loop with string.find and string.sub.
let N = vargv.len() > 0 ? vargv[0].tointeger() : 20
local count = 0
for (local round = 0; round < N; round++) {
  let parts = []
  for (local i = 0; i < 20000; i++) parts.append("item" + i)
  let s = ",".join(parts)
  let pieces = []
  local pos = 0
  for (;;) {
    let e = s.indexof(",", pos)
    if (e == null) {
      pieces.append(s.slice(pos))
      break
    }
    pieces.append(s.slice(pos, e))
    pos = e + 1
  }
  count += pieces.len() + s.len()
}
print(count + "\n")
