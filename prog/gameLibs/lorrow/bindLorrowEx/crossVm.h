// Copies of script values between VMs of one process (VMs share no objects), and
// calls of a function of another VM with copied arguments and result.
#pragma once

#include "lorrow/lorrow.h"

class DynString;

// Containers nested deeper than this are not copied (a value may contain itself).
inline constexpr int CROSS_COPY_MAX_DEPTH = 256;

// Pushes exactly one value onto DEST (the copy, or null or a partly filled container
// on failure) and leaves SRC's stack as it was. True when every value was copied;
// ERR, when given, then holds the description of the last value that was not.
bool cross_push_value(SQVM *src, SQInteger idx, SQVM *dest, DynString *err = nullptr);

// Body of a native of SRC: index 2 is the name or name path in START (a DEST value),
// the arguments follow. A missing function yields null without an error.
SQInteger cross_call_function(SQVM *src, SQVM *dest, const tagSQObject &start);
