local sum = 0
for (local i = 0; i < 50000000; i++) sum += i
print(sum + "\n")
