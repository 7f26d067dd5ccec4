// File handles of the file layer: disk files, inline data and vromfs entries behind one handle.
#include "engine2/base/typedFormat.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/critSec.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/osApiWrappers/vromfsSeam.h"

#include <atomic>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens, reads, writes, seeks, maps and closes files through one handle type that hides where the
// bytes live. A handle is either a plain stream pointer or the address of a slot in a fixed,
// lock-guarded table, marked by its lowest bit; the operations test that bit first and then take
// the stream or the slot path. Slots serve decoded inline text and image entries, and are for
// reading only. The lock covers claiming, freeing and scanning slots, not the use of an open one,
// so a slot handle used from several threads needs its own ordering. Handles must go back through
// dfile_close, which alone returns slots.
void (*file_open_hook)(const char *path, DFileHandle h, int flags) = nullptr;
void (*file_close_hook)(DFileHandle h) = nullptr;
void (*file_erase_hook)(const char *path) = nullptr;
void (*file_missing_hook)(const char *name) = nullptr;
bool (*file_read_error_hook)(DFileHandle h, int start_pos, int len) = nullptr;
bool (*file_read_eof_hook)(DFileHandle h, int start_pos, int len, int count) = nullptr;
bool (*file_open_filter)(const char *path) = nullptr;

// The release store pairs with the acquire load in the getter, so a thread that sees the pointer
// also sees the fields filled in before it was set. Only the pointer is kept, so the struct must
// outlive its use.
static std::atomic<const VromfsFileLayerHooks *> vromfs_hooks{nullptr};
void set_vromfs_file_layer_hooks(const VromfsFileLayerHooks *hooks) { vromfs_hooks.store(hooks, std::memory_order_release); }
const VromfsFileLayerHooks *get_vromfs_file_layer_hooks() { return vromfs_hooks.load(std::memory_order_acquire); }

// --- memory file slots ---

namespace
{
// Stored in base for b64 data to tell dfile_close that the bytes came from malloc. As an int it is
// negative, while base for entries held in memory is 0.
constexpr int OWNED_DATA_MARKER = int(0xaaaa5555u);

struct MemFileSlot
{
  // Null for an entry read through backing, and for inline text too short to decode; otherwise the
  // first byte of the content.
  const char *data;
  int size; // -1: free
  int pos;
  // When set, the entry lies inside this open file, and pos has to be kept in step with the
  // stream's own position.
  FILE *backing;
  // Offset of the entry's first byte in backing, or OWNED_DATA_MARKER for decoded inline data.
  int base;
  VromfsImage *source;
};

struct MemSlotTable
{
  CritSec cs;
  MemFileSlot slot[DFILE_MEM_SLOTS];
  MemSlotTable()
  {
    create_critsec(&cs, "dfile mem slots");
    for (MemFileSlot &s : slot)
      s = MemFileSlot{nullptr, -1, 0, nullptr, 0, nullptr};
  }
  ~MemSlotTable() { destroy_critsec(&cs); }
};

// The table is built on the first call, so a file opened by another static initialiser still finds
// it ready.
MemSlotTable &mem_slots()
{
  static MemSlotTable t;
  return t;
}
// created before user code runs
[[maybe_unused]] const bool mem_slots_ready = (mem_slots(), true);

// Size goes from -1 to 0 while the lock is held, which is what keeps a second thread from taking
// the same slot. Returns null when the table is full. The pointer stays good because the table
// never moves.
MemFileSlot *claim_slot()
{
  MemSlotTable &t = mem_slots();
  CritSecLock lock(t.cs);
  for (MemFileSlot &s : t.slot)
    if (s.size < 0)
    {
      s = MemFileSlot{nullptr, 0, 0, nullptr, 0, nullptr};
      return &s;
    }
  return nullptr;
}

// Only resets the fields. The caller must have freed owned data and closed the backing stream
// first, since their pointers are lost here.
void free_slot(MemFileSlot *s)
{
  MemSlotTable &t = mem_slots();
  CritSecLock lock(t.cs);
  *s = MemFileSlot{nullptr, -1, 0, nullptr, 0, nullptr};
}

// Stream and slot addresses are aligned, so their lowest bit is free to serve as the tag. The
// value 1 would be a tagged null and is not taken for a slot.
inline bool is_mem(DFileHandle h) { return h && (uintptr_t(h) & 1) && uintptr_t(h) != 1; }
inline MemFileSlot *slot_of(DFileHandle h) { return (MemFileSlot *)(uintptr_t(h) & ~uintptr_t(1)); }
inline DFileHandle handle_of(MemFileSlot *s) { return (DFileHandle)(uintptr_t(s) | 1); }
inline FILE *fp_of(DFileHandle h) { return (FILE *)h; }

// Append wins over the other flags. Read with write needs an existing file unless DF_CREATE is
// given, which empties it; write alone empties or creates the file even without DF_CREATE. Null
// means that no access flag was set.
const char *mode_for(int flags)
{
  bool rd = flags & DF_READ, wr = flags & DF_WRITE;
  if (flags & DF_APPEND)
    return rd ? "a+b" : "ab";
  if (rd && wr)
    return (flags & DF_CREATE) ? "w+b" : "r+b";
  if (wr)
    return "wb";
  if (rd)
    return "rb";
  return nullptr;
}

bool is_directory(FILE *fp)
{
  struct stat st;
  return fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file opened only for reading must be a regular one: a FIFO would hold the open (and every read) until
// a writer comes, a device gives no end. The open does not wait, the stream then reads as usual.
FILE *open_stream(const char *path, const char *mode)
{
  if (strcmp(mode, "rb") != 0)
    return fopen(path, mode);
  // Writing modes have gone to fopen by now; only the read path needs the type check before a
  // stream is made.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
  {
    close(fd);
    return nullptr;
  }
  // From here the stream owns the descriptor and fclose closes it. Only when fdopen fails must it
  // be closed by hand.
  FILE *fp = fdopen(fd, "rb");
  if (!fp)
    close(fd);
  return fp;
}

// Characters outside the alphabet, the '=' padding among them, count as zero bits, so decoding
// cannot fail on bad text.
int b64_value(unsigned char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return 0;
}

// Counts three bytes for each whole group of four and takes off one per trailing '='. Eight
// characters ending in "==" give 6 - 2 = 4. The length tests keep end[-1] and end[-2] inside the
// text, and the final clamp covers input such as "x=", which would come to -1.
int b64_decoded_size(const char *start, const char *end)
{
  int len = int(end - start);
  int n = len / 4 * 3;
  if (len >= 2 && end[-1] == '=')
    n--;
  if (len >= 3 && end[-1] == '=' && end[-2] == '=')
    n--;
  return n < 0 ? 0 : n;
}

const char *b64_text_end(const char *text)
{
  const char *dot = strchr(text, '.');
  return dot ? dot : text + strlen(text);
}

DFileHandle open_image_entry(const char *name)
{
  const VromfsFileLayerHooks *vh = get_vromfs_file_layer_hooks();
  if (!vh || !vh->findFile)
    return nullptr;
  int64_t size = 0;
  VromfsImage *img = nullptr;
  const void *content = vh->findFile(name, &size, &img);
  if (!content)
    return nullptr;
  // The slot is claimed before the backing file is opened, so each failure below has to give it
  // back.
  MemFileSlot *s = claim_slot();
  if (!s)
    return nullptr;
  bool tagged = false;
  const char *backing = (img && vh->backingFile) ? vh->backingFile(img, &tagged) : nullptr;
  if (backing)
  {
    if (tagged)
    {
      free_slot(s);
      return nullptr;
    }
    FILE *fp = fopen(backing, "rb");
    if (!fp)
    {
      free_slot(s);
      return nullptr;
    }
    // With a backing file the value from findFile is no address but the entry's offset in that
    // file. Null has already meant not found, and a negative value is read as offset zero.
    intptr_t ofs = intptr_t(content);
    if (ofs < 0)
      ofs = 0;
    fseek(fp, long(ofs), SEEK_SET);
    // The hook is given the inner stream and the backing path, not the slot handle; dfile_close
    // reports the same stream, so the two calls match up.
    if (file_open_hook)
      file_open_hook(backing, (DFileHandle)fp, DF_READ);
    s->backing = fp;
    s->base = int(ofs);
    s->data = nullptr;
  }
  else
  {
    // These bytes are borrowed from the image. With base at 0 dfile_close will not free them, and
    // they must stay valid while the handle is open.
    s->data = (const char *)content;
    s->base = 0;
  }
  s->size = int(size);
  s->pos = 0;
  s->source = img;
  return handle_of(s);
}

// Gives back null so that callers can return its result directly; DF_QUIET silences the
// missing-file report.
DFileHandle fail_open(const char *name, int flags)
{
  if (!(flags & DF_QUIET) && file_missing_hook)
    file_missing_hook(name);
  return nullptr;
}
} // namespace

// Whole groups of four, any other character as zero bits: the size is the one dfile_stat counts for the
// same name, which the script module's lenient rule and the signature's strict one would not give.
void *b64_decode_alloc(const char *start, const char *end, int *out_size)
{
  int len = int(end - start);
  // The loop writes whole groups, so the buffer needs the full cap even when padding makes the
  // reported size smaller: eight characters ending in "==" fill 6 bytes but report 4.
  int cap = len / 4 * 3;
  int n = b64_decoded_size(start, end);
  // The caller owns the block and releases it with free. Fewer than four characters give no block
  // and size 0.
  unsigned char *out = cap > 0 ? (unsigned char *)malloc(size_t(cap)) : nullptr;
  if (!out)
  {
    if (out_size)
      *out_size = 0;
    return nullptr;
  }
  const unsigned char *p = (const unsigned char *)start;
  for (int g = 0; g < len / 4; g++, p += 4)
  {
    // Four 6-bit values make one 24-bit number, cut into three bytes. "QUJD" is 16, 20, 9, 3,
    // which gives 0x414243, the text "ABC".
    uint32_t v = (b64_value(p[0]) << 18) | (b64_value(p[1]) << 12) | (b64_value(p[2]) << 6) | b64_value(p[3]);
    out[g * 3] = (unsigned char)(v >> 16);
    out[g * 3 + 1] = (unsigned char)(v >> 8);
    out[g * 3 + 2] = (unsigned char)v;
  }
  if (out_size)
    *out_size = n;
  return out;
}

// Sources are tried in a fixed order: inline text, image entries that have priority, an absolute
// path as given, the base paths, and last an image entry without priority. Null or empty names
// fail without a report.
DFileHandle dfile_open(const char *name, int flags)
{
  if (!name || !*name)
    return nullptr;

  bool image_fallback = false;
  // Inline, asset and image names are looked at only if the low three flag bits are exactly
  // DF_READ; any other access goes straight to the disk.
  if ((flags & 7) == DF_READ)
  {
    if (strncmp(name, "b64://", 6) == 0)
    {
      MemFileSlot *s = claim_slot();
      if (!s)
        return nullptr;
      const char *text = name + 6;
      int size = 0;
      void *data = b64_decode_alloc(text, b64_text_end(text), &size);
      s->data = (const char *)data;
      // Text too short to decode still opens, as an empty file with null data, so reads give 0 and
      // not an error.
      s->size = data ? size : 0;
      s->pos = 0;
      s->backing = nullptr;
      s->base = OWNED_DATA_MARKER;
      s->source = nullptr;
      return handle_of(s);
    }
    if (strncmp(name, "asset://", 8) == 0)
      return nullptr;
    const VromfsFileLayerHooks *vh = get_vromfs_file_layer_hooks();
    int64_t size = 0;
    VromfsImage *img = nullptr;
    const void *found = (vh && vh->findFile) ? vh->findFile(name, &size, &img) : nullptr;
    if (found)
    {
      if ((flags & DF_IMAGES_ONLY) || (img && vh->priority && vh->priority(img)))
      {
        if (DFileHandle h = open_image_entry(name))
          return h;
        return fail_open(name, flags);
      }
      // The image has the name but no priority, so a disk file may override it; the entry is
      // opened only if the disk has none.
      image_fallback = true;
    }
    else if (flags & DF_IMAGES_ONLY)
      return fail_open(name, flags);
  }

  // Asked with the name as the caller gave it, before any path is built. A refusal also ends the
  // image fallback, while inline text and priority entries have returned before this.
  if (file_open_filter && !file_open_filter(name))
    return fail_open(name, flags);

  const char *mode = mode_for(flags);
  if (!mode)
  {
    logerr("cannot open '%s', expected DF_READ or DF_WRITE or DF_RDWR or DF_APPEND in flags", name);
    return nullptr;
  }

  char buf[DFILE_PATH_BUF];
  // If the absolute path cannot be opened, control falls through and the name is tried under the
  // base paths as well.
  if (is_path_abs(name))
  {
    snprintf(buf, sizeof(buf), "%s", name);
    normalize_path(buf);
    if (FILE *fp = open_stream(buf, mode))
    {
      // a folder opens as a stream on this platform but is no file
      if (!is_directory(fp))
      {
        if (file_open_hook)
          file_open_hook(buf, (DFileHandle)fp, flags);
        return (DFileHandle)fp;
      }
      fclose(fp);
    }
  }

  FILE *found = nullptr;
  // Returning true accepts the candidate. The stream is handed out through found, and the hook
  // hears of the path that really opened, not of those that failed.
  walk_base_path_candidates(name, buf, sizeof(buf), BasePathNorm::WholeUnlessBare, [&](const char *cand, const char *, int) {
    FILE *fp = open_stream(cand, mode);
    if (!fp)
      return false;
    if (is_directory(fp))
    {
      fclose(fp);
      return false;
    }
    if (file_open_hook)
      file_open_hook(cand, (DFileHandle)fp, flags);
    found = fp;
    return true;
  });
  if (found)
    return (DFileHandle)found;

  if (image_fallback)
    if (DFileHandle h = open_image_entry(name))
      return h;
  return fail_open(name, flags);
}

// The hook gets the closed handle only as a name for it, never to use; out of
// line, so the compiler does not take the value for a use of the freed stream.
[[gnu::noinline]] static void notify_closed(uintptr_t id)
{
  if (file_close_hook)
    file_close_hook((DFileHandle)id);
}

int dfile_close(DFileHandle h)
{
  if (!h)
    return -1;
  if (is_mem(h))
  {
    MemFileSlot *s = slot_of(h);
    // Image bytes belong to their image, so only data with the marker is freed.
    if (s->base == OWNED_DATA_MARKER && s->data)
      free((void *)s->data);
    if (FILE *fp = s->backing)
    {
      uintptr_t id = uintptr_t(fp);
      fclose(fp);
      notify_closed(id);
    }
    // Comes last: once the slot is free another thread may claim it, and its fields could no
    // longer be used here.
    free_slot(s);
    return 0;
  }
  uintptr_t id = uintptr_t(h);
  int r = fclose(fp_of(h));
  notify_closed(id);
  return r;
}

int dfile_read(DFileHandle h, void *buf, int len)
{
  if (!h)
    return -1;
  if (is_mem(h))
  {
    MemFileSlot *s = slot_of(h);
    // Bytes left in the entry. With size 100 and pos 90, a request for 50 is cut to 10, so a read
    // from backing cannot run into whatever follows the entry.
    int n = s->size - s->pos;
    if (len <= 0 || n <= 0)
      return 0;
    if (n > len)
      n = len;
    if (s->backing)
    {
      int got = int(fread(buf, 1, size_t(n), s->backing));
      // Taken from the stream and not from n, because fread may deliver less than was asked.
      s->pos = int(ftell(s->backing)) - s->base;
      return got;
    }
    memcpy(buf, s->data + s->pos, size_t(n));
    s->pos += n;
    return n;
  }
  if (len <= 0)
    return 0;
  FILE *fp = fp_of(h);
  // A short read is put to the end-of-file or the error hook. If the hook returns true the whole
  // request is read again from its start, over the bytes already delivered; the loop ends on a
  // full read or when no hook asks for another try.
  for (;;)
  {
    int got = int(fread(buf, 1, size_t(len), fp));
    if (got >= len)
      return got;
    // The position where this request began: at 300 after getting 100 bytes, it was 200.
    int start = int(ftell(fp)) - got;
    bool eof = feof(fp);
    bool retry = eof ? (file_read_eof_hook && file_read_eof_hook(h, start, len, got))
                     : (file_read_error_hook && file_read_error_hook(h, start, len));
    if (!retry)
      return got;
    // fseek clears the end-of-file flag but not the error flag, so that one is dropped here.
    clearerr(fp);
    fseek(fp, start, SEEK_SET);
  }
}

int dfile_write(DFileHandle h, const void *data, int len)
{
  if (!h)
    return -1;
  // Slot handles cannot be written; the result is 0 bytes, not an error, and the print functions
  // do the same.
  if (is_mem(h))
    return 0;
  if (len <= 0)
    return 0;
  return int(fwrite(data, 1, size_t(len), fp_of(h)));
}

int dfile_vprintf(DFileHandle h, const char *fmt, va_list ap)
{
  if (!h)
    return -1;
  if (is_mem(h))
    return 0;
  return vfprintf(fp_of(h), fmt, ap);
}

int dfile_printf(DFileHandle h, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int r = dfile_vprintf(h, fmt, ap);
  va_end(ap);
  return r;
}

int dfile_print_fmt(DFileHandle h, const char *fmt, const FmtArg *args, int count)
{
  if (!h)
    return -1;
  if (is_mem(h))
    return 0;
  return format_typed_file(fp_of(h), fmt, args, count);
}

// Line ends differ by source: fgets keeps the '\n' for disk files and backed entries, while the
// in-memory loop consumes it without storing it. Null means end of data or bad arguments.
char *dfile_gets(char *buf, int size, DFileHandle h)
{
  if (!h || !buf || size <= 0)
    return nullptr;
  if (!is_mem(h))
    return fgets(buf, size, fp_of(h));
  MemFileSlot *s = slot_of(h);
  if (s->backing)
  {
    int left = s->size - s->pos;
    if (left <= 0)
      return nullptr;
    // fgets stores at most cap - 1 characters, hence left + 1: with 5 bytes left and a large
    // buffer, cap is 6 and 5 are read.
    int cap = size < left + 1 ? size : left + 1; // never past the entry's end
    if (!fgets(buf, cap, s->backing))
      return nullptr;
    s->pos = int(ftell(s->backing)) - s->base;
    if (s->pos > s->size)
      s->pos = s->size;
    return buf;
  }
  if (s->pos >= s->size)
    return nullptr;
  int i = 0;
  while (i < size - 1 && s->pos < s->size && s->data[s->pos] != '\n')
    buf[i++] = s->data[s->pos++];
  buf[i] = 0;
  // If the text filled the buffer exactly, the newline stays for the next call. With size 4,
  // "abc\n" gives "abc" and then an empty string.
  if (i < size - 1 && s->pos < s->size && s->data[s->pos] == '\n')
    s->pos++;
  return buf;
}

// Positions from 0 up to and including size are accepted; others fail and leave pos alone. The
// 64-bit target lets callers add an offset to pos without overflow.
static int mem_seek(MemFileSlot *s, int64_t target)
{
  if (target < 0 || target > s->size)
    return -1;
  s->pos = int(target);
  if (s->backing)
    return fseek(s->backing, long(s->base) + s->pos, SEEK_SET);
  return 0;
}

int dfile_seek_to(DFileHandle h, int offset)
{
  if (!h)
    return -1;
  if (is_mem(h))
    return mem_seek(slot_of(h), offset);
  return fseek(fp_of(h), offset, SEEK_SET);
}

int dfile_seek_rel(DFileHandle h, int offset)
{
  if (!h)
    return -1;
  if (is_mem(h))
    return mem_seek(slot_of(h), int64_t(slot_of(h)->pos) + offset);
  return fseek(fp_of(h), offset, SEEK_CUR);
}

int dfile_seek_end(DFileHandle h, int offset)
{
  // Offsets count back from the end, so -10 on a 100-byte entry lands at 90, and seeking past the
  // end is refused for disk files too.
  if (!h || offset > 0)
    return -1;
  if (is_mem(h))
    return mem_seek(slot_of(h), int64_t(slot_of(h)->size) + offset);
  return fseek(fp_of(h), offset, SEEK_END);
}

int dfile_tell(DFileHandle h)
{
  if (!h)
    return -1;
  if (is_mem(h))
    return slot_of(h)->pos;
  return int(ftell(fp_of(h)));
}

int dfile_length(DFileHandle h)
{
  if (!h)
    return -1;
  if (is_mem(h))
    return slot_of(h)->size;
  FILE *fp = fp_of(h);
  long p = ftell(fp);
  // Measured by seeking to the end and back. The seek also writes out buffered data, so bytes just
  // written are counted.
  fseek(fp, 0, SEEK_END);
  long e = ftell(fp);
  fseek(fp, p, SEEK_SET);
  return int(e);
}

int dfile_flush(DFileHandle h)
{
  if (!h)
    return -1;
  if (is_mem(h))
    return 0;
  return fflush(fp_of(h));
}

VromfsImage *dfile_source_vromfs(DFileHandle h) { return is_mem(h) ? slot_of(h)->source : nullptr; }

// out_size is filled for backed entries as well, although they return null because their bytes are
// not in memory. For decoded inline text the pointer dies with dfile_close.
const void *dfile_mem_data(DFileHandle h, int *out_size)
{
  if (!is_mem(h))
    return nullptr;
  MemFileSlot *s = slot_of(h);
  if (out_size)
    *out_size = s->size;
  return s->backing ? nullptr : s->data;
}

static void info_from_stat(const struct stat &st, DFileInfo *info)
{
  info->size = st.st_size;
  info->atime = st.st_atime;
  info->mtime = st.st_mtime;
  info->ctime = st.st_ctime;
}

// Returns 0 when found, -1 when not, and 2 for asset names, whose fields all stay at -1. Image
// entries are reported ahead of disk files, with the image's time stamp as mtime. On disk a folder
// counts as found too.
int dfile_stat(const char *name, DFileInfo *info)
{
  if (!name || !info)
    return -1;
  *info = DFileInfo{-1, -1, -1, -1};
  if (strncmp(name, "asset://", 8) == 0)
    return 2;
  if (strncmp(name, "b64://", 6) == 0)
  {
    const char *text = name + 6;
    info->size = b64_decoded_size(text, b64_text_end(text));
    return 0;
  }
  const VromfsFileLayerHooks *vh = get_vromfs_file_layer_hooks();
  if (vh && vh->findFile)
  {
    int64_t size = 0;
    VromfsImage *img = nullptr;
    if (vh->findFile(name, &size, &img))
    {
      info->size = size;
      info->mtime = (img && vh->timeStamp) ? vh->timeStamp(img) : -1;
      return 0;
    }
  }
  struct stat st;
  char buf[DFILE_PATH_BUF];
  if (is_path_abs(name))
  {
    snprintf(buf, sizeof(buf), "%s", name);
    normalize_path(buf);
    if (stat(buf, &st) == 0)
    {
      info_from_stat(st, info);
      return 0;
    }
  }
  // The callback fills st, and the accepted candidate is the last one tested, so st describes that
  // path.
  int slot = walk_base_path_candidates(name, buf, sizeof(buf), BasePathNorm::WholeUnlessBare,
    [&](const char *cand, const char *, int) { return stat(cand, &st) == 0; });
  if (slot < 0)
    return -1;
  info_from_stat(st, info);
  return 0;
}

int dfile_fstat(DFileHandle h, DFileInfo *info)
{
  if (!h || !info)
    return -1;
  *info = DFileInfo{-1, -1, -1, -1};
  if (is_mem(h))
  {
    info->size = slot_of(h)->size;
    return 0;
  }
  struct stat st;
  if (fstat(fileno(fp_of(h)), &st) != 0)
    return -1;
  info_from_stat(st, info);
  return 0;
}

DFileHandle dfile_mkstemp(char *templ)
{
  if (!templ)
    return nullptr;
  // mkstemp writes the final name into templ, which must therefore be writable and end in
  // "XXXXXX"; the hook below receives the finished name.
  int fd = mkstemp(templ);
  if (fd < 0)
    return nullptr;
  FILE *fp = fdopen(fd, "w+b");
  if (!fp)
  {
    close(fd);
    return nullptr;
  }
  if (file_open_hook)
    file_open_hook(templ, (DFileHandle)fp, DF_WRITE);
  return (DFileHandle)fp;
}

// out_size receives the length of the whole file, not of the mapped part. A length of zero or
// less, or one too long, maps up to the end. Entries in memory need no mapping and give a pointer
// into their data.
const void *dfile_mmap(DFileHandle h, int *out_size, int length, int offset)
{
  if (!h)
    return nullptr;
  int total = dfile_length(h);
  if (out_size)
    *out_size = total;
  int fd = -1;
  int64_t base = 0;
  if (is_mem(h))
  {
    MemFileSlot *s = slot_of(h);
    if (!s->backing)
      return (offset >= 0 && offset < s->size) ? s->data + offset : nullptr;
    fd = fileno(s->backing);
    base = s->base;
  }
  else
    fd = fileno(fp_of(h));
  if (total <= 0 || offset < 0 || offset >= total)
    return nullptr;
  if (length <= 0 || length > total - offset)
    length = total - offset;
  int64_t page = sysconf(_SC_PAGESIZE);
  int64_t file_ofs = offset + base;
  // mmap takes only page-aligned offsets, so the mapping starts earlier and the result is moved
  // forward. With 4096-byte pages, offset 5000 maps from 4096 and returns the mapping plus 904.
  int64_t aligned = file_ofs / page * page;
  int64_t delta = file_ofs - aligned;
  void *m = mmap(nullptr, size_t(delta + length), PROT_READ, MAP_SHARED, fd, off_t(aligned));
  if (m == MAP_FAILED)
    return nullptr;
  return (const char *)m + delta;
}

// Length must be the number of bytes really mapped, not the zero that stood for "to the end" in
// dfile_mmap, or the later pages stay mapped.
void dfile_munmap(const void *ptr, int length)
{
  if (!ptr)
    return;
  {
    // Pointers into a slot's data were never mapped, and unmapping their pages would tear out live
    // memory. They are recognised only while the handle is open, so call this before dfile_close.
    MemSlotTable &t = mem_slots();
    CritSecLock lock(t.cs);
    for (MemFileSlot &s : t.slot)
      if (s.size >= 0 && s.data && (const char *)ptr >= s.data && (const char *)ptr < s.data + s.size)
        return;
  }
  // Undoes the shift made by dfile_mmap: a pointer 904 bytes into a page with length 100 unmaps
  // 1004 bytes from the page start.
  uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t start = uintptr_t(ptr) / page * page;
  munmap((void *)start, size_t(uintptr_t(ptr) + size_t(length > 0 ? length : 0) - start));
}
