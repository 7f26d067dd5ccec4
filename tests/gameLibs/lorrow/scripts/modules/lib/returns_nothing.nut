print("returns_nothing.nut runs\n")
