// constructor and method errors
let frp = require("frp")
let { Watched, Computed, FRP_INITIAL, FRP_DONT_CHECK_NESTED } = frp
let c = Computed(@() 1)
let cases = [
  ["Watched(1, 2)", @() Watched(1, 2)],
  ["Watched(1, 2, 3)", @() Watched(1, 2, 3)],
  ["Watched(5, FRP_INITIAL)", @() Watched(5, FRP_INITIAL)],
  ["Watched(FRP_INITIAL)", @() Watched(FRP_INITIAL)],
  ["Computed(function(a, b))", @() Computed(function(a, b) { return 1 })],
  ["Computed(native)", @() Computed(print)],
  ["Computed(f, null)", @() Computed(@() 1, null)],
  ["Computed(throwing)", @() Computed(function() { throw "bad" })],
  ["computed update", @() c.update(3)],
  ["computed trigger", @() c.trigger()],
  ["computed newslot", function() { c.x <- 1 }],
  ["computed delete", function() { delete c.x }],
  ["subscribe(function() {})", @() Watched(1).subscribe(function() {})],
  ["mutate a number", @() Watched(1).mutate(@(v) v)],
  ["mutate without a parameter", @() Watched({}).mutate(@() null)],
  ["update with a closure on a number", @() Watched(1).update(@(v) v)],
  ["failing mutator", @() Watched({}).mutate(function(v) { throw "no" })],
  ["update on a table", @() Watched.update.call({}, 1)],
  ["construct the base", @() Watched.getbase()()],
  ["assign value", function() { Watched(1).value = 2 }],
]
foreach (k in cases) {
  try { k[1](); print($"{k[0]}: no error\n") } catch (e) { print($"{k[0]}: {e}\n") }
}
let w = Watched(FRP_DONT_CHECK_NESTED, 5)
print($"dont-check first: {w.value}; alone: {Watched(FRP_DONT_CHECK_NESTED).value}; none: {Watched().value}\n")
print($"Computed with the marker and more: {Computed(@() 7, FRP_DONT_CHECK_NESTED, 1).value}\n")
print($"typeof: {typeof w} {typeof c}; trace: {w.trace()}\n")
let prev = []
let acc = Watched(1)
let withPrev = Computed(function(p) { prev.append(p == FRP_INITIAL ? "INITIAL" : p); return acc.value })
acc.update(2)
print($"previous values: {", ".join(prev)}\n")
let f = @(v) null
print($"subscribe returns the observable: {w.subscribe(f) == w}, twice keeps one: {w.subscribe(f) == w}, unsubscribe returns the handler: {w.unsubscribe(f) == f}\n")
local n = 0
let counted = Watched(1)
counted.subscribe(function(v) { n++ })
counted(2)
counted.update(2)
print($"call updates: {counted.value}, subscriber calls {n}\n")
