local function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }
let N = vargv.len() > 0 ? vargv[0].tointeger() : 32
print(fib(N) + "\n")
