// The classic math classes of the global VM: Point2, Point3, Color3, Color4, TMatrix,
// BSphere3 and BBox2 in the root table.
#pragma once

namespace bindlorrow
{
void bind_classic_math();
} // namespace bindlorrow
