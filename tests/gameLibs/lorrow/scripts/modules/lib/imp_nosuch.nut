from "math" import nosuch
