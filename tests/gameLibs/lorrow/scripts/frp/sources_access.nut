// getSources, the mutator whitelist and frozen values
let { Watched, Computed, make_all_observables_immutable } = require("frp")
let a = Watched(1)
let b = Watched(2)
let sum = Computed(@() a.value + b.value)
let src = sum.getSources()
let keys = src.keys()
keys.sort()
print($"sources: {", ".join(keys)}, types: {typeof src.a} {typeof src.b}\n")
local seen = null
src.a.subscribe(function(v) { seen = v })
a.update(10)
print($"subscribed through the wrapper: {seen}, sum {sum.value}\n")
try { clone src.a } catch (e) { print($"clone wrapper: {e}\n") }

let guarded = Watched(0)
let f = function() { guarded.update(1) }
let g = function() { guarded.update(2) }
guarded.whiteListMutatorClosure(f)
f()
print($"whitelisted: {guarded.value}\n")
try { g() } catch (e) { print($"other function: {e}\n") }
let numbersOnly = Watched(0)
numbersOnly.whiteListMutatorClosure(5)
try { numbersOnly.update(1) } catch (e) { print($"only a number listed: {e}\n") }

make_all_observables_immutable(true)
let frozen = Watched({x = 1})
try { frozen.value.x = 2 } catch (e) { print($"frozen slot: {e}\n") }
try { frozen.y <- 2 } catch (e) { print($"frozen newslot: {e}\n") }
frozen.mutate(function(t) { t.x = 3 })
print($"mutate: {frozen.value.x}\n")
frozen.update({x = 4})
frozen.value.x = 5
print($"update keeps it unfrozen: {frozen.value.x}\n")
make_all_observables_immutable(false)

let t = Watched({})
local changes = 0
t.subscribe(function(v) { changes++ })
t.k <- 1
t.k <- 1
delete t.k
print($"newslot and delete: {changes} changes\n")

// clones
let orig = Watched(1)
let copy = clone orig
let cc = Computed(@() orig.value * 10)
let ccopy = clone cc
orig.update(2)
print($"watched clone keeps its value: {copy.value}; computed clone follows the source: {ccopy.value}\n")
