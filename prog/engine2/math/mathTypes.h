#pragma once

// All math value types in one include.
#include "engine2/math/bbox.h"
#include "engine2/math/bsphere.h"
#include "engine2/math/color.h"
#include "engine2/math/dpoint3.h"
#include "engine2/math/e3dcolor.h"
#include "engine2/math/ipoint.h"
#include "engine2/math/plane3.h"
#include "engine2/math/point2.h"
#include "engine2/math/point3.h"
#include "engine2/math/point4.h"
#include "engine2/math/quat.h"
#include "engine2/math/tmatrix.h"
#include "engine2/math/tmatrix4.h"
