// The "tarsel.time" and "tarsel.iso8601" native modules: clocks and calendar conversions.
#pragma once

#include <stddef.h>
#include <stdint.h>

class SqModules;

namespace bindlorrow
{
void bind_tarsel_time(SqModules *module_mgr);
void bind_tarsel_iso8601(SqModules *module_mgr);

// ISO-8601 UTC text to milliseconds since 1970; false when unreadable or out of range.
bool iso8601_parse_msec(const char *text, int64_t &msec);
// Milliseconds since 1970 as ISO-8601 UTC text (times before 1970 round down); answers OUT.
const char *iso8601_format_msec(int64_t msec, char *out, size_t size);
} // namespace bindlorrow
