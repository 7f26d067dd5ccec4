let state = persist("state", @() { runs = 0 })
state.runs++
print($"counted.nut runs (this is a new table: {this != getroottable()})\n")
return { name = __name__, file = __filename__, rootThis = this == getroottable(), runs = @() state.runs }
