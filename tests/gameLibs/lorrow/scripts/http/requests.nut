// lorrow-host: --pump
// lorrow-host-exit: 1 (a callback below raises)
let http = require("tarsel.http")
let json = require("json")
let { getenv } = require("system")
let { subscribe } = require("eventbus")
let U = getenv("WEBSTUB_URL")

let steps = []
local step = 0
let next = function() {
  if (step < steps.len())
    steps[step++]()
}
let bodyText = @(r) "body" in r ? r.body.as_string() : "<no body>"
let headerList = @(h) ", ".join(h.map(@(p) $"{p[0]}: {p[1]}"))

// a table body: JSON, its content type, the length as the last header line
steps.append(@() http.request({url=$"{U}/echo", data={a=1}, context="ctx", callback=function(r) {
  let e = json.parse(bodyText(r))
  print($"json post: status {r.status} code {r.http_code} context {r.context} headers {typeof r.headers} body {typeof r.body}\n")
  print($"  {e.method} {e.target} body {e.body}\n")
  print($"  headers {headerList(e.headers)}\n")
  print($"  last {e.headers.top()[0]}: {e.headers.top()[1]}\n")
  next()
}}))
// given content type in other letter case, a string body, header value conversion
steps.append(@() http.request({url=$"{U}/echo", data="x\x00y", headers={["content-type"]="text/plain", ["X-Num"]=5},
  callback=function(r) {
    let e = json.parse(bodyText(r))
    print($"string post: {e.body.len()} bytes, {headerList(e.headers.filter(@(p) p[0] != "Host"))}\n")
    next()
  }}))
// GET and HEAD with data carry no body
steps.append(@() http.request({url=$"{U}/echo", method="GET", data={a=1}, callback=function(r) {
  let e = json.parse(bodyText(r))
  print($"get: {e.method} body '{e.body}' length header {e.headers.filter(@(p) p[0] == "Content-Length").len()}\n")
  next()
}}))
steps.append(@() http.request({url=$"{U}/echo", method="HEAD", data="zzz", callback=function(r) {
  print($"head: status {r.status} code {r.http_code} body {"body" in r}\n")
  next()
}}))
// no method: POST, also without data
steps.append(@() http.request({url=$"{U}/echo", callback=function(r) {
  let e = json.parse(bodyText(r))
  print($"default: {e.method} body '{e.body}'\n")
  next()
}}))
// an empty reply has no body; a 404 is no failure
steps.append(@() http.request({url=$"{U}/empty", method="GET", callback=function(r) {
  print($"empty: status {r.status} code {r.http_code} body {"body" in r}\n")
  next()
}}))
steps.append(@() http.request({url=$"{U}/missing", method="GET", callback=function(r) {
  print($"missing: status {r.status} code {r.http_code} {bodyText(r)}\n")
  next()
}}))
// header values trimmed at the front, blank ones left out, later ones win, names keep their case
steps.append(@() http.request({url=$"{U}/hdr", method="GET", callback=function(r) {
  let h = r.headers
  print($"hdr: X-Two '{h?["X-Two"]}' X-Empty {"X-Empty" in h} X-Same '{h?["X-Same"]}' x-same '{h?["x-same"]}'\n")
  next()
}}))
// a redirect without an allow-list is followed; the header map holds both responses
steps.append(@() http.request({url=$"{U}/redir-same", method="GET", callback=function(r) {
  print($"redirect: status {r.status} code {r.http_code} location {"Location" in r.headers} echo {json.parse(bodyText(r)).target}\n")
  next()
}}))
// abort before the next poll; the result also goes out as an event after the callback
subscribe("result", @(r) print($"event native: status {r.status} context {r.context}\n"), "native")
subscribe("result", @(r) print("event ui: not reached\n"), "ui")
steps.append(function() {
  let id = http.request({url=$"{U}/slow", method="GET", respEventId="result", context=7, callback=function(r) {
    print($"aborted: status {r.status} code {r.http_code}\n")
    next()
  }})
  http.abort(id)
  http.abort(id)
})
local deliveredId = null
steps.append(function() {
  deliveredId = http.request({url=$"{U}/echo", callback=function(r) {
    print($"once {r.status}\n")
    next()
  }})
})
steps.append(function() {
  http.abort(deliveredId) // already delivered: nothing
  print("abort after delivery: nothing\n")
  next()
})
// without an allow-list other schemes are still refused by the transfer
steps.append(@() http.request({url="file:///etc/passwd", method="GET", callback=function(r) {
  print($"file: status {r.status} body {"body" in r}\n")
  next()
}}))
// a failing callback is reported; the event still goes out
subscribe("failing", @(r) print($"event after failing callback: {r.status}\n"))
steps.append(@() http.request({url=$"{U}/echo", respEventId="failing", callback=function cbFails(r) {
  next()
  throw "callback broke"
}}))
steps.append(@() http.request({url=$"{U}/echo", respEventId="no-callback"}))
subscribe("no-callback", function(r) { print($"event only: {r.status} {r.http_code}\n"); next() })
steps.append(@() print($"constants {http.SUCCESS} {http.FAILED} {http.ABORTED}\n"))
next()
