let Counter = class {
  n = 0
  step = 1
  constructor(step) { this.step = step }
  function bump() { n += step; return this }
  function get() { return n }
}
let c = Counter(3)
for (local i = 0; i < 10000000; i++) c.bump()
print(c.get() + "\n")
