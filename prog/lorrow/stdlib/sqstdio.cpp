// `file` stream class, standard streams, and loading/running/saving script files.
#include "lorrow/stdlib/sqstdlib.h"
#include <new>
#include <stdio.h>

SQFILE sqstd_fopen(const SQChar *name, const SQChar *mode) { return (SQFILE)fopen(name, mode); }
// Returns the number of whole items, not bytes. SQFile passes an item size of 1, so there the two
// are equal.
SQInteger sqstd_fread(SQUserPointer buf, SQInteger size, SQInteger count, SQFILE file)
{
  return (SQInteger)fread(buf, (size_t)size, (size_t)count, (FILE *)file);
}
SQInteger sqstd_fwrite(const SQUserPointer buf, SQInteger size, SQInteger count, SQFILE file)
{
  return (SQInteger)fwrite(buf, (size_t)size, (size_t)count, (FILE *)file);
}
// Translates the SQ_SEEK_ values to those of C stdio. An unknown origin returns -1 without
// touching the file.
SQInteger sqstd_fseek(SQFILE file, SQInteger offset, SQInteger origin)
{
  int whence;
  switch (origin)
  {
    case SQ_SEEK_CUR: whence = SEEK_CUR; break;
    case SQ_SEEK_END: whence = SEEK_END; break;
    case SQ_SEEK_SET: whence = SEEK_SET; break;
    default: return -1;
  }
  return fseek((FILE *)file, (long)offset, whence);
}
SQInteger sqstd_ftell(SQFILE file) { return ftell((FILE *)file); }
SQInteger sqstd_fflush(SQFILE file) { return fflush((FILE *)file); }
SQInteger sqstd_fclose(SQFILE file) { return fclose((FILE *)file); }
SQInteger sqstd_feof(SQFILE file) { return feof((FILE *)file); }

namespace
{
struct SQFile final : SQStream
{
  SQAllocContext *_ctx;
  SQFILE _handle;
  // False for a handle that belongs to someone else, such as stdout; close() then does nothing and
  // the handle stays usable.
  bool _owns;

  SQFile(SQAllocContext *ctx, SQFILE h, bool owns) : _ctx(ctx), _handle(h), _owns(owns) {}
  ~SQFile() override { close(); }
  // Clearing the handle keeps the destructor from closing it a second time after a script has
  // called close(), and makes isValid() false.
  void close()
  {
    if (_handle && _owns)
    {
      sqstd_fclose(_handle);
      _handle = nullptr;
      _owns = false;
    }
  }
  SQInteger read(void *buffer, SQInteger size) override { return sqstd_fread(buffer, 1, size, _handle); }
  SQInteger write(const void *buffer, SQInteger size) override
  {
    return sqstd_fwrite(const_cast<void *>(buffer), 1, size, _handle);
  }
  SQInteger flush() override { return sqstd_fflush(_handle); }
  SQInteger tell() override { return sqstd_ftell(_handle); }
  // Measures by seeking to the end and back, so the position is moved for a moment and then
  // restored.
  SQInteger len() override
  {
    SQInteger prev = tell();
    sqstd_fseek(_handle, 0, SQ_SEEK_END);
    SQInteger size = tell();
    sqstd_fseek(_handle, prev, SQ_SEEK_SET);
    return size;
  }
  SQInteger seek(SQInteger offset, SQInteger origin) override { return sqstd_fseek(_handle, offset, origin); }
  bool isValid() override { return _handle != nullptr; }
  // Compares positions instead of using feof, so it is true as soon as the last byte is read,
  // before any read comes up short. Each call costs the seeks in len().
  bool eos() override { return tell() == len(); }
};

void deleteFile(SQFile *f)
{
  SQAllocContext *ctx = f->_ctx;
  f->~SQFile();
  sq_free(ctx, f, sizeof(SQFile));
}

SQInteger file_releasehook(SQUserPointer p, SQInteger)
{
  if (p)
    deleteFile((SQFile *)p);
  return 1;
}

// Takes either a file name and mode, or an existing handle as a user pointer. sqstd_createfile
// uses the second form.
SQInteger file_constructor(SQVM *v)
{
  const SQChar *filename, *mode;
  bool owns = true;
  SQFILE newf;
  if (sq_gettype(v, 2) == OT_STRING && sq_gettype(v, 3) == OT_STRING)
  {
    sq_getstring(v, 2, &filename);
    sq_getstring(v, 3, &mode);
    newf = sqstd_fopen(filename, mode);
    if (!newf)
      return sq_throwerror(v, "cannot open file");
  }
  else if (sq_gettype(v, 2) == OT_USERPOINTER)
  {
    // Here the third argument is only a flag: null means the handle is borrowed, anything else
    // hands it over.
    owns = sq_gettype(v, 3) != OT_NULL;
    sq_getuserpointer(v, 2, &newf);
  }
  else
    return sq_throwerror(v, "wrong parameter");

  void *mem = sq_malloc(sq_getallocctx(v), sizeof(SQFile));
  if (!mem)
  {
    // No SQFile exists yet to close the handle, so it is done by hand. Once the object is built,
    // deleteFile does this through the destructor.
    if (owns)
      sqstd_fclose(newf);
    return sq_throwerror(v, "cannot open file");
  }
  SQFile *f = new (mem) SQFile(sq_getallocctx(v), newf, owns);
  if (SQ_FAILED(sq_setinstanceup(v, 1, f)))
  {
    deleteFile(f);
    return SQ_ERROR;
  }
  // Set only once the instance holds the pointer, so the failure path above and the hook never
  // both delete the object.
  sq_setreleasehook(v, 1, file_releasehook);
  return 0;
}

// Closes the handle but keeps the SQFile attached to the instance; the release hook frees it
// later.
SQInteger file_close(SQVM *v)
{
  SQFile *self = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, SQSTD_FILE_TYPE_TAG)) && self)
    self->close();
  return 0;
}

SQInteger file_typeof(SQVM *v)
{
  sq_pushstring(v, "file", -1);
  return 1;
}

SQInteger io_loadfile(SQVM *v)
{
  const SQChar *filename;
  SQBool printerror = SQFalse;
  sq_getstring(v, 2, &filename);
  if (sq_gettop(v) >= 3)
    sq_getbool(v, 3, &printerror);
  // On success the compiled closure is on top of the stack, and returning 1 makes it the script's
  // result.
  if (SQ_SUCCEEDED(sqstd_loadfile(v, filename, printerror)))
    return 1;
  return SQ_ERROR;
}

SQInteger io_dofile(SQVM *v)
{
  const SQChar *filename;
  SQBool printerror = SQFalse;
  sq_getstring(v, 2, &filename);
  if (sq_gettop(v) >= 3)
    sq_getbool(v, 3, &printerror);
  // sqstd_dofile takes the environment from the top of the stack, so the loaded script runs with
  // the caller's `this`.
  sq_push(v, 1);
  if (SQ_SUCCEEDED(sqstd_dofile(v, filename, SQTrue, printerror)))
    return 1;
  return SQ_ERROR;
}

SQInteger io_writeclosuretofile(SQVM *v)
{
  const SQChar *filename;
  sq_getstring(v, 2, &filename);
  // The parameter check demands exactly three arguments, which puts the closure on top, where
  // sq_writeclosure expects it.
  if (SQ_SUCCEEDED(sqstd_writeclosuretofile(v, filename)))
    return 1;
  return SQ_ERROR;
}

const SQRegFunction file_methods[] = {
  {"constructor", file_constructor, 3, "x"},
  {"_typeof", file_typeof, 1, "x"},
  {"close", file_close, 1, "x"},
  {nullptr, nullptr, 0, nullptr},
};

const SQRegFunction io_globals[] = {
  {"loadfile", io_loadfile, -2, ".sb"},
  {"dofile", io_dofile, -2, ".sb"},
  {"writeclosuretofile", io_writeclosuretofile, 3, ".sc"},
  {nullptr, nullptr, 0, nullptr},
};

// Buffers script text for the lexer callbacks. Both counters start at 0, so the first nextByte()
// call fills the buffer from the file's current position.
struct ScriptReader
{
  unsigned char buffer[2048];
  SQInteger size = 0;
  SQInteger ptr = 0;
  FILE *file;

  bool fill()
  {
    size = (SQInteger)fread(buffer, 1, sizeof(buffer), file);
    ptr = 0;
    return size > 0;
  }
  // Returns 0 to 255, or -1 when no more data can be read. The buffer is unsigned, so a 0xFF byte
  // is not mistaken for -1.
  int nextByte()
  {
    if (ptr >= size && !fill())
      return -1;
    return buffer[ptr++];
  }
};

// The lexer takes 0 as the end of input, so a NUL byte cannot be passed on as it is. "ab" followed
// by NULs simply ends, while "ab", NUL, "c" gives SQ_LEXREAD_NUL.
SQInteger readByte(SQUserPointer up)
{
  ScriptReader *r = (ScriptReader *)up;
  int c = r->nextByte();
  if (c != 0)
    return c < 0 ? 0 : c;
  // NULs to the end of the file end it; one with text after it is damage
  while ((c = r->nextByte()) == 0)
  {}
  return c < 0 ? 0 : SQ_LEXREAD_NUL;
}

// Returns one 16-bit unit per call and does not join surrogate pairs. The bytes 41 00 give 0x41
// with swap false; 00 41 give the same with swap true.
SQInteger readUtf16(ScriptReader *r, bool swap)
{
  int a = r->nextByte();
  if (a < 0)
    return 0;
  int b = r->nextByte();
  if (b < 0)
    return 0; // a final odd byte is dropped
  SQInteger c = swap ? ((a << 8) | b) : ((b << 8) | a);
  if (c)
    return c;
  // After a zero unit the rest is scanned byte by byte, since only a nonzero byte somewhere
  // matters now.
  while ((a = r->nextByte()) == 0)
  {}
  return a < 0 ? 0 : SQ_LEXREAD_NUL;
}

SQInteger readUtf16LE(SQUserPointer up) { return readUtf16((ScriptReader *)up, false); }
SQInteger readUtf16BE(SQUserPointer up) { return readUtf16((ScriptReader *)up, true); }

SQInteger closureReader(SQUserPointer file, SQUserPointer buf, SQInteger size)
{
  SQInteger ret = (SQInteger)fread(buf, 1, (size_t)size, (FILE *)file);
  // A short read is passed on as its count; reading nothing at all becomes -1, which reports
  // failure.
  return ret > 0 ? ret : -1;
}

SQInteger closureWriter(SQUserPointer file, SQUserPointer buf, SQInteger size)
{
  return (SQInteger)fwrite(buf, 1, (size_t)size, (FILE *)file);
}
} // namespace

// Leaves the new file instance on top of the stack on success and restores the stack height on
// failure.
SQRESULT sqstd_createfile(SQVM *v, SQFILE file, SQBool own)
{
  SQInteger top = sq_gettop(v);
  sq_pushregistrytable(v);
  sq_pushstring(v, "std_file", -1);
  if (SQ_SUCCEEDED(sq_rawgetnoerror(v, -2)))
  {
    sq_remove(v, -2);
    // The root table stands in for `this` in the constructor call, and counts as one of the three
    // arguments.
    sq_pushroottable(v);
    sq_pushuserpointer(v, file);
    if (own)
      sq_pushinteger(v, 1);
    else
      sq_pushnull(v);
    if (SQ_SUCCEEDED(sq_call(v, 3, SQTrue, SQFalse)))
    {
      sq_remove(v, -2);
      return SQ_OK;
    }
  }
  sq_settop(v, top);
  return SQ_ERROR;
}

// The handle still belongs to the instance, so the caller must not close it. It is null if an
// owned file has already been closed.
SQRESULT sqstd_getfile(SQVM *v, SQInteger idx, SQFILE *file)
{
  SQFile *f = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(v, idx, (SQUserPointer *)&f, SQSTD_FILE_TYPE_TAG)) && f)
  {
    *file = f->_handle;
    return SQ_OK;
  }
  return sq_throwerror(v, "not a file");
}

// Picks the loader from the first bytes: FA FA means a compiled closure, a byte order mark selects
// UTF-8 or UTF-16, and everything else, including files shorter than two bytes, is read as plain
// bytes. On success the closure is on top of the stack.
SQRESULT sqstd_loadfile(SQVM *v, const SQChar *filename, SQBool printerror)
{
  FILE *file = fopen(filename, "rb");
  if (!file)
    return sq_throwerror(v, "cannot open the file");
  ScriptReader *r = new (std::nothrow) ScriptReader();
  if (!r)
  {
    fclose(file);
    return sq_throwerror(v, "cannot open the file");
  }
  r->file = file;
  SQLexReadFunc func = readByte;
  unsigned char head[2];
  SQRESULT res;
  // Read straight from the file before the reader fills its buffer, so the seeks below still
  // decide where the reader starts.
  size_t got = fread(head, 1, 2, file);
  if (got == 2 && head[0] == 0xFA && head[1] == 0xFA)
  {
    // Goes back so that sq_readclosure sees the two leading bytes as well.
    fseek(file, 0, SEEK_SET);
    res = sq_readclosure(v, closureReader, file);
    delete r;
    fclose(file);
    return SQ_SUCCEEDED(res) ? SQ_OK : SQ_ERROR;
  }
  if (got == 2 && head[0] == 0xEF && head[1] == 0xBB)
  {
    unsigned char third;
    // The third byte completes the UTF-8 mark. The file is then left just past it, so the mark
    // never reaches the lexer.
    if (fread(&third, 1, 1, file) != 1)
    {
      delete r;
      fclose(file);
      return sq_throwerror(v, "io error");
    }
    if (third != 0xBF)
    {
      delete r;
      fclose(file);
      return sq_throwerror(v, "Unrecognized encoding");
    }
  }
  else if (got == 2 && head[0] == 0xFF && head[1] == 0xFE)
    func = readUtf16LE;
  else if (got == 2 && head[0] == 0xFE && head[1] == 0xFF)
    func = readUtf16BE;
  else
    fseek(file, 0, SEEK_SET);
  // The reader and the file must outlive this call, because compiling pulls the text through func.
  res = sq_compile(v, func, r, filename, printerror);
  delete r;
  fclose(file);
  return SQ_SUCCEEDED(res) ? SQ_OK : SQ_ERROR;
}

// Expects the environment on top of the stack and leaves it there; with retval the script's result
// is pushed above it.
SQRESULT sqstd_dofile(SQVM *v, const SQChar *filename, SQBool retval, SQBool printerror)
{
  if (sq_gettop(v) < 1)
    return sq_throwerror(v, "environment table expected");
  if (SQ_SUCCEEDED(sqstd_loadfile(v, filename, printerror)))
  {
    // The closure is now on top, so the environment is one below, at -2.
    sq_push(v, -2);
    if (SQ_SUCCEEDED(sq_call(v, 1, retval, SQTrue)))
    {
      // The call removes its argument but leaves the closure, which lies under the result when
      // there is one and on top otherwise.
      sq_remove(v, retval ? -2 : -1);
      return 1;
    }
    sq_pop(v, 1);
    return SQ_ERROR;
  }
  return SQ_ERROR;
}

// Opening the file empties it first, so a failed write does not keep the old contents.
SQRESULT sqstd_writeclosuretofile(SQVM *v, const SQChar *filename)
{
  FILE *file = fopen(filename, "wb+");
  if (!file)
    return sq_throwerror(v, "cannot open the file");
  SQRESULT res = sq_writeclosure(v, closureWriter, file);
  fclose(file);
  return SQ_SUCCEEDED(res) ? SQ_OK : SQ_ERROR;
}

SQRESULT sqstd_registeriolib(SQVM *v)
{
  SQInteger top = sq_gettop(v);
  // Must come before the loop below, since sqstd_createfile finds the class through the "std_file"
  // registry key.
  if (SQ_FAILED(sqstd_declarestreamclass(v, "file", SQSTD_FILE_TYPE_TAG, "std_file", file_methods, io_globals)))
  {
    sq_settop(v, top);
    return SQ_ERROR;
  }
  const struct
  {
    const char *name;
    FILE *f;
  } std_streams[] = {{"stdout", stdout}, {"stdin", stdin}, {"stderr", stderr}};
  for (const auto &s : std_streams)
  {
    sq_pushstring(v, s.name, -1);
    // Passed as borrowed, so releasing the script objects does not close the process's own
    // streams.
    if (SQ_SUCCEEDED(sqstd_createfile(v, s.f, SQFalse)))
      sq_newslot(v, -3, SQFalse);
    else
      sq_pop(v, 1);
  }
  sq_settop(v, top);
  return SQ_OK;
}
