// Growable in-memory stream `blob` and the byte-order / bit-cast globals.
#include "lorrow/stdlib/sqstdlib.h"
#include <new>
#include <string.h>

namespace
{
// Keeps 0 <= _ptr <= _size <= _allocated. _size is the length scripts see, _allocated the real
// buffer size, and _ptr one position shared by reading and writing.
struct SQBlob final : SQStream
{
  SQAllocContext *_ctx;
  SQInteger _size = 0;
  SQInteger _allocated = 0;
  SQInteger _ptr = 0;
  unsigned char *_buf = nullptr;
  bool _owns = true;

  // A constructor cannot report failure, so a failed allocation shows as a null _buf with a
  // positive _size. newBlob and isValid() both test for that.
  SQBlob(SQAllocContext *ctx, SQInteger size) : _ctx(ctx)
  {
    _size = _allocated = size;
    if (size > 0)
    {
      _buf = (unsigned char *)sq_malloc(ctx, (SQUnsignedInteger)size);
      if (_buf)
        memset(_buf, 0, (size_t)size);
    }
  }
  ~SQBlob() override
  {
    if (_buf)
      sq_free(_ctx, _buf, (SQUnsignedInteger)_allocated);
  }
  // Overwrites from _ptr and extends the blob when the data runs past the end. It writes
  // everything or, when the buffer cannot grow, returns 0 and changes nothing.
  SQInteger write(const void *buffer, SQInteger size) override
  {
    if (size <= 0)
      return 0;
    if (!canAdvance(size))
    {
      // Growth at least doubles the size, so many small writes do not reallocate each time. With
      // _size and _allocated 10, _ptr 8 and 4 bytes to write, 12 is needed, the buffer becomes 20
      // and _size 12.
      if (_ptr + size > _allocated && !resize(_ptr + size > _size * 2 ? _ptr + size : _size * 2))
        return 0;
      // Set after resize(), which copies _size bytes from the old buffer and would read past its
      // end if the new length were already in place.
      _size = _ptr + size;
    }
    memcpy(_buf + _ptr, buffer, (size_t)size);
    _ptr += size;
    return size;
  }
  // Gives what is left when less than size remains: at _ptr 7 of 10, asking for 5 returns 3. At
  // the end it returns 0.
  SQInteger read(void *buffer, SQInteger size) override
  {
    SQInteger n = size;
    if (!canAdvance(size))
    {
      if (_size - _ptr <= 0)
        return 0;
      n = _size - _ptr;
    }
    if (n <= 0)
      return 0;
    memcpy(buffer, _buf + _ptr, (size_t)n);
    _ptr += n;
    return n;
  }
  // Changes the capacity, not the length: resizing a 10-byte blob to 20 leaves len() at 10.
  // Shrinking below the length cuts _size and pulls _ptr back with it.
  bool resize(SQInteger n)
  {
    if (!_owns || n < 0)
      return false;
    if (n == _allocated)
      return true;
    unsigned char *nb = nullptr;
    if (n > 0)
    {
      nb = (unsigned char *)sq_malloc(_ctx, (SQUnsignedInteger)n);
      // The old buffer is still untouched here, so a failed resize leaves the blob usable.
      if (!nb)
        return false;
      memset(nb, 0, (size_t)n);
      if (_buf && _size > 0)
        memcpy(nb, _buf, (size_t)(_size < n ? _size : n));
    }
    if (_buf)
      sq_free(_ctx, _buf, (SQUnsignedInteger)_allocated);
    // Null when n is 0. That still passes isValid(), because _size is cut to 0 below.
    _buf = nb;
    _allocated = n;
    if (_size > _allocated)
      _size = _allocated;
    if (_ptr > _allocated)
      _ptr = _allocated;
    return true;
  }
  bool canAdvance(SQInteger n) const { return _ptr + n <= _size; }
  // The target must lie within 0 to _size. The end itself is allowed, so writes can append, but no
  // gap can be made past it. A refused seek returns -1 and keeps _ptr.
  SQInteger seek(SQInteger offset, SQInteger origin) override
  {
    switch (origin)
    {
      case SQ_SEEK_SET:
        if (offset > _size || offset < 0)
          return -1;
        _ptr = offset;
        break;
      case SQ_SEEK_CUR:
        if (_ptr + offset > _size || _ptr + offset < 0)
          return -1;
        _ptr += offset;
        break;
      case SQ_SEEK_END:
        // Only zero or negative offsets pass: with _size 10, -3 moves to 7 and 1 is refused.
        if (_size + offset > _size || _size + offset < 0)
          return -1;
        _ptr = _size + offset;
        break;
      default: return -1;
    }
    return 0;
  }
  bool isValid() override { return _size == 0 || _buf != nullptr; }
  bool eos() override { return _ptr == _size; }
  SQInteger flush() override { return 0; }
  SQInteger tell() override { return _ptr; }
  SQInteger len() override { return _size; }
};

// Builds the object in memory from the VM's allocator, so it must be released through deleteBlob
// and not with delete. Returns null if either the object or its buffer cannot be allocated.
SQBlob *newBlob(SQAllocContext *ctx, SQInteger size)
{
  void *mem = sq_malloc(ctx, sizeof(SQBlob));
  if (!mem)
    return nullptr;
  SQBlob *b = new (mem) SQBlob(ctx, size);
  if (size > 0 && !b->_buf)
  {
    b->~SQBlob();
    sq_free(ctx, mem, sizeof(SQBlob));
    return nullptr;
  }
  return b;
}

void deleteBlob(SQBlob *b)
{
  // Read before the destructor runs, since the context is still needed to free the object's own
  // memory.
  SQAllocContext *ctx = b->_ctx;
  b->~SQBlob();
  sq_free(ctx, b, sizeof(SQBlob));
}

SQInteger blob_releasehook(SQUserPointer p, SQInteger)
{
  if (p)
    deleteBlob((SQBlob *)p);
  return 1;
}

// Declares `self` and returns from the enclosing function on failure, so it belongs at the top of
// a native function before anything that needs cleanup.
#define SETUP_BLOB(v) \
  SQBlob *self = nullptr; \
  if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, SQSTD_BLOB_TYPE_TAG))) \
    return sq_throwerror(v, "invalid type tag"); \
  if (!self || !self->isValid()) \
    return sq_throwerror(v, "the blob is invalid");

SQInteger blob_constructor(SQVM *v)
{
  SQInteger nparam = sq_gettop(v);
  SQInteger size = 0;
  // The count includes `this`, so 2 means a size was given; otherwise the blob starts empty.
  if (nparam == 2)
    sq_getinteger(v, 2, &size);
  if (size < 0)
    return sq_throwerror(v, "cannot create blob with negative size");
  SQBlob *b = newBlob(sq_getallocctx(v), size);
  if (!b)
    return sq_throwerror(v, "cannot create blob");
  // From here the instance owns the blob. The release hook is set only after this succeeds, so the
  // failure path can delete the blob without a second release.
  if (SQ_FAILED(sq_setinstanceup(v, 1, b)))
  {
    deleteBlob(b);
    return sq_throwerror(v, "cannot create blob");
  }
  sq_setreleasehook(v, 1, blob_releasehook);
  return 0;
}

SQInteger blob_resize(SQVM *v)
{
  SETUP_BLOB(v);
  SQInteger size = 0;
  sq_getinteger(v, 2, &size);
  if (!self->resize(size))
    return sq_throwerror(v, "resize failed");
  return 0;
}

// Reverses n bytes in place: 01 02 03 04 becomes 04 03 02 01.
void swapBytes(unsigned char *p, SQInteger n)
{
  for (SQInteger i = 0; i < n / 2; i++)
  {
    unsigned char t = p[i];
    p[i] = p[n - 1 - i];
    p[n - 1 - i] = t;
  }
}

// Works on the whole blob whatever the stream position is. An odd last byte stays: with 5 bytes,
// pairs 0-1 and 2-3 are swapped and byte 4 is kept.
SQInteger blob_swap2(SQVM *v)
{
  SETUP_BLOB(v);
  for (SQInteger i = 0; i + 2 <= self->_size; i += 2)
    swapBytes(self->_buf + i, 2);
  return 0;
}

SQInteger blob_swap4(SQVM *v)
{
  SETUP_BLOB(v);
  // Only full groups of four are swapped, so the last 2 bytes of a 10-byte blob stay as they are.
  for (SQInteger i = 0; i + 4 <= self->_size; i += 4)
    swapBytes(self->_buf + i, 4);
  return 0;
}

SQInteger blob_as_string(SQVM *v)
{
  SETUP_BLOB(v);
  // The length is passed explicitly, so zero bytes inside the blob do not cut the string short.
  sq_pushstring(v, self->_buf ? (const SQChar *)self->_buf : "", self->_size);
  return 1;
}

SQInteger blob_set(SQVM *v)
{
  SETUP_BLOB(v);
  SQInteger idx = 0, val = 0;
  sq_getinteger(v, 2, &idx);
  sq_getinteger(v, 3, &val);
  if (idx < 0 || idx >= self->_size)
    return sq_throwerror(v, "index out of range");
  // Only the low 8 bits are stored, so 300 becomes 44. The value returned to the script is the
  // original argument, not the stored byte.
  self->_buf[idx] = (unsigned char)val;
  sq_push(v, 3);
  return 1;
}

SQInteger blob_get(SQVM *v)
{
  SETUP_BLOB(v);
  SQInteger idx;
  if ((sq_gettype(v, 2) & SQOBJECT_NUMERIC) == 0)
  {
    // Throwing null is how a Squirrel _get metamethod says that the key does not exist, as opposed
    // to a real error.
    sq_pushnull(v);
    return sq_throwobject(v);
  }
  sq_getinteger(v, 2, &idx);
  if (idx < 0 || idx >= self->_size)
    return sq_throwerror(v, "index out of range");
  sq_pushinteger(v, self->_buf[idx]);
  return 1;
}

// Steps a foreach loop: null asks for the first index, an index asks for the next, and returning 0
// values ends the loop. A 3-byte blob gives 0, 1, 2 and then stops.
SQInteger blob_nexti(SQVM *v)
{
  SETUP_BLOB(v);
  if (sq_gettype(v, 2) == OT_NULL)
  {
    if (self->_size > 0)
    {
      sq_pushinteger(v, 0);
      return 1;
    }
    return 0;
  }
  SQInteger idx;
  if (SQ_SUCCEEDED(sq_getinteger(v, 2, &idx)) && sq_gettype(v, 2) == OT_INTEGER)
  {
    if (idx + 1 < self->_size)
    {
      sq_pushinteger(v, idx + 1);
      return 1;
    }
    return 0;
  }
  return sq_throwerror(v, "internal error (_nexti) wrong argument type");
}

SQInteger blob_typeof(SQVM *v)
{
  sq_pushstring(v, "blob", -1);
  return 1;
}

// Slot 1 is the new instance and slot 2 the one being cloned. The clone gets its own copy of the
// bytes, so each release hook frees a different object. Spare capacity is not copied and the
// position starts at 0.
SQInteger blob_cloned(SQVM *v)
{
  SQBlob *other = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, 2, (SQUserPointer *)&other, SQSTD_BLOB_TYPE_TAG)) || !other)
    return sq_throwerror(v, "invalid type tag");
  SQBlob *b = newBlob(sq_getallocctx(v), other->_size);
  if (!b)
    return sq_throwerror(v, "cannot clone blob");
  if (other->_size)
    memcpy(b->_buf, other->_buf, (size_t)other->_size);
  if (SQ_FAILED(sq_setinstanceup(v, 1, b)))
  {
    deleteBlob(b);
    return sq_throwerror(v, "cannot clone blob");
  }
  sq_setreleasehook(v, 1, blob_releasehook);
  return 0;
}

// Reinterprets the low 32 bits as a float without converting the number: 1065353216 (0x3F800000)
// gives 1.0.
SQInteger g_casti2f(SQVM *v)
{
  SQInteger i = 0;
  sq_getinteger(v, 2, &i);
  uint32_t bits = (uint32_t)i;
  float f;
  memcpy(&f, &bits, 4);
  sq_pushfloat(v, f);
  return 1;
}

// The reverse of casti2f: 1.0 gives 1065353216.
SQInteger g_castf2i(SQVM *v)
{
  SQFloat f = 0;
  sq_getfloat(v, 2, &f);
  uint32_t bits;
  memcpy(&bits, &f, 4);
  sq_pushinteger(v, (SQInteger)bits);
  return 1;
}

SQInteger g_swap2(SQVM *v)
{
  SQInteger i = 0;
  sq_getinteger(v, 2, &i);
  uint16_t s = (uint16_t)i;
  // The shift is done in int, so 0x1234 << 8 keeps the upper 0x12; the cast back to 16 bits drops
  // it and leaves 0x3412.
  sq_pushinteger(v, (uint16_t)((s >> 8) | (s << 8)));
  return 1;
}

// Uses the low 32 bits only: 0x11223344 becomes 0x44332211.
SQInteger g_swap4(SQVM *v)
{
  SQInteger i = 0;
  sq_getinteger(v, 2, &i);
  sq_pushinteger(v, (SQInteger)__builtin_bswap32((uint32_t)i));
  return 1;
}

SQInteger g_swapfloat(SQVM *v)
{
  SQFloat f = 0;
  sq_getfloat(v, 2, &f);
  uint32_t bits;
  memcpy(&bits, &f, 4);
  bits = __builtin_bswap32(bits);
  memcpy(&f, &bits, 4);
  sq_pushfloat(v, f);
  return 1;
}

// The argument counts include `this`. A positive count must match exactly, while a negative one is
// a minimum.
const SQRegFunction blob_methods[] = {
  {"constructor", blob_constructor, -1, "xn"},
  {"resize", blob_resize, 2, "xn"},
  {"swap2", blob_swap2, 1, "x"},
  {"swap4", blob_swap4, 1, "x"},
  {"as_string", blob_as_string, -1, "xn"},
  {"_set", blob_set, 3, "xnn"},
  {"_get", blob_get, 2, "x."},
  {"_typeof", blob_typeof, 1, "x"},
  {"_nexti", blob_nexti, 2, "x"},
  {"_cloned", blob_cloned, 2, "xx"},
  {nullptr, nullptr, 0, nullptr},
};

const SQRegFunction blob_globals[] = {
  {"casti2f", g_casti2f, 2, ".n"},
  {"castf2i", g_castf2i, 2, ".n"},
  {"swap2", g_swap2, 2, ".n"},
  {"swap4", g_swap4, 2, ".n"},
  {"swapfloat", g_swapfloat, 2, ".n"},
  {nullptr, nullptr, 0, nullptr},
};
} // namespace

// Hands out the blob's own buffer, which is null for an empty blob and goes stale once the blob is
// resized or grows on a write. Failure is only returned; no error is thrown here.
SQRESULT sqstd_getblob(SQVM *v, SQInteger idx, SQUserPointer *ptr)
{
  SQBlob *b;
  if (SQ_FAILED(sq_getinstanceup(v, idx, (SQUserPointer *)&b, SQSTD_BLOB_TYPE_TAG)) || !b)
    return SQ_ERROR;
  *ptr = b->_buf;
  return SQ_OK;
}

// Returns -1 when the value is not a blob, which keeps that apart from an empty one.
SQInteger sqstd_getblobsize(SQVM *v, SQInteger idx)
{
  SQBlob *b;
  if (SQ_FAILED(sq_getinstanceup(v, idx, (SQUserPointer *)&b, SQSTD_BLOB_TYPE_TAG)) || !b)
    return -1;
  return b->_size;
}

// Creates the blob by calling the registered class. On success the instance stays on top of the
// stack and the returned pointer is valid only while that instance lives.
SQUserPointer sqstd_createblob(SQVM *v, SQInteger size)
{
  SQInteger top = sq_gettop(v);
  sq_pushregistrytable(v);
  sq_pushstring(v, "std_blob", -1);
  if (SQ_SUCCEEDED(sq_rawgetnoerror(v, -2)))
  {
    sq_remove(v, -2); // registry
    sq_push(v, 1);    // this
    sq_pushinteger(v, size);
    if (SQ_SUCCEEDED(sq_call(v, 2, SQTrue, SQFalse)))
    {
      sq_remove(v, -2); // class
      SQBlob *b;
      if (SQ_SUCCEEDED(sq_getinstanceup(v, -1, (SQUserPointer *)&b, SQSTD_BLOB_TYPE_TAG)) && b)
        return b->_buf ? (SQUserPointer)b->_buf : (SQUserPointer)b; // non-null even for an empty blob
    }
  }
  // Each failure path leaves a different number of values behind, so the stack is cut back to its
  // starting height.
  sq_settop(v, top);
  return nullptr;
}

SQRESULT sqstd_registerbloblib(SQVM *v)
{
  // "std_blob" must match the registry key that sqstd_createblob looks up.
  return sqstd_declarestreamclass(v, "blob", SQSTD_BLOB_TYPE_TAG, "std_blob", blob_methods, blob_globals);
}
