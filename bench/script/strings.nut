local count = 0
for (local round = 0; round < 20; round++) {
  let parts = []
  for (local i = 0; i < 20000; i++) parts.append("item" + i)
  let s = ",".join(parts)
  count += s.split(",").len() + s.len()
}
print(count + "\n")
