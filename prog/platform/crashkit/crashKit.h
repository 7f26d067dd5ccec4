#pragma once
// In-process crash handler: catches fatal signals, writes "<uuid>.dmp" from a thread of its own and calls
// back. Everything the dump needs is allocated at install; nothing in the crash path allocates.
#include <cstdint>
#include <string>

namespace crashkit
{
// Called before a dump is written; false skips the dump (the callback still runs, with success false).
using FilterCallback = bool (*)(void *context);
// Called after the dump, on the handler thread; DUMP_ID is the file name without ".dmp". The answer is the
// handler's verdict on the dump.
using DumpCallback = bool (*)(const char *dump_folder, const char *dump_id, void *context, bool succeeded);

class ExceptionHandler
{
public:
  // Starts the handler thread; with INSTALL the signal handlers are installed at once.
  ExceptionHandler(const std::string &dump_folder, FilterCallback filter, DumpCallback callback, void *context, bool install);
  // Restores the previous signal actions and ends the handler thread.
  ~ExceptionHandler();
  ExceptionHandler(const ExceptionHandler &) = delete;
  ExceptionHandler &operator=(const ExceptionHandler &) = delete;

  // Writes a dump of the calling thread now, through the handler thread; returns when the callback returned.
  bool writeDump();
  bool isInstalled() const { return installed; }
  const std::string &dumpFolder() const { return folder; }

  // The signals caught.
  static constexpr int SIGNALS[] = {11 /*SEGV*/, 7 /*BUS*/, 4 /*ILL*/, 8 /*FPE*/, 6 /*ABRT*/};

private:
  friend struct HandlerAccess;
  bool install();
  void uninstall();

  std::string folder;
  FilterCallback filter;
  DumpCallback callback;
  void *context;
  bool installed = false;
};

// The dump's first line, the mark of the form.
inline constexpr const char DUMP_MAGIC[] = "SKCRASHDUMP 1";
} // namespace crashkit
