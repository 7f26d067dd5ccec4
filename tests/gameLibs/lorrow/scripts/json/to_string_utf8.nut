// json.to_string of text that is not UTF-8: each ill-formed sequence is one U+FFFD and every byte after it
// is read afresh; well-formed text is written as before
let json = require("json")
let cases = [
  ["a lead byte before ASCII", "\xc3A"],
  ["a lead byte before a quote", "\xc3\""],
  ["above U+10FFFF", "\xf4\x90\x80\x80z"],
  ["a three-byte lead cut short", "\xe2\x82x"],
  ["an overlong slash", "\xc0\xafy"],
  ["a surrogate", "\xed\xa0\x80w"],
  ["stray continuation bytes", "\x80\x80v"],
  ["a byte that leads nothing", "\xffu"],
  ["cut at the end", "t\xf0\x9f\x98"],
  ["well-formed", "\u00e9\u20ac\xf0\x9f\x98\x80"],
]
foreach (c in cases)
  print($"{c[0]}: {json.to_string([c[1]])} {json.to_string({[c[1]] = 1})}\n")
