require("a.nut")
