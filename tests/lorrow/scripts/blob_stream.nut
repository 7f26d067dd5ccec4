let b = blob(4)
b.writen(0x11223344, 'i')
print("len " + b.len() + " tell " + b.tell() + " eos " + b.eos() + "\n")
b.seek(0)
print("bytes " + b.readn('b') + " " + b.readn('b') + " " + b.readn('w') + "\n")
try b.readn('b') catch (e) print(e + "\n")
try b.readn('q') catch (e) print(e + "\n")
try b.writen(1, 'q') catch (e) print(e + "\n")
try b.seek(0, 'x') catch (e) print(e + "\n")

// every number format round-trips
let fmts = [[200, 'b'], [-5, 'c'], [-300, 's'], [65000, 'w'], [-70000, 'i'], [1 << 40, 'l'], [1.5, 'f'], [2.25, 'd']]
let w = blob()
foreach (f in fmts) w.writen(f[0], f[1])
print("written " + w.len() + ":")
w.seek(0)
foreach (f in fmts) print(" " + w.readn(f[1]))
print(" " + typeof w.readn.call(w.seek(-8, 'e') == 0 ? w : null, 'd') + "\n")

// growth, resize, seeks
let g = blob()
g.writestring("0123456789")
print("size " + g.len() + "\n")
g.writen(1, 'b')
print("size " + g.len() + "\n")
let r = blob(4)
r.resize(100)
print("resize up " + r.len() + "\n")
r.seek(3)
r.resize(2)
print("resize down " + r.len() + " tell " + r.tell() + "\n")
print("seek " + g.seek(1, 'e') + " " + g.seek(-1, 'e') + " tell " + g.tell() + " " + g.seek(-20, 'c') + " "
  + g.seek(12) + " " + g.seek(2, 'c') + " tell " + g.tell() + "\n")

// readblob, writeblob, as_string, indexing, iteration
g.seek(0)
let part = g.readblob(100)
print("readblob " + part.len() + " '" + escape(part.as_string()) + "'\n")
try g.readblob(1) catch (e) print(e + "\n")
let dst = blob()
print("writeblob " + dst.writeblob(part) + " " + dst.len() + "\n")
try dst.writeblob("x") catch (e) print(e + "\n")
let five = blob(5)
local assigned = (five[4] = 300)
print(assigned + " " + five[4] + "\n")
try five[10] catch (e) print(e + "\n")
try five[-1] = 1 catch (e) print(e + "\n")
try five.foo catch (e) print("missing: " + e + "\n")
local items = []
foreach (i, v in dst) if (i < 3) items.append(i + ":" + v)
print(" ".join(items) + "\n")
local n = 0
foreach (i, v in blob()) n++
print("empty iterations " + n + " blob(3,7) len " + blob(3, 7).len() + "\n")
try blob(-1) catch (e) print(e + "\n")

// byte swaps and casts
let s5 = blob()
s5.writestring("ABCDE")
s5.swap2()
print(s5.as_string() + " ")
s5.swap4()
print(s5.as_string() + "\n")
print(swap2(0x00FF) + " " + swap4(1) + " " + casti2f(castf2i(1.5)) + " " + castf2i(1.0) + " "
  + swapfloat(swapfloat(2.5)) + "\n")
let c = clone dst
c[0] = 'z'
print("clone " + c.as_string() + " original " + dst.as_string() + "\n")
print(typeof dst + " " + (dst instanceof blob) + " " + (dst instanceof stream) + "\n")
try blob.readn.call({}, 'b') catch (e) print(e + "\n")
let empty = blob()
empty.resize(8)
print("empty resized " + empty.len() + " '" + empty.as_string() + "' " + empty.eos() + "\n")
