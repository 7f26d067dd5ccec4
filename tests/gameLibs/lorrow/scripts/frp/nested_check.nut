// reports of observables stored inside observed values
let { Watched, Computed, set_nested_observable_debug, FRP_DONT_CHECK_NESTED } = require("frp")
set_nested_observable_debug(true)
print("[B]\n")
let inner = Watched({a = {b = Watched(1)}})
inner.update({a = {b = Watched(2)}}) // reported once per observable: no second report
print("captured\n")
let w = Watched(1)
local function f() { return w.value }
let holder = Watched(0)
holder.update({cb = f})
print("self-containing table\n")
let cyc = {}
cyc.me <- cyc
cyc.obs <- Watched(3)
Watched(cyc)
print("array element\n")
Watched([0, 1, 2, Computed(@() 5)])
print("unchecked\n")
Watched({x = Watched(1)}, FRP_DONT_CHECK_NESTED)
print("[C]\n")
Computed(@() {x = w})
print("done\n")
