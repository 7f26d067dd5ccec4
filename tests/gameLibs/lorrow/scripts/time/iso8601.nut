// ISO-8601 texts to and from milliseconds
let iso = require("tarsel.iso8601")
let cases = ["2020-01-02T03:04:05.678Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.001Z", "2013-13-01T00:00:00Z",
  "1899-01-01T00:00:00Z", "2020-01-01T24:00:00Z", "2020-02-30T00:00:00Z", "2020-01-02T03:04:05", "junk", "1969-12-31T23:59:59.500Z"]
foreach (c in cases)
  print($"{c}: msec {iso.parse_msec(c)} sec {iso.parse_unix_time(c)}\n")
print($"{iso.parse_msec(5)} {iso.parse_msec(null)}\n")
foreach (ms in [1577934245678, 1577934245000, 0, -500, -1000, 1.5, true])
  print($"format_msec({ms}): {iso.format_msec(ms)}\n")
print($"format_unix_time: {iso.format_unix_time(1577934245)}\n")
try { iso.parse_msec() } catch (e) { print($"no argument: {e}\n") }
print($"two arguments: {iso.format_msec(1, 2)} {iso.parse_unix_time("2020-01-02T03:04:05Z", null)}\n")
