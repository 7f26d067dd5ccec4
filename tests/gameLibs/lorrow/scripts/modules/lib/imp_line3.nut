import "math"
import "string"
throw "error on line three"
