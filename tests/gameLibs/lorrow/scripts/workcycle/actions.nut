// lorrow-host: --pump --clock-step 10
let { add_cycle_action, remove_cycle_action, defer } = require("tarsel.workcycle")

local cycle = 0
let log = []
add_cycle_action("a", @() log.append($"{cycle}:a"))
add_cycle_action("b", @() log.append($"{cycle}:b"))
add_cycle_action("count", function() {
  cycle++
  if (cycle == 2)
    add_cycle_action("a", @() log.append($"{cycle}:a2")) // replaces a and moves it in front, from the next pass
  if (cycle == 3) {
    remove_cycle_action("b")
    add_cycle_action("late", @() log.append($"{cycle}:late")) // runs from the next pass
  }
  if (cycle == 5) {
    remove_cycle_action("a")
    remove_cycle_action("late")
    remove_cycle_action("count")
    remove_cycle_action("no such action")
    defer(@() print($"{" ".join(log)}\n"))
  }
})
try { add_cycle_action("x") } catch (e) { print($"add_cycle_action(\"x\"): {e}\n") }
try { add_cycle_action(1, @() null) } catch (e) { print($"add_cycle_action(1, f): {e}\n") }
try { add_cycle_action("x", 1) } catch (e) { print($"add_cycle_action(\"x\", 1): {e}\n") }
try { remove_cycle_action(1) } catch (e) { print($"remove_cycle_action(1): {e}\n") }

// deferred calls run in order, after the cycle actions; one deferred while they run waits for the next pass
defer(function() {
  print($"first deferred in cycle {cycle}\n")
  defer(@() print($"deferred again runs in cycle {cycle}\n"))
})
defer(@() print($"second deferred in cycle {cycle}\n"))

// cycle actions are not work the host waits for: this keeps it pumping
local keep = 0
let function keepalive() {
  if (++keep < 6)
    defer(keepalive)
}
defer(keepalive)
