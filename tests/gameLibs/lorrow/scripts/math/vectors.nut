// tarsel.math through require: classes, operators, module functions.
let { Point2, Point3, Point4, IPoint2, TMatrix, Quat, E3DCOLOR, Color4, cvt, quat_rotation_arc } = require("tarsel.math")

print($"{Point2(1.5, -2)}\n")
print($"{Point3(1, 2, 3) % Point3(4, 5, 6)}\n")
print($"{Point4(1, 2, 3, 4) * Point4(10, 20, 30, 40)}\n")
print($"{IPoint2(1, 2) + IPoint2(10, 2147483647)}\n")
print($"{TMatrix()}\n")
print($"{Quat(1, 2, 3, 4) * Quat(5, 6, 7, 8)}\n")
print($"{E3DCOLOR(255, 128, 0, 64).u}\n")
print($"{Color4(1, 0.5, 0)}\n")
print($"{cvt(2, 10, 0, 100, 200)}\n")
print($"{quat_rotation_arc(Point3(0, 0, 1), Point3(0, 0, -1))}\n")
try {
  Point2(1, 2) * Point3(1, 2, 3)
} catch (e) {
  print($"{e}\n")
}
local p = Point2(3, 4)
p.normalize()
print($"{p} {typeof p}\n")
