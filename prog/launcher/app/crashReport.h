#pragma once
// The crash-report client: one process-wide configuration, the crash kit's handler, and the start of the
// outside reporter after each dump. Every operation but install does nothing while not installed.
#include "engine2/coreUtil/dynString.h"

#include <cstdint>
#include <vector>

namespace crashreport
{
struct CrashInfo
{
  int32_t hang = 0;
  const char *crashTypeOverride = nullptr;
  const char *description = nullptr;
  const char *sourceFile = nullptr;
  int32_t sourceLine = 0;
  bool requested = false;
  bool dumpWritten = false;
  const char *productNameOverride = nullptr;
};

using Callback = void (*)(CrashInfo *);

struct ProductInfo
{
  DynString version;
  DynString productName;
  DynString buildId;
  DynString startupTime;
  DynString releaseChannel;
  DynString comments;
  std::vector<DynString> commandLine;

  // The empty form: every member empty.
  ProductInfo() = default;
  // The filled form: "0.0.0.0", "Unknown", the build id, the start time, "rel" and the command line.
  static ProductInfo filled();
};

struct Config
{
  bool silent = false;
  std::vector<DynString> urls;
  DynString userAgent;
  DynString dumpFolder;
  DynString logFile;
  std::vector<DynString> files;
  DynString reporterPath;
  DynString systemId;
  uint64_t uid = 0;
  DynString crashType;
  DynString lang;
  DynString env;
  Callback onDumpDone = nullptr;
  Callback onInteractiveDumpDone = nullptr;
  Callback beforeDump = nullptr;
};

// Entries of the reporter's argument table, the terminating null included.
static constexpr int MAX_REPORTER_ARGS = 256;

void install(ProductInfo &&info, Config &&config);
void uninstall();
void update_product_info(const ProductInfo &info);
void write_dump(const CrashInfo &info);
void add_file(const char *path);
void remove_file(const char *path);
void set_uid(uint64_t uid);
void set_lang(const char *lang);
void set_env(const char *env);
bool is_installed();

// The kit's callbacks; CONTEXT is the client's state.
bool filter_callback(void *context);
bool dump_callback(const char *dump_folder, const char *dump_id, void *context, bool succeeded);

// "May 23 2022" and "18:07:38" -> "2022May23180738".
DynString makeBuildId(const char *date, const char *time);
// A command-line argument as the report carries it: wrapped in \" pairs when it holds a blank.
DynString quotedArgument(const char *arg);

// Tests: the configuration and product texts of the installed client (null while not installed), and the
// reporter's argument vector as the child would build it (entries point into the state).
const Config *installedConfig();
const ProductInfo *installedProduct();
int buildReporterArgs(const char *dump_folder, const char *dump_id, const char **argv, int room);
} // namespace crashreport
