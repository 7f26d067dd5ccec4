// lorrow-host: --pump --http-allow LocalHost
// host names on the allow-list are compared without letter case
let http = require("tarsel.http")
let { getenv } = require("system")
let U = getenv("WEBSTUB_URL")
let port = U.slice(U.indexof("127.0.0.1:") + 10)
http.request({url=$"Http://localHOST:{port}/echo", method="GET", callback=@(r) print($"mixed case: status {r.status} code {r.http_code}\n")})
try http.request({url=U}) catch (e) print($"{e.slice(0, 30)}\n")
