// lorrow-host: --pump --logerr-hook
let dbg = require("tarsel.debug")
let mt = require("tarsel.memtrace")
let { defer } = require("tarsel.workcycle")

local calls = 0
let function note(text) {
  calls++
  print($"{text}\n")
}
let interceptor = @(tag, line, time) note($"interceptor [{tag}] '{line}' {typeof time}")
let monitor = @(tag, line, time) note($"monitor [{tag}] '{line}'")
let everything = @(tag, line, time) note($"empty tag [{tag}] '{line}'")
let gone = @(tag, line, time) note($"unregistered handler called: {line}")
let reused = @(tag, line, time) note($"slot reuser [{tag}] '{line}'")

dbg.register_logerr_interceptor(["a", "b"], interceptor)
mt.register_logerr_monitor(["a", "b"], monitor)
dbg.register_logerr_interceptor([""], everything)
dbg.register_logerr_interceptor(["gone"], gone)
// registering again keeps the slot and its mode, with the new tags
dbg.register_logerr_monitor(["b", "a"], monitor)

dbg.logerr("line with a and b")
dbg.logerr("gone")             // queued for GONE, which is unregistered before the pass
dbg.unregister_logerr_interceptor(gone)
dbg.register_logerr_interceptor(["gone"], reused) // takes the freed slot
dbg.logerr("gone again")
require("tarsel.workcycle").add_cycle_action("w", @() null) // its warning holds "a": warnings are not intercepted
require("tarsel.workcycle").remove_cycle_action("w")
try { dbg.register_logerr_interceptor("a", interceptor) } catch (e) { print($"tags as text: {e}\n") }
try { dbg.register_logerr_interceptor(["a"], 5) } catch (e) { print($"handler 5: {e}\n") }

print($"before the pass: {calls} calls\n")
// the first deferred call runs before the queued handler calls of the first pass
defer(@() defer(function() {
  print($"after the first pass: {calls} calls\n")
  dbg.clear_logerr_interceptors()
  dbg.logerr("after clear")
  defer(@() print($"after clear: {calls} calls\n"))
}))
