// base library and delegates as the runner registers them
print(getbuildinfo().version + "\n")
try clamp(1, 3, 1) catch (e) print(e + "\n")
try "abc".len(1) catch (e) print(e + "\n")
print("1e3".tointeger() + " " + "ff".tointeger(16) + " " + "aaa".replace("aa", "b") + " " + ",a,,b".split(",").len() + "\n")
let t = newthread(function() { suspend(5); return 7 })
print(t.call() + " " + t.getstatus() + " ")
print(t.wakeup() + " " + t.getstatus() + "\n")
