// DataBlock error reports: pipe, fatal path or log.
#include "engine2/ioSys/dataBlock/dataBlock.h"

#include <string.h>

#include "engine2/base/typedFormat.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"

// Turns DataBlock problems into text and decides where the text goes. Each report method first
// checks whether the store's robust flags silence it, then most hand a format and a seriousness to
// route(), which picks the thread's installed pipe, the fatal path or the error log, in that
// order. The seriousness comes from process-wide switches, while the pipe is per thread and is
// saved and restored through a scope. The load flag helpers here set the store bits that the
// silencing reads, so they affect the blocks sharing that store.
static constexpr const char *BLK_ERRORS_SRC = "prog/engine2/ioSys/dataBlock/blk_errors";

bool DataBlock::seriousReadErrors = true;
bool DataBlock::seriousParseErrors = true;
bool DataBlock::seriousTypeConflicts = true;
bool DataBlock::seriousMissingParams = true;
bool DataBlock::seriousWrongType = false;
bool DataBlock::allowVarTypeChange = false;

// Per thread, so a reporter installed by one thread does not receive reports raised on another.
static thread_local DataBlock::IErrorReporterPipe *current_pipe = nullptr;

void DataBlock::installErrorReporter(ErrorReporterScope &scope, IErrorReporterPipe *pipe)
{
  // The previous pipe is saved even when PIPE is null, which leaves the current one in force.
  // Scopes must therefore be restored in reverse order of installation.
  scope.prev = current_pipe;
  if (pipe)
    current_pipe = pipe;
}

void DataBlock::restoreErrorReporter(ErrorReporterScope &scope)
{
  current_pipe = scope.prev;
}

DataBlock::IErrorReporterPipe *DataBlock::currentErrorReporter()
{
  return current_pipe;
}

static inline bool store_flag(const DataBlock &b, uint32_t f)
{
  // A block without a store has no flags, so its reports are not silenced.
  return b.store && (b.store->flags & f);
}

// Silenced reports return before anything is formatted.
static inline bool silenced(const DataBlock &b, uint32_t silent_flag)
{
  return silent_flag && !current_pipe && store_flag(b, silent_flag);
}

template <class... A> static void route(int line, bool serious, const char *fmt, const A &...a)
{
  auto pack = pack_fmt_args(a...);
  // The text is measured first and then written: 511 characters and the NUL fit the local buffer,
  // 512 go to the heap.
  int len = format_typed_length(fmt, pack.data(), pack.count);
  char local[512];
  char *buf = len < int(sizeof(local)) ? local : (char *)memalloc(size_t(len) + 1, temp_allocator);
  format_typed(buf, len + 1, fmt, pack.data(), pack.count);
  // Frees the heap buffer even if the reporter leaves by an exception.
  struct Free
  {
    char *p, *local;
    ~Free()
    {
      if (p != local)
        memfree(p, temp_allocator);
    }
  } guard{buf, local};

  // An installed pipe takes the report whatever its seriousness, so a serious error then reaches
  // the pipe instead of fatal_error.
  if (current_pipe)
    current_pipe->reportError(buf, serious);
  else if (serious)
  {
    FmtArg t = make_fmt_arg_text(buf);
    // the text goes as an argument: file names may hold '%'
    fatal_error(BLK_ERRORS_SRC, line, true, "%s", &t, 1);
  }
  else
  {
    FmtArg t = make_fmt_arg_text(buf);
    log_set_source(BLK_ERRORS_SRC, line, 1, 1);
    log_message(LOGLEVEL_ERR, "%s", &t, 1);
  }
}

// ---- robust mode and load state

void DataBlock::setLoadFlags(DataBlock &b, unsigned f)
{
  // Two bits are set together: FLG_ROBUST quiets load and parse reports, FLG_ROBUST_OPS those of
  // later access such as a missing param. The store must exist, as it is not checked here.
  if (f & LOADF_ROBUST)
    b.store->flags |= DataBlockShared::FLG_ROBUST | DataBlockShared::FLG_ROBUST_OPS;
  if (f & LOADF_BINARY_ONLY)
    b.store->flags |= DataBlockShared::FLG_BINARY_ONLY;
}

void DataBlock::clearLoadFlags(DataBlock &b, unsigned f)
{
  if (f & LOADF_ROBUST)
    b.store->flags &= ~uint32_t(DataBlockShared::FLG_ROBUST | DataBlockShared::FLG_ROBUST_OPS);
  if (f & LOADF_BINARY_ONLY)
    b.store->flags &= ~uint32_t(DataBlockShared::FLG_BINARY_ONLY);
}

unsigned DataBlock::getLoadFlags(const DataBlock &b)
{
  // Reports just the flags kept in the store; LOADF_UNTYPED and LOADF_RESTORE_FLAGS are not among
  // them.
  return ((b.store->flags & DataBlockShared::FLG_ROBUST) ? unsigned(LOADF_ROBUST) : 0u) |
         ((b.store->flags & DataBlockShared::FLG_BINARY_ONLY) ? unsigned(LOADF_BINARY_ONLY) : 0u);
}

bool DataBlock::isValid(const DataBlock &b)
{
  return store_flag(b, DataBlockShared::FLG_VALID);
}

const char *DataBlock::resolveFilename() const
{
  // An empty source name is treated like none, so a message has some word in place of the file.
  if (store && store->sourceFileName && *store->sourceFileName)
    return store->sourceFileName;
  return this == &emptyBlock ? "empty" : "unknown";
}

// ---- reports

void DataBlock::reportParamMissing(const char *param_name, int req_type) const
{
  if (silenced(*this, DataBlockShared::FLG_ROBUST_OPS))
    return;
  route(__LINE__, seriousMissingParams, "BLK param missing: block='%s', param='%s' in file <%s> (req type: %s)", getBlockName(),
        param_name, resolveFilename(), typeName(req_type));
}

void DataBlock::reportFileError(const char *file_name, const char *detail) const
{
  if (silenced(*this, DataBlockShared::FLG_ROBUST))
    return;
  route(__LINE__, seriousReadErrors, "%s: '%s'", detail, file_name);
}

void DataBlock::reportReadError(const char *file_name, const char *detail) const
{
  // A report with a detail is not dropped in robust mode; it is only lowered from serious to a log
  // line. Without a detail, robust mode silences it unless a pipe is installed.
  if (detail)
  {
    route(__LINE__, seriousReadErrors && !store_flag(*this, DataBlockShared::FLG_ROBUST), "%s, '%s'", detail, file_name);
    return;
  }
  if (silenced(*this, DataBlockShared::FLG_ROBUST))
    return;
  route(__LINE__, seriousReadErrors, "%s, '%s'", "BLK read error", file_name);
}

void DataBlock::reportWrongFormat(const char *file_name, int expected, int found) const
{
  // Robust mode makes this non-serious but does not hide it.
  route(__LINE__, seriousReadErrors && !store_flag(*this, DataBlockShared::FLG_ROBUST), "BLK wrong format: %d, expected %d, '%s'",
        found, expected, file_name);
}

void DataBlock::reportParseError(const char *file_name, int line, const char *msg, const char *excerpt) const
{
  if (silenced(*this, DataBlockShared::FLG_ROBUST))
    return;
  route(__LINE__, seriousParseErrors, "BLK error '%s',%d: %s:\n\n%s\n", file_name ? file_name : "<unknown>", line, msg,
        excerpt && *excerpt ? excerpt : "unknown");
}

void DataBlock::reportParamTypeConflict(const char *param_name, int new_type, int existing_type, const char *file_name) const
{
  if (silenced(*this, DataBlockShared::FLG_ROBUST))
    return;
  route(__LINE__, seriousTypeConflicts, "BLK param '%s' (type %s) already exists with type %s in file <%s>, block '%s'",
        param_name, typeName(new_type), typeName(existing_type), file_name, getBlockName());
}

// The id form takes the name from this block's store and the file from resolveFilename(), for
// callers that hold no file name.
void DataBlock::reportParamTypeConflict(int param_name_id, int new_type, int existing_type) const
{
  if (silenced(*this, DataBlockShared::FLG_ROBUST))
    return;
  route(__LINE__, seriousTypeConflicts, "BLK param '%s' (type %s) already exists with type %s in file <%s>, block '%s'",
        getName(param_name_id), typeName(new_type), typeName(existing_type), resolveFilename(), getBlockName());
}

void DataBlock::reportInvalidValue(const char *param_name, const char *value, int type, const char *file_name, int line) const
{
  if (silenced(*this, DataBlockShared::FLG_ROBUST))
    return;
  route(__LINE__, seriousParseErrors, "BLK invalid %s (type %s) value in line %d of '%s': '%s'", param_name, typeName(type), line,
        file_name, value);
}

void DataBlock::reportTypeChange(int param_name_id, int new_type, int existing_type) const
{
  // A change between int and int64, in either direction, is tolerated without allowVarTypeChange
  // and ends as a deprecation message. Another pair, such as string to int, is a type conflict
  // unless that switch is on.
  bool intPair = (new_type == TYPE_INT64 && existing_type == TYPE_INT) || (new_type == TYPE_INT && existing_type == TYPE_INT64);
  if (!allowVarTypeChange && !intPair)
  {
    reportParamTypeConflict(getName(param_name_id), new_type, existing_type, resolveFilename());
    return;
  }
  if (silenced(*this, DataBlockShared::FLG_ROBUST_OPS))
    return;
  route(__LINE__, false,
        "BLK deprecated type change for param '%s' from %s to %s (even if allowVarTypeChange=true) in block '%s'\n in file '%s'",
        getName(param_name_id), typeName(existing_type), typeName(new_type), getBlockName(), resolveFilename());
}

void DataBlock::reportWrongType(int block_name_id, int param_name_id, int queried_type, int actual_type) const
{
  if (queried_type == TYPE_INT && actual_type == TYPE_INT64)
  {
    int64_t v = getInt64(param_name_id, int64_t(0));
    if (silenced(*this, DataBlockShared::FLG_ROBUST_OPS))
      return;
    // The value is printed as two 32-bit halves, the low one padded to 8 digits: 4294967298 has
    // halves 1 and 2 and prints as 0x100000002.
    route(__LINE__, false, "BLK getInt() for int64=0x%X%08X: block='%s', param='%s'\nin file '%s'", uint32_t(uint64_t(v) >> 32),
          uint32_t(uint64_t(v)), getName(block_name_id), getName(param_name_id), resolveFilename());
    return;
  }
  if (silenced(*this, DataBlockShared::FLG_ROBUST_OPS))
    return;
  route(__LINE__, seriousWrongType,
        "BLK param wrong type: block='%s', param='%s'\nQueried <%s(%s)> but type is <%s(%s)>\nin file '%s'",
        getName(block_name_id), getName(param_name_id), typeName(queried_type), typeLetter(queried_type), typeName(actual_type),
        typeLetter(actual_type), resolveFilename());
}

void DataBlock::reportLongString(const char *param_name, const char *value, const char *file_name, int line) const
{
  // This one bypasses route(): it goes to the log as a warning, and robust mode drops it even when
  // a pipe is installed.
  if (store_flag(*this, DataBlockShared::FLG_ROBUST))
    return;
  logwarn("BLK parsed string for param '%s' is really long (%d bytes) in line %d of '%s': '%s'", param_name,
          int(value ? strlen(value) : 0), line, file_name, value);
}

void DataBlock::reportCountLimit(bool blocks) const
{
  // Not silenced by robust mode, since data is being left out; it is logged as non-serious or
  // given to the pipe.
  route(__LINE__, false, "BLK %s count exceeds maximum value (%d) in block '%s' in file <%s>", blocks ? "blocks" : "parameters",
        int(MAX_COUNT), getBlockName(), resolveFilename());
}
