// the subscriber queue limit and the call-count limit of one propagation
let { Watched } = require("frp")
let w = Watched(0)
local ran = 0
for (local i = 0; i < 200; i++) w.subscribe(function(v) { ran++ })
w.update(1)
print($"200 subscribers ran: {ran}\n")
w.subscribe(function(v) { ran++ })
ran = 0
try { w.update(2) } catch (e) { print($"201: {e}; ran {ran}; value {w.value}\n") }

// a subscriber that changes the value it watches
let loop = Watched(0)
loop.subscribe(function(v) { loop.update(v + 1) })
let other = Watched(0)
local otherRan = false
loop.subscribe(function(v) { otherRan = true })
try { loop.update(5) } catch (e) { print($"self update: {e}; value {loop.value}, other subscriber ran: {otherRan}\n") }

// a chain of changes: each subscriber changes the next observable
let chain = []
for (local i = 0; i < 30; i++) chain.append(Watched(0))
local total = 0
let makeSub = @(next, first) function(v) { total++; if (first) next.update(v + 1) }
for (local i = 0; i < 30; i++)
  for (local k = 0; k < 100; k++)
    chain[i].subscribe(makeSub(i + 1 < 30 ? chain[i + 1] : chain[0], k == 0))
try { chain[0].update(1) } catch (e) { print($"chain: {e}; calls made {total}\n") }
