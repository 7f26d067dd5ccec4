// "base64" and "hash": texts, DataBlocks and blobs as Base64; MD5 and SHA-1 as hex
let base64 = require("base64")
let hash = require("hash")
let DataBlock = require("DataBlock")
foreach (s in ["", "a", "ab", "abc", "abcd", "a\x00b"])
  print($"encodeString {s.len()} bytes: '{base64.encodeString(s)}'\n")
foreach (t in ["YQ==", "YWJj\nZGVm", "YQ\n", "YQ", "YWI", "YW JjZA==", "YWJj=ZGVm", "====", "", "AGJj", "YWJjZA\t=", "Y"])
  print($"decodeString '{t.replace("\n", "\\n").replace("\t", "\\t")}': '{base64.decodeString(t)}'\n")
print($"md5 abc {hash.md5("abc")}\nmd5 empty {hash.md5("")}\nsha1 abc {hash.sha1("abc")}\nsha1 empty {hash.sha1("")}\n")
print($"md5 with a zero byte {hash.md5("a\x00b")} sha1 {hash.sha1("a\x00b")}\n")
let b = blob()
b.writen(0x00610062, 'i')
print($"encodeBlob {base64.encodeBlob(b)} (size {b.len()})\n")
let blk = DataBlock()
blk.setInt("n", 5)
let bin = base64.encodeBlk(blk)
print($"encodeBlk starts with the binary format byte: {bin.slice(0, 2) == "AQ"}\n")
foreach (v in [{b = [1, 2], a = 0.5}, [1, "x", null], null, 5, "s\"q", true, {}, {n = {m = "é"}}]) {
  let e = base64.encodeJson(v)
  print($"encodeJson {e} -> {base64.decodeString(e)}\n")
}
let cases = [
  @() base64.encodeJson(),
  @() base64.encodeJson(1, 2),
  @() base64.encodeBlk(null),
  @() base64.encodeBlk({}),
  @() base64.encodeBlob({}),
  @() base64.encodeBlob(null),
  @() base64.encodeBlob(blk),
  @() base64.encodeBlob(blob.instance()),
  @() base64.encodeString(1),
  @() base64.decodeString(null),
  @() base64.encodeString("a", "b"),
  @() hash.md5(1),
  @() hash.sha1(),
]
foreach (i, f in cases) {
  try { f(); print($"{i}: no error\n") } catch (e) { print($"{i}: {e}\n") }
}
