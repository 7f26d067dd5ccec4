// Loading the HTML engine: one dlopen for the process, its table kept.
#include "launcher/window/sciterHost.h"

#include "engine2/base/debugLog.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#ifndef SK_SCITER_LIBRARY
// Used when the build defines no name of its own; setSciterLibraryName(nullptr) returns to
// whichever name was compiled in.
#define SK_SCITER_LIBRARY "sciter-linux-64.so"
#endif

namespace
{
std::string libraryName = SK_SCITER_LIBRARY;
const ISciterAPI *api = nullptr;

// The text goes through "%s" so that percent signs in an engine line are not read as formats.
void forward_engine_line(const char *line, void *) { debug("%s", line); }

std::string executable_folder()
{
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    return ".";
  std::string path(buf, size_t(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}
} // namespace

const char *sciterLibraryName() { return libraryName.c_str(); }
void setSciterLibraryName(const char *name)
{
  libraryName = name ? name : SK_SCITER_LIBRARY;
  api = nullptr;
}

const ISciterAPI *loadSciterApi(const std::string &name, const std::string &folder, std::string &error)
{
  // The order is the search order, and the first library that loads wins. A bare name without a
  // slash makes dlopen search the system's library paths.
  const std::string candidates[] = {name, folder + "/" + name, folder + "/../Frameworks/" + name, folder + "/../../../" + name};
  void *lib = nullptr;
  for (const std::string &c : candidates)
    if ((lib = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr)
      break;
  char line[1024];
  if (!lib)
  {
    snprintf(line, sizeof(line), "[%s] Unable to load library: %s\n", "SAPI", name.c_str());
    error = line;
    return nullptr;
  }
  SciterApiFunc entry = reinterpret_cast<SciterApiFunc>(dlsym(lib, "SciterAPI"));
  const ISciterAPI *table = entry ? entry() : nullptr;
  // A table of another version is refused with the same message as a missing entry. The library is
  // closed only on this path: on success the table must stay mapped for as long as it is used.
  if (!table || table->version != SCITER_API_VERSION)
  {
    snprintf(line, sizeof(line), "[%s] Unable to get symbol: %s\n", "SAPI", "SciterAPI");
    error = line;
    dlclose(lib);
    return nullptr;
  }
  return table;
}

const ISciterAPI *SAPI()
{
  if (api)
    return api;
  std::string error;
  api = loadSciterApi(libraryName, executable_folder(), error);
  // Ending the process here means that callers of SAPI() need no null test.
  if (!api)
  {
    // standard error is /dev/null in the launcher: the log must tell why it ended
    fputs(error.c_str(), stderr);
    std::string text = error.substr(0, error.size() - 1);
    debug("%s", text.c_str());
    flushDebugFile();
    // no static destructors: threads already started (HTTP, watchdog) must not hold the exit up
    _exit(1);
  }
  // Reached once per load, since later calls return the kept table above.
  api->SciterSetLogSink(forward_engine_line, nullptr);
  return api;
}
