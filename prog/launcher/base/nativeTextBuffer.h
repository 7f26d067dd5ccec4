#pragma once
// The process-wide buffer through which string-returning natives hand back their text (main thread only).
#include <cstddef>

// Copies SIZE bytes of DATA and a zero byte; answers the buffer's text ("" when empty).
const char *setNativeText(const char *data, size_t size);
