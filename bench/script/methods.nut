let Counter = class {
  n = 0
  step = 1
  constructor(step) { this.step = step }
  function bump() { n += step; return this }
  function get() { return n }
}
let c = Counter(3)
let ROUNDS = vargv.len() > 0 ? vargv[0].tointeger() : 10
for (local r = 0; r < ROUNDS; r++)
  for (local i = 0; i < 1000000; i++) c.bump()
print(c.get() + "\n")
