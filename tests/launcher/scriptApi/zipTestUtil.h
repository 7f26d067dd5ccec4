#pragma once
// Zip files built with libzip for the package tests.
#include <string>
#include <utility>
#include <vector>

namespace ziptest
{
typedef std::vector<std::pair<std::string, std::string>> Entries;
// Writes a zip of ENTRIES (name, bytes; a name ending in "/" is a folder) to PATH.
bool writeZip(const std::string &path, const Entries &entries);
std::string readAll(const std::string &path);
void writeAll(const std::string &path, const std::string &bytes);
} // namespace ziptest
