// names that leave the root folder are not readable
foreach (name in ["../modules/require_basics.nut", "lib/../lib/counted.nut", "/etc/passwd.nut"])
  print($"{name}: {require_optional(name) == null ? "null" : "loaded"}\n")
require("../x.nut")
