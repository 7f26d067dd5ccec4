require("b.nut")
