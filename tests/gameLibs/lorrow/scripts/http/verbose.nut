// lorrow-host: --pump --http-verbose
// Verbose logging shows the steps, but no body, credential header value, user, password or query.
let http = require("tarsel.http")
let { getenv } = require("system")
let U = getenv("WEBSTUB_URL")
let withUser = U.replace("http://", "http://alice:pw-secret@")
http.request({url=$"{U}/echo?token=abc#frag-secret", data="private-body",
  headers={Authorization="Bearer s3cret", Cookie="jar=cookie-secret", ["Proxy-Authorization"]="Basic proxy-secret"},
  callback=function(r) {
    print($"echoed: {r.status} {r.body.as_string().indexof("private-body") != null}\n")
    http.request({url=$"{withUser}/cookie", method="GET", callback=function(r2) {
      print($"cookie reply: {r2.status} {r2.headers?["Set-Cookie"] == "session=zzsecret"}\n")
      http.request({url=$"{U}/redir-same?again=query-secret", method="GET", callback=@(r3) print($"redirected: {r3.status}\n")})
    }})
  }})
