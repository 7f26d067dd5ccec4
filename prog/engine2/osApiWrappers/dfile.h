#pragma once
// The engine's file layer: open, read, write and query files through base paths, mounts and images.

#include <stdarg.h>
#include <stdint.h>

struct FmtArg;
struct VromfsImage;

// A file of the engine's file layer: null, a stdio stream, or (bit 0 set) a
// memory slot serving decoded inline data or an entry of a vromfs image.
typedef void *DFileHandle;

enum
{
  DF_READ = 1,
  DF_WRITE = 2,
  DF_RDWR = 3,
  DF_CREATE = 4,
  DF_APPEND = 8,
  DF_QUIET = 0x10,
  DF_IMAGES_ONLY = 0x20,
};

// -1 where the source has no value
struct DFileInfo
{
  int64_t size;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
};

// Number of memory-file slots shared by the process.
constexpr int DFILE_MEM_SLOTS = 128;
// Path buffers of the file layer, terminator included.
constexpr int DFILE_PATH_BUF = 516;

DFileHandle dfile_open(const char *name, int flags);
int dfile_close(DFileHandle h);
int dfile_read(DFileHandle h, void *buf, int len);
int dfile_write(DFileHandle h, const void *data, int len);
int dfile_vprintf(DFileHandle h, const char *fmt, va_list ap);
int dfile_printf(DFileHandle h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int dfile_print_fmt(DFileHandle h, const char *fmt, const FmtArg *args, int count);
char *dfile_gets(char *buf, int size, DFileHandle h);
int dfile_seek_to(DFileHandle h, int offset);
int dfile_seek_rel(DFileHandle h, int offset);
int dfile_seek_end(DFileHandle h, int offset);
int dfile_tell(DFileHandle h);
int dfile_length(DFileHandle h);
int dfile_flush(DFileHandle h);
VromfsImage *dfile_source_vromfs(DFileHandle h);
// Data and size of a memory handle whose bytes are in memory; null otherwise.
const void *dfile_mem_data(DFileHandle h, int *out_size);

// 0 found, -1 not found, 2 for "asset://" names (all fields -1).
int dfile_stat(const char *name, DFileInfo *info);
int dfile_fstat(DFileHandle h, DFileInfo *info);
// Creates and opens a unique file; the template receives the chosen name.
DFileHandle dfile_mkstemp(char *templ);
const void *dfile_mmap(DFileHandle h, int *out_size, int length, int offset);
void dfile_munmap(const void *ptr, int length);

// Decodes Base64 text [start, end) into a buffer from the system allocator
// (free with free()); *out_size receives the decoded size.
void *b64_decode_alloc(const char *start, const char *end, int *out_size);

// Process-wide callbacks; null unless installed.
extern void (*file_open_hook)(const char *path, DFileHandle h, int flags);
extern void (*file_close_hook)(DFileHandle h);
extern void (*file_erase_hook)(const char *path);
extern void (*file_missing_hook)(const char *name);
extern bool (*file_read_error_hook)(DFileHandle h, int start_pos, int len);
extern bool (*file_read_eof_hook)(DFileHandle h, int start_pos, int len, int count);
extern bool (*file_open_filter)(const char *path);
