from "lib/exports_array.nut" import *
