// lorrow-host: --pump --clock-step 10
// Callbacks that raise while the pump runs fail the run once it has drained, naming the first; the
// others still run. An error the script catches itself is no failure.
let { setTimeout, defer } = require("tarsel.workcycle")

defer(function() { throw "first failure" })
setTimeout(0.02, @() undefined_name)
defer(function() {
  try { throw "caught" } catch (e) { print($"deferred caught: {e}\n") }
})
setTimeout(0.05, @() print("the last timer still ran\n"))
