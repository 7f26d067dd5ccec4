#pragma once

// All math value types in one include.
#include <math/bbox.h>
#include <math/bsphere.h>
#include <math/color.h>
#include <math/dpoint3.h>
#include <math/e3dcolor.h>
#include <math/ipoint.h>
#include <math/plane3.h>
#include <math/point2.h>
#include <math/point3.h>
#include <math/point4.h>
#include <math/quat.h>
#include <math/tmatrix.h>
#include <math/tmatrix4.h>
