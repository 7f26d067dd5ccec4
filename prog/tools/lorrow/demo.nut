// Demo for tools/run.sh: a few library calls and the time of day.
let d = date()
print(format("lorrow %s, %04d-%02d-%02d %02d:%02d\n", getbuildinfo().version, d.year, d.month + 1, d.day, d.hour, d.min))
let words = split_by_chars("the quick brown fox", " ")
print(format("%d words, longest starts at %d\n", words.len(), regexp("\\w\\w\\w\\w\\w").search("the quick brown fox").begin))
let b = blob()
foreach (w in words) b.writestring(w)
print(format("blob of %d bytes, sqrt(2) = %.4f, args: %d\n", b.len(), sqrt(2), vargv.len()))
