import "math"
return math.abs(-1)
