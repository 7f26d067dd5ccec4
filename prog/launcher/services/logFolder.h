#pragma once
// The per-run log file of the launcher and the start-up removal of old run logs.
#include "ixvane/base/ixPath.h"
#include <ctime>
#include <string>

// Age past which start-up removes a run log, by its status-change time.
static constexpr time_t LOG_MAX_AGE_SECONDS = 2592000; // 30 days

// PREFIX + "YYYY_MM_DD_HH_MM_SS_PID.EXT" from the local time NOW.
std::string makeLogFileName(const std::string &extension, const std::string &prefix, time_t now);
std::string makeLogFileName(const std::string &extension, const std::string &prefix);

// Home folder + FOLDER_NAME, or the value of "-log_dir": made when missing, the engine log
// started on a new run file in it, old run logs removed. A folder that cannot be made or written gives way
// to FOLDER_NAME in the temporary folder (or a new folder beside it), named in one line on the terminal.
// Answers the file path, empty for none.
IxPath setupLogFolder(const std::string &folder_name, const std::string &extension, int argc, const char *const *argv);

// Removes run logs (names as makeLogFileName gives them, with EXTENSION) directly in FOLDER
// whose status changed more than LOG_MAX_AGE_SECONDS before NOW; other files stay.
void removeOldLogs(const IxPath &folder, const std::string &extension, time_t now);

// Native: the path of the current engine log file, "" when the log has no file.
const char *getLauncherLogPath();
