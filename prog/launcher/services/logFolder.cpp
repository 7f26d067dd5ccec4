// Only files named like this launcher's run logs are ever removed from the log folder.
#include "launcher/services/logFolder.h"

#include "launcher/base/nativeTextBuffer.h"
#include "launcher/base/terminalLine.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixConfig.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// Gives each run its own log file and clears old ones from the same folder. setupLogFolder chooses
// the folder, has openRunFile create a file named by makeLogFileName, starts the engine log on it
// and then calls removeOldLogs. Removal accepts only names that isRunLogName recognises, so the
// format written here and the shape checked there must change together. If the wanted folder can't
// be written, temporary folders are tried and the terminal is told the outcome.
std::string makeLogFileName(const std::string &extension, const std::string &prefix, time_t now)
{
  struct tm t;
  localtime_r(&now, &t);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d_%02d_%02d_%02d_%02d_%02d_%d.", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
    t.tm_sec, (int)getpid());
  return prefix + buf + extension;
}

std::string makeLogFileName(const std::string &extension, const std::string &prefix)
{
  return makeLogFileName(extension, prefix, time(nullptr));
}

// "YYYY_MM_DD_HH_MM_SS_PID" in ASCII digits, as makeLogFileName writes it; the PID has one digit or more.
static bool isRunLogStem(std::string_view stem)
{
  // The shape has 20 characters, so "2024_01_02_03_04_05_" alone is refused for lack of a PID,
  // while "2024_01_02_03_04_05_77" passes. Every position past the shape must be a digit.
  static constexpr std::string_view shape = "0000_00_00_00_00_00_"; // '0': any digit
  if (stem.size() <= shape.size())
    return false;
  for (size_t i = 0; i < stem.size(); i++)
  {
    char want = i < shape.size() ? shape[i] : '0';
    if (want == '0' ? stem[i] < '0' || stem[i] > '9' : stem[i] != want)
      return false;
  }
  return true;
}

static bool isRunLogName(const std::string &name, const std::string &extension)
{
  if (name.size() <= extension.size() + 1)
    return false;
  // For "2024_01_02_03_04_05_77.txt" and "txt" this is 26 - 3 - 1 = 22, the index of the dot; the
  // 22 characters before it are the stem.
  size_t dot = name.size() - extension.size() - 1;
  if (name[dot] != '.' || name.compare(dot + 1, std::string::npos, extension) != 0)
    return false;
  return isRunLogStem(std::string_view(name).substr(0, dot));
}

void removeOldLogs(const IxPath &folder, const std::string &extension, time_t now)
{
  IxStringSetNoCase found;
  IxFs::listFiles(found, folder, "*", false);
  for (const std::string &file : found)
  {
    if (!isRunLogName(IxPath::fileName(file).str(), extension))
      continue;
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
    {
      IxLog::printf("Couldn't get stat for file %s", file.c_str());
      continue;
    }
    // A file exactly 30 days old stays, and so does one whose time lies in the future, as the
    // difference is then negative.
    if (now - st.st_ctime <= LOG_MAX_AGE_SECONDS)
      continue;
    if (IxFs::deleteFile(IxPath(file)))
      IxLog::printf("File %s is older than %d days and has been removed", file.c_str(), int(LOG_MAX_AGE_SECONDS / 86400));
    else
      IxLog::printf("Couldn't remove old file %s", file.c_str());
  }
}

// FOLDER made when missing and a new run file in it opened for writing: the file's path, empty when either
// fails.
static IxPath openRunFile(const IxPath &folder, const std::string &extension)
{
  if (!IxFs::isFolder(folder) && !IxFs::createFolders(folder))
  {
    IxLog::printf("Couldn't create folder %s", folder.c_str());
    return IxPath();
  }
  IxPath file = IxPath::join(folder, makeLogFileName(extension, ""));
  // Proves that the folder can be written before the log is started there. Append mode creates the
  // file without truncating one that exists, and the empty file stays behind for the log to use.
  FILE *f = fopen(file.c_str(), "ab");
  if (!f)
    return IxPath();
  fclose(f);
  return file;
}

IxPath setupLogFolder(const std::string &folder_name, const std::string &extension, int argc, const char *const *argv)
{
  IxPath folder = IxPath::join(IxFs::homeFolder(), folder_name);
  IxConfig cfg;
  cfg.parseCommandLine(argv, argc, 1);
  std::string dir = cfg.getString("log_dir", "");
  if (!dir.empty())
    folder = IxPath(dir);
  IxPath path = openRunFile(folder, extension);
  // Kept for the messages below, as folder is replaced when a fallback is used.
  IxPath wanted = folder;
  if (path.empty())
  {
    // Never a run without a log: a folder of the temporary folder, one of its own when that one is taken.
    folder = IxFs::tempPath(folder_name);
    path = openRunFile(folder, extension);
    if (path.empty())
    {
      std::string pattern = folder.str() + ".XXXXXX";
      // mkdtemp creates the folder and writes its final name over the X's, so it needs the
      // string's own buffer, and pattern holds the real path afterwards.
      if (mkdtemp(pattern.data()))
      {
        folder = IxPath(pattern);
        path = openRunFile(folder, extension);
      }
    }
    std::string program = argc > 0 && argv[0] ? argv[0] : "launcher";
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name.
    program = program.substr(program.rfind('/') + 1);
    if (path.empty())
    {
      terminalLine("%s: couldn't write the log folder %s nor one in %s: this run has no log", program.c_str(), wanted.c_str(),
        IxFs::tempFolder().c_str());
      return IxPath();
    }
    terminalLine("%s: couldn't write the log folder %s: this run's log is in %s", program.c_str(), wanted.c_str(),
      folder.c_str());
  }
  IxLog::printf("Log path %s", path.c_str());
  start_debug_log(path.c_str(), true, false, 0, false);
  // Logged only after start_debug_log, so that the note about the fallback lands in the new log
  // itself.
  if (folder != wanted)
    debug("Couldn't write the log folder %s: logging to %s", wanted.c_str(), folder.c_str());
  removeOldLogs(folder, extension, time(nullptr));
  return path;
}

const char *getLauncherLogPath()
{
  const char *p = get_log_file_path();
  // A null path is passed on with length 0, because strlen must not be given null.
  return setNativeText(p, p ? strlen(p) : 0);
}
