// lorrow-host: --logerr-hook
// Without pumping, the handler calls stay queued and none runs.
let dbg = require("tarsel.debug")
dbg.register_logerr_interceptor([""], @(tag, line, time) print("handler ran\n"))
dbg.register_logerr_monitor(["x"], @(tag, line, time) print("handler ran\n"))
dbg.logerr("x")
print("script done\n")
