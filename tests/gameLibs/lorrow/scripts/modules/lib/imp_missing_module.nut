import "lib/none.nut"
