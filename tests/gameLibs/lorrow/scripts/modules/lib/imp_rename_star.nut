from "math" import * as m
