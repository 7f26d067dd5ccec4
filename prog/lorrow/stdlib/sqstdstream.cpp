// Script class `stream`: raw byte and number access over any native stream.
#include "lorrow/stdlib/sqstdlib.h"
#include <string.h>

namespace
{
// Fetches the native stream from this (slot 1) and declares self. It can return from the enclosing
// function, so it has to come before other work in a method.
#define SETUP_STREAM(v) \
  SQStream *self = nullptr; \
  if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, SQSTD_STREAM_TYPE_TAG))) \
    return sq_throwerror(v, "invalid type tag"); \
  if (!self || !self->isValid()) \
    return sq_throwerror(v, "the stream is invalid");

// Reads into the scratch pad first and creates the blob afterwards, so the blob has exactly the
// size that was read: if 10 bytes are asked for and read returns 6, the script gets a 6-byte blob.
SQInteger stream_readblob(SQVM *v)
{
  SETUP_STREAM(v);
  SQInteger size = 0;
  sq_getinteger(v, 2, &size);
  // Limits the request, and with it the scratch buffer, to the stream's total length.
  if (size > self->len())
    size = self->len();
  if (size < 1)
    return sq_throwerror(v, "no data left to read");
  SQUserPointer data = sq_getscratchpad(v, size);
  SQInteger res = self->read(data, size);
  if (res <= 0)
    return sq_throwerror(v, "no data left to read");
  SQUserPointer blobp = sqstd_createblob(v, res);
  if (!blobp)
    return SQ_ERROR;
  memcpy(blobp, data, (size_t)res);
  return 1;
}

// Reads a value in the machine's own byte order. A short read counts as a failure, and out must
// then not be used.
template <typename T>
bool readRaw(SQStream *s, T &out)
{
  return s->read(&out, sizeof(T)) == (SQInteger)sizeof(T);
}

// The format is a character code, and it decides both width and sign: the byte 0xFF reads as -1
// with 'c' and as 255 with 'b'. The value is pushed only after a complete read.
SQInteger stream_readn(SQVM *v)
{
  SETUP_STREAM(v);
  SQInteger format = 0;
  sq_getinteger(v, 2, &format);
  bool ok = false;
  switch (format)
  {
    case 'l':
    {
      SQInteger i;
      if ((ok = readRaw(self, i)))
        sq_pushinteger(v, i);
      break;
    }
    case 'i':
    {
      int32_t i;
      if ((ok = readRaw(self, i)))
        sq_pushinteger(v, i);
      break;
    }
    case 's':
    {
      int16_t i;
      if ((ok = readRaw(self, i)))
        sq_pushinteger(v, i);
      break;
    }
    case 'w':
    {
      uint16_t i;
      if ((ok = readRaw(self, i)))
        sq_pushinteger(v, i);
      break;
    }
    case 'c':
    {
      int8_t i;
      if ((ok = readRaw(self, i)))
        sq_pushinteger(v, i);
      break;
    }
    case 'b':
    {
      uint8_t i;
      if ((ok = readRaw(self, i)))
        sq_pushinteger(v, i);
      break;
    }
    case 'f':
    {
      float f;
      if ((ok = readRaw(self, f)))
        sq_pushfloat(v, f);
      break;
    }
    case 'd':
    {
      double d;
      // Eight bytes are consumed, but the result is narrowed to the script's 32-bit float.
      if ((ok = readRaw(self, d)))
        sq_pushfloat(v, (SQFloat)d);
      break;
    }
    default: return sq_throwerror(v, "invalid format");
  }
  if (!ok)
    return sq_throwerror(v, "io error");
  return 1;
}

SQInteger stream_writeblob(SQVM *v)
{
  SETUP_STREAM(v);
  SQUserPointer data;
  if (SQ_FAILED(sqstd_getblob(v, 2, &data)))
    return sq_throwerror(v, "invalid parameter");
  SQInteger size = sqstd_getblobsize(v, 2);
  // A partial write is reported as an error, although some bytes may already be in the stream.
  if (self->write(data, size) != size)
    return sq_throwerror(v, "io error");
  sq_pushinteger(v, size);
  return 1;
}

SQInteger stream_writestring(SQVM *v)
{
  SETUP_STREAM(v);
  const SQChar *s;
  SQInteger size;
  if (SQ_FAILED(sq_getstringandsize(v, 2, &s, &size)))
    return sq_throwerror(v, "invalid parameter");
  // Writes exactly size bytes, adding neither a terminator nor a length, so a reader must learn
  // the length some other way.
  if (self->write(s, size) != size)
    return sq_throwerror(v, "io error");
  sq_pushinteger(v, size);
  return 1;
}

// Takes the value in slot 2 and the format in slot 3, with the same codes and widths as readn.
// Integers are cut to the chosen width: 300 written as 'b' is stored as 44.
SQInteger stream_writen(SQVM *v)
{
  SETUP_STREAM(v);
  SQInteger format = 0, ti = 0;
  SQFloat tf = 0;
  sq_getinteger(v, 3, &format);
  switch (format)
  {
    case 'l':
      sq_getinteger(v, 2, &ti);
      self->write(&ti, 8);
      break;
    case 'i':
    {
      sq_getinteger(v, 2, &ti);
      int32_t i = (int32_t)ti;
      self->write(&i, 4);
      break;
    }
    case 's':
    {
      sq_getinteger(v, 2, &ti);
      int16_t i = (int16_t)ti;
      self->write(&i, 2);
      break;
    }
    case 'w':
    {
      sq_getinteger(v, 2, &ti);
      uint16_t i = (uint16_t)ti;
      self->write(&i, 2);
      break;
    }
    case 'c':
    {
      sq_getinteger(v, 2, &ti);
      int8_t i = (int8_t)ti;
      self->write(&i, 1);
      break;
    }
    case 'b':
    {
      sq_getinteger(v, 2, &ti);
      uint8_t i = (uint8_t)ti;
      self->write(&i, 1);
      break;
    }
    case 'f':
      sq_getfloat(v, 2, &tf);
      self->write(&tf, 4);
      break;
    case 'd':
    {
      sq_getfloat(v, 2, &tf);
      double d = tf;
      self->write(&d, 8);
      break;
    }
    default: return sq_throwerror(v, "invalid format");
  }
  return 0;
}

SQInteger stream_seek(SQVM *v)
{
  SETUP_STREAM(v);
  SQInteger offset = 0, origin = SQ_SEEK_SET;
  sq_getinteger(v, 2, &offset);
  // The origin is optional and defaults to the start. It is given as a character code: 'b' for
  // begin, 'c' for current, 'e' for end.
  if (sq_gettop(v) > 2)
  {
    SQInteger t = 0;
    sq_getinteger(v, 3, &t);
    switch (t)
    {
      case 'b': origin = SQ_SEEK_SET; break;
      case 'c': origin = SQ_SEEK_CUR; break;
      case 'e': origin = SQ_SEEK_END; break;
      default: return sq_throwerror(v, "invalid origin");
    }
  }
  sq_pushinteger(v, self->seek(offset, origin));
  return 1;
}

SQInteger stream_tell(SQVM *v)
{
  SETUP_STREAM(v);
  sq_pushinteger(v, self->tell());
  return 1;
}

SQInteger stream_len(SQVM *v)
{
  SETUP_STREAM(v);
  sq_pushinteger(v, self->len());
  return 1;
}

SQInteger stream_flush(SQVM *v)
{
  SETUP_STREAM(v);
  // Native flush reports success as 0, while the script sees 1 for success and null for failure.
  if (!self->flush())
    sq_pushinteger(v, 1);
  else
    sq_pushnull(v);
  return 1;
}

SQInteger stream_eos(SQVM *v)
{
  SETUP_STREAM(v);
  // Null serves as the false value for scripts.
  if (self->eos())
    sq_pushinteger(v, 1);
  else
    sq_pushnull(v);
  return 1;
}

SQInteger stream_cloned(SQVM *v) { return sq_throwerror(v, "this object cannot be cloned"); }

// A negative count means at least that many arguments, this included; seek uses it for its
// optional origin. In the masks x is an instance, n a number and s a string.
const SQRegFunction stream_methods[] = {
  {"readblob", stream_readblob, 2, "xn"},
  {"readn", stream_readn, 2, "xn"},
  {"writeblob", stream_writeblob, -2, "xx"},
  {"writestring", stream_writestring, -2, "xs"},
  {"writen", stream_writen, 3, "xnn"},
  {"seek", stream_seek, -2, "xnn"},
  {"tell", stream_tell, 1, "x"},
  {"len", stream_len, 1, "x"},
  {"eos", stream_eos, 1, "x"},
  {"flush", stream_flush, 1, "x"},
  {"_cloned", stream_cloned, 0, nullptr},
  {nullptr, nullptr, 0, nullptr},
};
} // namespace

// Creates the base class once per VM and keeps it in the registry. Only the call that creates it
// also adds the name stream to the caller's table; later calls leave that table alone.
SQRESULT sqstd_initstreamclass(SQVM *v)
{
  sq_pushregistrytable(v);
  sq_pushstring(v, "std_stream", -1);
  if (SQ_FAILED(sq_rawgetnoerror(v, -2)))
  {
    sq_pushstring(v, "std_stream", -1);
    sq_newclass(v, SQFalse);
    sq_settypetag(v, -1, SQSTD_STREAM_TYPE_TAG);
    sqstd_registerfuncs(v, stream_methods, false);
    // registry["std_stream"] = class (kept as the value pushed for the table below)
    sq_pushstring(v, "stream", -1);
    // The stack is now table, registry, registry key, class, name, class, which is why the next
    // line finds the table at -6. Once that pair is removed, the registry is at -3 with its key
    // and the class above it.
    sq_push(v, -2);
    sq_newslot(v, -6, SQFalse); // table below the registry
    sq_newslot(v, -3, SQFalse); // registry
  }
  else
    sq_pop(v, 1);
  sq_pop(v, 1);
  return SQ_OK;
}

SQRESULT sqstd_declarestreamclass(SQVM *v, const SQChar *name, SQUserPointer typetag, const SQChar *reg_name,
  const SQRegFunction *methods, const SQRegFunction *globals)
{
  if (sq_gettype(v, -1) != OT_TABLE)
    return sq_throwerror(v, "table expected");
  // Remembered so that both exits can restore the caller's stack height.
  SQInteger top = sq_gettop(v);
  // The base class has to be in the registry before it is looked up below.
  sqstd_initstreamclass(v);
  sq_pushregistrytable(v);
  sq_pushstring(v, reg_name, -1);
  // One class per VM: registering the library again (into the root table and as a module) adds the
  // class already made, so instances made through either are of the one class.
  if (SQ_FAILED(sq_rawgetnoerror(v, -2)))
  {
    sq_pushstring(v, reg_name, -1);
    sq_pushstring(v, "std_stream", -1);
    if (SQ_FAILED(sq_rawgetnoerror(v, -3)))
    {
      sq_settop(v, top);
      return SQ_ERROR;
    }
    // Takes the base class from the stack top and derives from it, which gives the new class the
    // stream methods. Its own tag lets native code tell its instances from those of other stream
    // classes.
    sq_newclass(v, SQTrue);
    sq_settypetag(v, -1, typetag);
    sqstd_registerfuncs(v, methods);
    sq_newslot(v, -3, SQFalse); // registry[reg_name] = class
    sq_pushstring(v, reg_name, -1);
    sq_rawget(v, -2);
  }
  sq_remove(v, -2); // class on top, table below
  sq_pushstring(v, name, -1);
  // With table, class, name and class on the stack, the table is at -4 for the next line.
  sq_push(v, -2);
  sq_newslot(v, -4, SQFalse);
  sq_pop(v, 1);
  // The class has been popped, so these functions go into the caller's table.
  sqstd_registerfuncs(v, globals);
  sq_settop(v, top);
  return SQ_OK;
}
