// The script stops through the fatal-error path: nothing after it runs.
let dbg = require("tarsel.debug")
print("before\n")
dbg.fatal("stop here")
print("after\n")
