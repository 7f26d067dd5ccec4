print("not run\n")
local x = = 1
