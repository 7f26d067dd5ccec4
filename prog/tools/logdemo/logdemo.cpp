// Writes a few lines through the engine log into a log folder and prints the
// resulting file: a quick check that memory, formatter, log and exit work.
//   logdemo [log-folder]   (default: ./logdemo-logs)
// Exit status: 0 the log was written, 1 it could not be, 2 bad usage.

#include "engine2/coreUtil/dynString.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/osApiWrappers/platformHelpers.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <thread>

// Takes the engine log through one full life and judges it by the file it leaves. main starts the
// process services, opens the log, writes from the main thread and a worker, closes the log and
// copies the file to standard output. Usage errors return before any engine call, with the status
// chosen by the stream: 0 for stdout, 2 for stderr.
static int usage(FILE *out)
{
  fprintf(out, "usage: logdemo [log-folder]\n"
               "Writes a few engine log lines into a new file in log-folder (default\n"
               "./logdemo-logs, made when missing) and prints that file.\n");
  return out == stdout ? 0 : 2;
}

int main(int argc, char **argv)
{
  const char *arg = nullptr;
  for (int i = 1; i < argc; i++)
  {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h"))
      return usage(stdout);
    // A lone "-" passes as a folder name.
    if (argv[i][0] == '-' && argv[i][1])
    {
      fprintf(stderr, "logdemo: unknown option: %s\n", argv[i]);
      return usage(stderr);
    }
    if (arg)
    {
      fprintf(stderr, "logdemo: extra argument: %s\n", argv[i]);
      return usage(stderr);
    }
    arg = argv[i];
  }

  init_time_reference();
  remember_main_thread();
  set_quit_program_command_line(argc, argv);
  install_crash_signal_handlers();
  init_quit_critsec();

  DynString folder(arg ? arg : "logdemo-logs");
  if (!folder.endsWith("/"))
    folder += "/";
  start_debug_log(folder.str(), true, false, 0, false);
  set_log_thread_markers(true);

  debug("logdemo started on %s (platform id %d), language %s", platform_name(), platform_id(), get_preferred_language());
  float pos[3] = {1.f, 2.5f, -3.f};
  logmessage(LOGLEVEL_DEBUG, "natural forms: %@ %@ %@ %~p3", 42, "text", 0.25, fmt_arg_ptr(FmtArg::TYPE_POINT3, pos));
  // The format asks for two numbers and gets one, to exercise the formatter's handling of the gap;
  // keep it that way.
  logwarn("a warning with a missing argument: %d %d", 1);
  logerr("an error line");
  logmessage(make_log_tag('D', 'E', 'M', 'O'), "a line on the DEMO channel");

  std::thread worker([] {
    set_log_thread_name("worker");
    debug("hello from a worker thread");
  });
  // Joined before the log is closed, so the worker's line is in the file.
  worker.join();

  {
    FrameAllocScope scope;
    void *scratch = frame_allocator()->allocate(1000);
    memset(scratch, 0, 1000);
    debug("scratch block %p, memory in use %d KiB", scratch, memory_in_use_kb());
  }
  char stats[256];
  format_memory_stats(stats, sizeof(stats));
  log_printf_continue("%s", stats);

  // Copied now, because the path is needed after the log is closed.
  DynString path(get_log_file_path());
  flushDebugFile();
  close_debug_log();

  // The log reports nothing when its file cannot be made: look for it.
  struct stat st;
  // An empty file counts as a failure too.
  FILE *f = stat(path.str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? fopen(path.str(), "rb") : nullptr;
  if (!f)
  {
    fprintf(stderr, "logdemo: cannot write the log file %s (is %s a folder that can be written?)\n", path.str(), folder.str());
    // The code below uses f untested, so it relies on this call not returning.
    quit_program(1);
  }
  printf("log file: %s\n\n", path.str());
  {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
      fwrite(buf, 1, n, stdout);
    fclose(f);
  }
  // Flushed here so the output does not depend on how quit_program ends the process.
  fflush(stdout);
  quit_program(0);
}
