// format: conversions, flags and every error
let cases = [
  ["%5.2f|%-4d|%s|%%|%x", 3.14159, 7, "ab", 255],
  ["%d", 2.9],
  ["%c", 321],
  ["%+05d|%X|%o|%i", 42, 255, 8, -3],
  ["%.3e|%g", 1234.5, 0.5],
  ["%-6s|%6s|", "ab", "cd"],
  ["%d", 9223372036854775807],
  ["%s", 5],
  ["%ld", 1],
  ["%d"],
  ["%100d", 1],
  ["%1.100f", 1.0],
  ["%d", "x"],
  ["%f", "x"],
  ["%------------------------d", 1],
  ["no conversions"],
]
foreach (c in cases) {
  try print(format.acall([null].extend(c)) + "\n")
  catch (e) print("error: " + e + "\n")
}
printf("printf %d%s\n", 1, "x")

// strip, split, escape, prefixes
let show = @(a) "[" + ", ".join(a.map(@(x) "'" + x + "'")) + "]"
print(show(split_by_chars("a,,b,", ",")) + "\n")
print(show(split_by_chars("a,,b,", ",", true)) + "\n")
print(show(split_by_chars(",a", ",")) + "\n")
print(show(split_by_chars("a b;c", " ;")) + "\n")
print(show(split_by_chars("", ",")) + "\n")
try split_by_chars("a", "") catch (e) print(e + "\n")
print("'" + strip("   ") + "' '" + strip(" \t a b \r\n") + "' '" + lstrip(" a ") + "' '" + rstrip(" a ") + "'\n")
print(escape("a\nb\xe9") + "|" + escape("q\"'\\\t\x01") + "|" + escape("plain") + "|" + escape("") + "|\n")
print(startswith("abc", "") + " " + startswith("abc", "ab") + " " + startswith("a", "ab") + " "
  + endswith("abc", "bc") + " " + endswith("c", "abc") + " " + endswith("abc", "") + "\n")
