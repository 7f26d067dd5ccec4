// _get and _set fallbacks of instances and table delegates
let Bag = class {
  store = null
  constructor() { store = {} }
  function _get(k) { if (k in store) return store[k]; throw null }
  function _set(k, v) { if (k == "bad") throw "refused " + k; store[k] <- v * 2 }
}
let b = Bag()
b.x = 21
print("x = " + b.x + "\n")
try print(b.missing) catch (e) print(e + "\n")
try b.bad = 1 catch (e) print(e + "\n")
let t = {}.setdelegate({ function _get(k) { return "dflt:" + k } })
print(t.anything + "\n")
