// Bencode trees to script values, beside the "ixpfile_parse" module's own reader.
#include "gameLibs/lorrow/modules/bencodeTable.h"

#include "ixvane/base/ixParser.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <cstring>

namespace
{
// Takes the top value into a handle and pops it, so the stack is level again. The attach call is
// given no VM, so V has to be the VM that LorrowVM works on, as bencodeRootToTable ensures.
LorrowObject topHandle(SQVM *v)
{
  LorrowObject r;
  r.AttachToStackObject(-1);
  sq_poptop(v);
  return r;
}

// The length is passed on, so DATA needs no terminating zero.
LorrowObject makeText(SQVM *v, const void *data, size_t size)
{
  sq_pushstring(v, static_cast<const SQChar *>(data), SQInteger(size));
  return topHandle(v);
}

// Returns an empty handle when the blob cannot be created. The final sq_settop also drops a root
// table pushed here.
LorrowObject makeBlob(SQVM *v, const void *data, size_t size)
{
  SQInteger top = sq_gettop(v);
  // The blob constructor is called with the frame's first value as `this`.
  if (top < 1)
    sq_pushroottable(v);
  SQUserPointer p = sqstd_createblob(v, SQInteger(size));
  LorrowObject r;
  if (p)
  {
    memcpy(p, data, size);
    r.AttachToStackObject(-1);
  }
  sq_settop(v, top);
  return r;
}

// False for a node that is left out (a float or a null).
bool convertNode(SQVM *v, const IxParserVal &n, LorrowObject &out);

// Recurses through convertNode for nested values. A node that is left out gets no key at all, and
// keys become texts even when they hold a zero byte.
LorrowObject convertDict(SQVM *v, const IxParserVal::Dict &d)
{
  LorrowObject t = LorrowVM::CreateTable();
  for (const auto &kv : d)
  {
    LorrowObject value;
    if (convertNode(v, kv.second, value))
      t.SetValue(makeText(v, kv.first.data(), kv.first.size()), value);
  }
  return t;
}

bool convertNode(SQVM *v, const IxParserVal &n, LorrowObject &out)
{
  if (n.isInt()) // bools too
  {
    out = SQInteger(n.asInt());
    return true;
  }
  if (n.isString())
  {
    const IxParserVal::Bytes &b = n.bytes();
    // One zero byte anywhere makes the whole string a blob: the bytes 61 62 become text, 61 00 62
    // a blob of 3.
    bool zero = memchr(b.data(), 0, b.size()) != nullptr;
    out = zero ? makeBlob(v, b.data(), b.size()) : makeText(v, b.data(), b.size());
    return true;
  }
  if (n.isList())
  {
    const IxParserVal::Array &items = n.arrayItems();
    // Created at full size so that a skipped item leaves a null and the others keep their index:
    // 1, 2.5, 3 becomes 1, null, 3.
    out = LorrowVM::CreateArray(SQInteger(items.size()));
    for (size_t i = 0; i < items.size(); i++)
    {
      LorrowObject e;
      if (convertNode(v, items[i], e))
        out.SetValue(SQInteger(i), e);
    }
    return true;
  }
  if (n.isDict())
  {
    out = convertDict(v, n.dict());
    return true;
  }
  return false;
}
} // namespace

LorrowObject bencodeRootToTable(const IxParserVal *root)
{
  SQVM *v = LorrowVM::GetVMPtr();
  // No VM gives an empty handle, unlike a missing or unsuitable root, which gives an empty table.
  if (!v)
    return LorrowObject();
  if (!root || !root->isDict())
    return LorrowVM::CreateTable();
  return convertDict(v, root->dict());
}
