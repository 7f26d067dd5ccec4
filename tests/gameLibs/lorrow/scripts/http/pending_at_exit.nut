// A request still pending when the script host ends is aborted and calls no script.
let http = require("tarsel.http")
let { getenv } = require("system")
http.request({url=$"{getenv("WEBSTUB_URL")}/slow", method="GET", callback=@(r) print("callback: not reached\n")})
print("left pending\n")
