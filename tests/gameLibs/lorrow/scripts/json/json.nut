let json = require("json")

let show = @(v) print($"{json.to_string(v)}|\n")
show({b=[1,2], a=0.5})
show({x=0.1})
let keyed = {}
keyed[1] <- "int"
keyed[1.5] <- "float"
keyed[true] <- "bool"
show(keyed)
show(5)
show("a\"b\n\u00e9")
show(null)
show([1.0, -2, 1e20, false])
show({f=function() {}, n=null, nested={deep=[{}, []]}})
let t = {}
t.me <- t
show(t)
show([t, t])
let shared = {v=1}
show({a=shared, b=shared})

// parse
let p5 = json.parse("5")
print($"{typeof p5} {p5.len()}\n")
print($"{json.parse("null")}\n")
let arr = json.parse("[1, 2.5, \"x\", true, null, {\"k\": [3]}] // trailing comment")
print($"{arr.len()} {arr[0]} {arr[1]} {arr[2]} {arr[3]} {arr[4]} {arr[5].k[0]}\n")
print($"{json.parse("\"a\\u0000b\"").len()}\n")
print($"{json.parse("{\"s\": \"a\\u0000b\"}").s.len()}\n")
print($"{json.parse("{\"big\": 18446744073709551615}").big}\n")
try
  json.parse("[1,")
catch (e)
  print($"error: {e}\n")
print(json.to_string({a=1, list=[1, 2, 3], obj={x="y"}, empty={}, none=[]}, true))
print(json.to_string([[1, 2], 3], true))
print(json.to_string(json.parse("{\"r\": 0.1}")))
print("\n")
local deep = []
local cur = deep
for (local i = 0; i < 300; i++) {
  let next = []
  cur.append(next)
  cur = next
}
let deepText = json.to_string(deep)
print($"deep: {deepText.len()} {deepText.slice(250, 262)}\n")
print(json.to_string("s", true))
