// kept comment
from "math" import abs, floor as fl
import "string" as str
import "string" as str // the same value under the same name is no conflict
from "lib/exports_table.nut" import *
import "lib/my.mod.nut"
return { abs = abs(-7) + fl(1.5), strHasFormat = "format" in str, tableSlots = x + y, sameTwice = my.value }
