// Without pumping, nothing scheduled ever runs.
let { setTimeout, setInterval, defer, add_cycle_action } = require("tarsel.workcycle")
setTimeout(0, @() print("fired\n"))
setInterval(0, @() print("fired\n"))
defer(@() print("fired\n"))
add_cycle_action("a", @() print("fired\n"))
print("script done\n")
