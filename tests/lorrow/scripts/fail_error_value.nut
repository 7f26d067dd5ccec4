// a non-string error value and frames deeper than the ten listed with locals
local function deep(n) {
  local level = n
  if (n == 0)
    throw {code = 7}
  deep(n - 1)
}
deep(11)
