let { send, send_foreign, subscribe, subscribe_onehit } = require("eventbus")

print($"nobody: {send("none", 1)}\n")
local got = []
subscribe("e", @(v) got.append($"plain {v}"))
print($"send: {send("e", 1)} foreign: {send_foreign("e", 1)}\n")
print($"{", ".join(got)}\n")

// filters
got.clear()
subscribe("f", @(v) got.append("star-array"), ["*"])
subscribe("f", @(v) got.append("star"), "*")
subscribe("f", @(v) got.append("ui"), "ui")
subscribe("f", @(v) got.append("native"), "native")
subscribe("f", @(v) got.append("list"), ["native", "ui"])
print($"f: {send("f", null)} {", ".join(got)}\n")
try
  subscribe("g", @(v) got.append("empty"), [])
catch (e)
  print($"error: {e}\n")
try
  subscribe("g", @(v) got.append("mixed"), ["ui", 5])
catch (e)
  print($"error: {e}\n")
got.clear()
print($"g: {send("g", 0)} {", ".join(got)}\n")

// order: the earliest first, then the newest to the oldest
got.clear()
foreach (n in ["a", "b", "c", "d"]) {
  let name = n
  subscribe("o", @(v) got.append(name))
}
send("o", 0)
print($"order: {"".join(got)}\n")

// one hit, also when it fails
got.clear()
subscribe_onehit("h", @(v) got.append($"once {v}"))
send("h", 1)
send("h", 2)
print($"{", ".join(got)}\n")
subscribe_onehit("hf", function onceFailing(v) { throw "boom" })
try send("hf", 1) catch (e) print($"failed: {e.errMsg.slice(0, 30)}\n")
print($"hf again: {send("hf", 1)}\n")

// the second of three handlers fails: the third is not called
got.clear()
subscribe("x", @(v) got.append("first"))
subscribe("x", @(v) got.append("third"))
subscribe("x", function second(v) { got.append("second"); throw "bad" })
let payload = {n = 5}
try
  send("x", payload)
catch (e)
  print($"x: {e.errMsg.slice(0, 11) == "Subscriber "} {e.errMsg.slice(0, 24)} payload same: {e.payload == payload} {", ".join(got)}\n")

// payloads are copies; a function cannot be copied
let sent = {list = [1, 2]}
subscribe("copy", function(v) { v.list.append(3); print($"copy: {v == sent} {v.list.len()}\n") })
send("copy", sent)
print($"original: {sent.list.len()}\n")
subscribe("fn", @(v) print("not reached\n"))
try
  send("fn", {f = @() 1})
catch (e)
  print($"fn: {e.errMsg.slice(0, 17)}\n")

// a handler that sends while a delivery runs
subscribe("outer", function(v) { print($"inner count {send("inner", v + 1)}\n") })
subscribe("inner", @(v) print($"inner got {v}\n"))
print($"outer count {send("outer", 1)}\n")
