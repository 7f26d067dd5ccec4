#pragma once
// Signature checks of zip packages: an RSA/SHA-256 signature in the zip comment, "zipsign:" + Base64.
#include <cstdint>
#include <string>
#include <vector>

// Checks against the launcher's built-in public key; each logs its outcome at the debug level.
bool verifyZipFile(const char *path);
bool verifyZipBuffer(const std::vector<uint8_t> &bytes);

// The same against a given PEM public key (the signing tool's own check).
bool verifyZipFileWithKey(const char *path, const std::string &pubkey_pem);

// The built-in public key as PEM text.
const std::string &launcherPublicKeyPem();
// The key file's text, compiled in from the source configure generates.
const char *launcherPublicKeyText();
