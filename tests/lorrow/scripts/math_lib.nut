let show = @(x) typeof x + " " + x
let cases = [
  ["floor(2.7)", floor(2.7)], ["ceil(2.1)", ceil(2.1)], ["round(-2.5)", round(-2.5)], ["round(2.5)", round(2.5)],
  ["round(2.4999998)", round(2.4999998)], ["round(-0.4)", round(-0.4)], ["abs(-5)", abs(-5)],
  ["abs(4294967301)", abs(4294967301)], ["abs(-2147483648)", abs(-2147483648)], ["fabs(-1.5)", fabs(-1.5)],
  ["sqrt(16)", sqrt(16)], ["sqrt(-1) is NaN", sqrt(-1) != sqrt(-1)], ["log(0)", log(0)], ["log10(1000)", log10(1000)],
  ["exp(0)", exp(0)], ["pow(2, 10)", pow(2, 10)], ["atan2(1, 1) * 4", atan2(1, 1) * 4], ["sin(0)", sin(0)],
  ["cos(0)", cos(0)], ["tan(0)", tan(0)], ["asin(1) * 2", asin(1) * 2], ["acos(1)", acos(1)], ["atan(0)", atan(0)],
  ["PI == 3.1415927", PI == 3.1415927], ["FLT_MAX == 3.4028234e38", FLT_MAX == 3.4028234e38], ["FLT_MAX == 3.4028235e38", FLT_MAX == 3.4028235e38], ["3.5e38 overflows", 3.5e38 > FLT_MAX], ["RAND_MAX", RAND_MAX],
]
foreach (c in cases) print(c[0] + " = " + show(c[1]) + "\n")
srand(1)
let a = [rand(), rand()]
srand(1)
print("rand repeats " + (a[0] == rand() && a[1] == rand()) + " in range " + (a[0] >= 0 && a[0] <= RAND_MAX) + "\n")
try sqrt("x") catch (e) print(e + "\n")
try sqrt() catch (e) print(e + "\n")
