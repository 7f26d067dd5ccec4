// lorrow-host: --pump --http-allow 127.0.0.1 --http-allow Other.Example
let http = require("tarsel.http")
let { getenv } = require("system")
let U = getenv("WEBSTUB_URL")
let port = U.slice(U.indexof("127.0.0.1:") + 10)

foreach (url in ["ftp://127.0.0.1/x", "127.0.0.1/x", "http:127.0.0.1/x", "http:/127.0.0.1/x", "http://user@127.0.0.1/x",
                 "http://user:pw@127.0.0.1/x", $"http://localhost:{port}/echo", "https://example.com/x", "http://other.example.evil/",
                 "http:///x", "https://?q"]) {
  try {
    http.request({url=url})
    print($"{url}: accepted\n")
  } catch (e)
    print($"{url}: {e}\n")
}
// scheme and host in any case pass
let steps = []
local step = 0
let next = function() {
  if (step < steps.len())
    steps[step++]()
}
steps.append(@() http.request({url=$"HTTP://127.0.0.1:{port}/echo", method="GET", callback=function(r) {
  print($"capital scheme: status {r.status} code {r.http_code}\n")
  next()
}}))
// a redirect to a host off the list ends as FAILED before anything reaches it
steps.append(@() http.request({url=$"{U}/redir", method="GET", callback=function(r) {
  print($"redirect to localhost: status {r.status} code {r.http_code} body {"body" in r}\n")
  next()
}}))
// one to an allowed host is followed
steps.append(@() http.request({url=$"{U}/redir-same", method="GET", callback=function(r) {
  print($"redirect to 127.0.0.1: status {r.status} code {r.http_code}\n")
  next()
}}))
steps.append(function() {
  let f = file(getenv("WEBSTUB_LOG"), "r")
  let log = f.readblob(f.len()).as_string()
  f.close()
  print($"target asked: {log.indexof("\\/target\"") != null}, redirect asked: {log.indexof("\\/redir\"") != null}\n")
})
next()
