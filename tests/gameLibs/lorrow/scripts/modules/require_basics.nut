// require, require_optional, the module cache and the names a module sees
print($"main: __name__={__name__} root this={this == getroottable()}\n")
let a1 = require("lib/counted.nut")
let a2 = require("lib/counted.nut")
print($"same exports: {a1 == a2}, runs: {a1.runs()}\n")
print($"module sees: {a1.name} {a1.file} this is root: {a1.rootThis}\n")

try { require("no.such") } catch (e) { print($"require: {e}\n") }
print($"require_optional(\"no.such\"): {require_optional("no.such")}\n")
print($"require_optional(\"lib/missing.nut\"): {require_optional("lib/missing.nut")}\n")
try { require("lib/missing.nut") } catch (e) { print($"require missing: {e}\n") }

let n1 = require("lib/returns_nothing.nut")
let n2 = require("lib/returns_nothing.nut")
print($"no exports: {n1} {n2}\n")

let names = require("lorrow.native_modules")
let sorted = clone names
sorted.sort()
print($"native module names sorted: {", ".join(names) == ", ".join(sorted)}, with math and modules: {names.contains("math") && names.contains("modules")}\n")
print($"get_native_module_names: {", ".join(require("modules").get_native_module_names()) == ", ".join(names)}\n")
print($"math.abs: {require("math").abs(-4)}\n")
try { require(5) } catch (e) { print($"bad argument: {e}\n") }
