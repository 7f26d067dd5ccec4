::incRuns <- (getroottable().rawin("incRuns") ? ::incRuns : 0) + 1
print("inc ran " + ::incRuns + "\n")
