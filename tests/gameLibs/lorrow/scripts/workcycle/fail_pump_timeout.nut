// lorrow-host: --pump --timeout 100
// Work still due when the pump gives up fails the run, naming what is left.
let { setTimeout, setInterval, defer } = require("tarsel.workcycle")

setTimeout(1000, @() print("never\n"))
setInterval(0.01, @() null, "tick")
local n = 0
let function again() {
  n++
  defer(again)
}
defer(again)
print("started\n")
