#no-plus-concat
import "math"
return "a" + 1
