#pragma once
// Conversions between Euler angles, quaternions and rotation matrices.

#include "engine2/math/mathConst.h"
#include "engine2/math/point2.h"
#include "engine2/math/point3.h"
#include "engine2/math/quat.h"
#include "engine2/math/tmatrix.h"

// Euler angles in radians: heading about y, attitude about z, bank about x.
Quat euler_angles_to_quat(float heading, float attitude, float bank);
Quat quat_from_heading(float angle);
Quat quat_from_attitude(float angle);
Quat quat_from_bank(float angle);
Quat quat_from_heading_attitude(float heading, float attitude);
Quat quat_from_attitude_bank(float attitude, float bank);
void quat_to_euler_angles(const Quat &q, float &heading, float &attitude, float &bank);
// The same angles from one four-lane arctangent pass.
void quat_to_euler_angles_fast(const Quat &q, float &heading, float &attitude, float &bank);
void matrix_to_euler_angles(const TMatrix &m, float &heading, float &attitude, float &bank);
// Turns +X to the direction.
Quat direction_to_quat(const Point3 &dir);
// Unsigned angle in [0, pi] in one coordinate plane; axis 1, 2 or 3.
float matrix_axis_rotation_angle(const TMatrix &m, int axis);
float angle_between(const Point3 &a, const Point3 &b);
// (yaw, pitch)
Point2 dir_to_angles(const Point3 &dir);
Point3 angles_to_dir(const Point2 &angles);
void quat_to_axis_angle(const Quat &q, Point3 &axis, float &angle);

// Four-lane atan2 (y, x) with reciprocal estimates.
Vec4f v_atan2(const Vec4f &y, const Vec4f &x);

bool is_angle_after(float a, float b);
bool is_angle_after_deg(float a, float b);
// Ranges (start, end) with open ends; start >= end wraps.
bool is_angle_in_range(const Point2 &range, float angle);
bool is_angle_in_range_deg(const Point2 &range, float angle);
bool angle_ranges_overlap(const Point2 &r1, const Point2 &r2);
bool angle_ranges_overlap_deg(const Point2 &r1, const Point2 &r2);
