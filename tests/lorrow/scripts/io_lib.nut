let dir = getenv("LORROW_TMP")
let writeBytes = function(name, bytes, text = "") {
  let f = file(dir + "/" + name, "wb")
  foreach (b in bytes) f.writen(b, 'b')
  f.writestring(text)
  f.close()
  return dir + "/" + name
}
let utf16 = function(name, bom, text, bigEndian) {
  let f = file(dir + "/" + name, "wb")
  foreach (b in bom) f.writen(b, 'b')
  foreach (c in text) {
    if (bigEndian) f.writen(swap2(c), 'w')
    else f.writen(c, 'w')
  }
  f.close()
  return dir + "/" + name
}
let tryLoad = function(label, path) {
  try {
    let fn = loadfile(path)
    print(label + ": " + fn.call(this) + "\n")
  } catch (e) print(label + ": " + e + "\n")
}
tryLoad("plain", writeBytes("plain.nut", [], "return 1 + 1"))
tryLoad("utf-8 mark", writeBytes("bom.nut", [0xEF, 0xBB, 0xBF], "return \"\xc3\xa9\".len()"))
tryLoad("bad mark", writeBytes("badbom.nut", [0xEF, 0xBB, 0x41], "return 0"))
tryLoad("short mark", writeBytes("shortbom.nut", [0xEF, 0xBB]))
tryLoad("one byte", writeBytes("one.nut", [], "1"))
tryLoad("empty", writeBytes("empty.nut", []))
tryLoad("utf-16 le", utf16("le.nut", [0xFF, 0xFE], "return 1", false))
tryLoad("utf-16 be", utf16("be.nut", [0xFE, 0xFF], "return 2", true))
tryLoad("utf-16 odd byte", writeBytes("odd.nut", [0xFF, 0xFE, 'r', 0, 'e', 0, 't', 0, 'u', 0, 'r', 0, 'n', 0, ' ', 0, '5', 0, '5']))
let wide = file(dir + "/wide.nut", "wb")
foreach (u in [0xFEFF, 'r', 'e', 't', 'u', 'r', 'n', ' ', 0x263A]) wide.writen(u, 'w')
wide.close()
tryLoad("utf-16 wide char", dir + "/wide.nut")
tryLoad("missing", dir + "/missing.nut")
try file(dir + "/missing.txt", "r") catch (e) print("file: " + e + "\n")
try file(1, 2) catch (e) print("file: " + e + "\n")

// compiled closures load back whatever the name
let compiled = dir + "/compiled.txt"
print("written back: " + (writeclosuretofile(compiled, @(a) a * 3) != null) + "\n")
tryLoad("compiled", compiled)
print("compiled call: " + loadfile(compiled)(7) + "\n")
let head = file(compiled, "rb")
print("tag " + head.readn('w') + " len>2 " + (head.len() > 2) + "\n")
head.close()

// dofile runs with the caller's this
let env = {marker = "env"}
print("dofile: " + dofile.call(env, writeBytes("this.nut", [], "return this")).marker + "\n")
print("dofile value: " + dofile(writeBytes("val.nut", [], "return 40 + 2")) + "\n")

// file as a stream
let rw = file(dir + "/data.bin", "wb+")
rw.writen(0x01020304, 'i')
rw.writestring("tail")
print("len " + rw.len() + " tell " + rw.tell() + " eos " + rw.eos() + "\n")
rw.seek(0)
print("first " + rw.readn('i') + " rest " + rw.readblob(10).as_string() + " flush " + rw.flush() + "\n")
rw.seek(-2, 'e')
print("last two " + rw.readblob(2).as_string() + "\n")
try clone rw catch (e) print(e + "\n")
print(typeof rw + " " + (rw instanceof stream) + "\n")
rw.close()
try rw.tell() catch (e) print("closed: " + e + "\n")
stdout.writestring("to stdout\n")
stdout.close()
stdout.writestring("still open\n")
stdout.flush()
