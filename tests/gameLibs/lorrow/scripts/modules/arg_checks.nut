// Natives of the system, time, random and file modules refuse a wrong argument type: by the
// argument checks of bound functions where they have no type mask, by the VM where they have one.
let sys = require("tarsel.system")
let time = require("tarsel.time")
let rnd = require("tarsel.random")
let fs = require("tarsel.fs")
let calls = [
  ["fs.file_exists(5)", @() fs.file_exists(5)],
  ["fs.mkdir(null)", @() fs.mkdir(null)],
  ["fs.read_text_from_file(5)", @() fs.read_text_from_file(5)],
  ["fs.find_files(5)", @() fs.find_files(5)],
  ["sys.exit(\"3\")", @() sys.exit("3")],
  ["sys.exit(true)", @() sys.exit(true)],
  ["sys.get_arg_value_by_name(1)", @() sys.get_arg_value_by_name(1)],
  ["sys.get_all_arg_values_by_name(1)", @() sys.get_all_arg_values_by_name(1)],
  ["sys.set_app_window_title([])", @() sys.set_app_window_title([])],
  ["time.format_unixtime(1, 0)", @() time.format_unixtime(1, 0)],
  ["time.format_unixtime(\"%Y\", \"0\")", @() time.format_unixtime("%Y", "0")],
  ["time.unixtime_to_utc_timetbl(\"0\")", @() time.unixtime_to_utc_timetbl("0")],
  ["rnd.rnd_int(1, \"6\")", @() rnd.rnd_int(1, "6")],
  ["rnd.rnd_float(true, 1.0)", @() rnd.rnd_float(true, 1.0)],
  ["rnd.set_rnd_seed(null)", @() rnd.set_rnd_seed(null)],
  ["rnd.uint_noise2D(1, 2, {})", @() rnd.uint_noise2D(1, 2, {})],
]
foreach (c in calls) {
  try {
    c[1]()
    print($"{c[0]}: no error\n")
  } catch (e) {
    print($"{c[0]}: {e}\n")
  }
}
print($"good arguments: {fs.file_exists("arg_checks.nut")} {time.format_unixtime("%Y", 0)} {sys.exit(2.9)}\n")
