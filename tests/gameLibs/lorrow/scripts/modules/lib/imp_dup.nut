import "math" as m
import "string" as m
