#pragma once
// CA bundles of the HTTP context by host: the launcher's own bundle for the
// content hosts and for every https host the launcher fetches from.
#include <string>

// HOSTS null: the built-in content hosts; COUNT names otherwise. PATH null:
// "../Resources/ca-bundle.crt". False (nothing registered) when no file is there.
bool registerCaBundle(const char *const *hosts, int count, const char *path);
// Once per host of an "https" URL: the bundle's CA file for that host.
void registerCaBundleForUrl(const char *url);

// The bundle's CA file ("Contents/Resources/ca-bundle.crt"); tests may set another.
std::string caBundleFilePath();
void setCaBundleFilePath(const std::string &path);
