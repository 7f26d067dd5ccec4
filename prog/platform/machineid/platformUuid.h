#pragma once
// Stable identifier of this computer, shown as an upper-case UUID
// (8-4-4-4-12 hex digits); empty when none can be read.
#include <string>

namespace platid
{
std::string platformUuid();
// Formats 32 hexadecimal digits as an upper-case UUID; empty for anything else.
std::string uuidFromMachineId(const std::string &text);
} // namespace platid
