// lorrow-host-tz: EST5EDT,M3.2.0,M11.1.0
// calendar tables in UTC and in a POSIX zone with daylight saving
let t = require("tarsel.time")
let show = @(tbl) $"{tbl.year}-{tbl.month}-{tbl.day} {tbl.hour}:{tbl.min}:{tbl.sec} dow {tbl.dayOfWeek}"
print($"utc year 2021: {t.utc_timetbl_to_unixtime({year = 2021})}\n")
print($"utc 0: {show(t.unixtime_to_utc_timetbl(0))}\n")
print($"utc normalised month 12: {show(t.unixtime_to_utc_timetbl(t.utc_timetbl_to_unixtime({year = 2020, month = 12})))}\n")
foreach (u in [1577934245, 1593561600]) { // winter and summer
  let loc = t.unixtime_to_local_timetbl(u)
  print($"local {u}: {show(loc)} back {t.local_timetbl_to_unixtime(loc)}\n")
}
print($"format: {t.format_unixtime("%Y-%m-%d %H:%M %Z", 1593561600)}\n")
print($"too long: '{t.format_unixtime("%Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M:%S %Y", 0)}'\n")
print($"clock: {type(t.get_time_msec())} {t.get_local_unixtime() > 1600000000}\n")
try { t.unixtime_to_utc_timetbl("x") } catch (e) { print($"{e}\n") }
