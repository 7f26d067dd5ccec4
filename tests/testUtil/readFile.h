#pragma once
// Whole-file reads for checks on what a program wrote: the bytes as they are on disk.
#include <string>

namespace testutil
{
// The bytes of PATH into OUT; false, OUT empty, when it cannot be opened.
bool readFile(const std::string &path, std::string &out);
// The bytes of PATH, "" when it cannot be opened.
std::string readFile(const std::string &path);
} // namespace testutil
