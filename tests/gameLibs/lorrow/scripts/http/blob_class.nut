// lorrow-host: --pump
// The host registers the blob library in the root table and as the "iostream" module: both are the
// one blob class, and a response body of tarsel.http is an instance of it.
let http = require("tarsel.http")
let iostream = require("iostream")
let { getenv } = require("system")
print($"one class: {iostream.blob == ::blob} {::blob(1) instanceof iostream.blob} {iostream.blob(1) instanceof ::blob}\n")
http.request({url=$"{getenv("WEBSTUB_URL")}/echo", method="GET", callback=function(r) {
  print($"body: {typeof r.body} {r.body instanceof ::blob} {r.body instanceof iostream.blob} {r.body.len() > 0}\n")
}})
