// lorrow-host: --pump --timeout 30000
// 100 requests at once, every third aborted at once: each is delivered exactly once.
let http = require("tarsel.http")
let { getenv } = require("system")
let U = getenv("WEBSTUB_URL")
let seen = {}
let byStatus = [0, 0, 0]
local delivered = 0
local wrongContext = 0
let ids = []
for (local i = 0; i < 100; i++) {
  let n = i
  let id = http.request({url=$"{U}/echo?n={n}", method="GET", context=n, callback=function(r) {
    if (r.context != n)
      wrongContext++
    seen[n] <- (seen?[n] ?? 0) + 1
    byStatus[r.status]++
    if (++delivered == 100) {
      let once = seen.len() == 100 && seen.values().filter(@(c) c != 1).len() == 0
      print($"delivered {delivered}, each once {once}, wrong context {wrongContext}\n")
      print($"succeeded {byStatus[0]}, failed {byStatus[1]}, aborted {byStatus[2]}\n")
    }
  }})
  ids.append(id)
  if (n % 3 == 0)
    http.abort(id)
}
print($"ids distinct: {ids.reduce(@(a, id) a.rawin(id) ? a : a.__merge({[id] = true}), {}).len()}\n")
