local function f(n) {
  local no_dump_secret = "hidden"
  local label = "in f"
  local ratio = 0.5
  local flag = true
  local nothing = null
  local list = [1]
  throw "boom"
}
print("before\n")
f(42)
print("never\n")
