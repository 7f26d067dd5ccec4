// lorrow-host: --pump --http-verbose
// Verbose logging of HTTPS transfers: the TLS steps and protocol notes are traced, the requests
// complete, and no body, credential, user, password or query shows.
let http = require("tarsel.http")
let { getenv } = require("system")
let U = getenv("WEBSTUB_URL")
let withUser = U.replace("https://", "https://bob:tls-pw-secret@")
http.request({url=$"{U}/echo?key=tls-query-secret#tls-frag-secret", data="tls-private-body",
  headers={Authorization="Bearer tls-bearer-secret", ["X-Api-Key"]="tls-api-secret"},
  callback=function(r) {
    print($"echoed: {r.status} {r.body.as_string().indexof("tls-private-body") != null}\n")
    http.request({url=$"{withUser}/login?next=tls-next-secret", method="GET",
      callback=@(r2) print($"login: {r2.status} {r2.headers?["Set-Cookie"] == "session=tls-cookie-secret"}\n")})
  }})
