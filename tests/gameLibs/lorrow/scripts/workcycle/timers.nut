// lorrow-host: --pump --clock-step 10
// lorrow-host-exit: 1 (the failing timer below)
let { setTimeout, resetTimeout, setInterval, clearTimer, defer } = require("tarsel.workcycle")

local pass = 0
let function counter() {
  pass++
  if (pass < 30)
    defer(counter)
}
defer(counter) // counts the passes: deferred calls run first in each pass

let f = @() print($"timeout 0.05 fired at pass {pass}\n")
print($"setTimeout returns the closure as id: {setTimeout(0.05, f) == f}\n")
foreach (c in [
    ["second setTimeout(1, f)", @() setTimeout(1, f)],
    ["setTimeout(1, f, null)", @() setTimeout(1, f, null)],
    ["defer of a function with an argument", @() defer(function(a) {})],
    ["setTimeout(\"1\", f)", @() setTimeout("1", f)],
    ["setTimeout(1)", @() setTimeout(1)],
    ["defer(5)", @() defer(5)],
  ]) {
  let [what, call] = c
  try { call(); print($"{what}: no error\n") } catch (e) { print($"{what}: {e}\n") }
}

setInterval(0, @() print($"interval 0 fired at pass {pass}\n"))
setInterval(-1, @() print($"interval -1 fired at pass {pass}\n"), "neg")
setTimeout(0, @() print($"timeout 0 fired at pass {pass}\n"), "zero")

// rearmed in place: the repeating timer becomes a one-shot with the new delay and function
local ticks = 0
setInterval(0.01, @() ticks++, "tick")
resetTimeout(0.03, @() print($"rearmed tick fired at pass {pass} after {ticks} ticks\n"), "tick")
resetTimeout(0.02, @() print($"resetTimeout without a timer creates one: pass {pass}\n"), "new")

// 1 and 1.0 are one id, 1 and "1" two
setTimeout(100, @() null, 1)
try { setTimeout(100, @() null, 1.0) } catch (e) { print($"id 1.0 after 1: {e}\n") }
setTimeout(100, @() null, "1")
print("id \"1\" after 1: accepted\n")
clearTimer(1.0)
clearTimer("1")
clearTimer("no such id")

// the first of two due timers clears the second, which still runs in that pass
setTimeout(0.02, function() { print($"first fired at pass {pass}\n"); clearTimer("second") }, "first")
setTimeout(0.02, @() print($"second fired at pass {pass}\n"), "second")

// a repeating timer runs until cleared
local n = 0
setInterval(0.02, function() {
  n++
  print($"interval 0.02 #{n} at pass {pass}\n")
  if (n == 3)
    clearTimer("rep")
}, "rep")

// a failing timer is reported and the others go on
setTimeout(0.01, @() undefined_name, "bad")
