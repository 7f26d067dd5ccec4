// Classic classes and the engine table on the global VM.
local p = Point2(3, 4)
print("" + p.length() + " " + p.norm().x + "\n")
print("" + (Point2(1, 2) * Point2(3, 4)) + "\n")
local c = Point3(1, 0, 0) % Point3(0, 1, 0)
print("" + c.x + "," + c.y + "," + c.z + "\n")
print("" + Color4(1, 2, 3).a + "\n")
local b = BBox2(Point2(0, 0), 2.0)
print("" + b.left() + " " + b.bottom() + "\n")
try {
  Point2(1, 2) + {}
} catch (e) {
  print(e + "\n")
}
tarsel.debug("hi")
math.init_rnd(1)
print("" + math.rnd() + " " + math.norm_s_ang(-7) + "\n")
local s = BezierSpline([Point3(0, 0, 0), Point3(1, 0, 0), Point3(2, 0, 0)])
print("" + s.len + "\n")
local blk = DataBlock()
blk.x = 3000000000
blk.loadFromText("c:c=128,255,0,0", 15)
print(blk.getParamTypeAnnotation(0) + " " + blk.c.a + "\n")
