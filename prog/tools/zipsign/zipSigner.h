#pragma once
// Signing and packing of launcher packages; only the signing tool carries these.
#include <cstddef>
#include <string>

// Signs the finished zip at PACKAGE with the PEM private key at KEY, replacing any
// comment; answers the length of the comment written, 0 on failure (logged).
size_t signZipFile(const char *package, const char *key);

// Zips every file under FOLDER by relative path, sorted, into OUT (replaced).
// On failure answers false with the reason in ERROR.
bool packZipFolder(const std::string &folder, const std::string &out, std::string &error);
