// errors caught in the script never reach the handler; a native error reports the script frame
try sqrt("x") catch (e) print("caught: " + e + "\n")
local function inner() { return blob(-1) }
try inner() catch (e) print("caught: " + e + "\n")
print("done\n")
