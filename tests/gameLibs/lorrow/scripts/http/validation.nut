// lorrow-host: --pump
let http = require("tarsel.http")
let { getenv } = require("system")
let U = getenv("WEBSTUB_URL")

let cases = [
  ["empty url", {url=""}],
  ["no url", {method="GET"}],
  ["null url", {url=null}],
  ["lower-case method", {url=$"{U}/echo", method="get"}],
  ["other method", {url=$"{U}/echo", method="PUT"}],
  ["array data", {url=$"{U}/echo", data=[1]}],
  ["integer data", {url=$"{U}/echo", data=5}],
  ["bool data", {url=$"{U}/echo", data=true}],
  ["integer header name", {url=$"{U}/echo", headers={[1]="a"}}],
  ["string callback", {url=$"{U}/echo", callback="f"}],
  ["integer event id", {url=$"{U}/echo", respEventId=5}],
]
foreach (c in cases) {
  try {
    http.request(c[1])
    print($"{c[0]}: accepted\n")
  } catch (e)
    print($"{c[0]}: {e}\n")
}
try http.request(5) catch (e) print($"not a table: {e}\n")
try http.abort("x") catch (e) print($"abort text: {e}\n")
// the url is converted as a script value; url and method are read without the delegate
let withDelegate = {method="GET"}.setdelegate({url=$"{U}/echo"})
try http.request(withDelegate) catch (e) print($"url in the delegate: {e}\n")
// headers and context are read through the delegate
let proto = {headers={["X-From-Delegate"]="yes"}, context="from delegate"}
let req = {url=$"{U}/echo", callback=function(r) {
  print($"delegated: context {r.context} header {r.body.as_string().indexof("X-From-Delegate") != null}\n")
  // the server saw this request only: none of the refused ones started a transfer
  let f = file(getenv("WEBSTUB_LOG"), "r")
  let log = f.len() > 0 ? f.readblob(f.len()).as_string() : ""
  f.close()
  print($"requests the server got: {log.split("\n").filter(@(l) l != "").len()}\n")
}}
http.request(req.setdelegate(proto))
