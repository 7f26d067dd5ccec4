// The value tree's nodes and handles. Shared constants are never written; an assignment swaps before
// it releases, as the new node may hold the last reference to what the old one owns.
#include "ixvane/base/ixParserVal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using V = IxParserVal;

namespace
{
// Shared constants: built once, never written, never destroyed.
struct Shared
{
  V::Value nullNode;
  V::Bytes bytes;
  V::Dict dict;
  V::Array array;
  V emptyGet;
  V emptyItem;
};
Shared &shared()
{
  static Shared *s = new Shared;
  return *s;
}
} // namespace

// Fallbacks for node kinds that do not override the method. They return references, so they need
// objects that outlive the call, and the shared constants provide them.
const V::Value &V::Value::nullNode() { return shared().nullNode; }
const V::Bytes &V::Value::bytes() const { return shared().bytes; }
const V::Dict &V::Value::dict() const { return shared().dict; }
const V::Array &V::Value::arrayItems() const { return shared().array; }
const V &V::Value::get(const std::string &) const { return shared().emptyGet; }
V &V::Value::item(const std::string &) { return shared().emptyItem; }

std::string V::ValueI::asString() const
{
  char b[32];
  snprintf(b, sizeof(b), "%lld", (long long)v);
  return b;
}
// A bool source is accepted too, because ValueB also answers isInt. An int node given true stores
// 1 and stays an int node.
bool V::ValueI::assign(const Value *s)
{
  if (!s || !s->isInt())
    return false;
  v = s->asInt();
  return true;
}

int64_t V::ValueF::asInt() const
{
  // Out of range saturates instead of being undefined.
  if (!(v == v))
    return 0;
  // The constant is 2^63 as a float, one above INT64_MAX, so the cast below sees only values that
  // fit. For example 1e19 returns INT64_MAX. NaN has already returned 0, since it is the one value
  // that differs from itself.
  if (v >= 9.2233720368547758e18f)
    return INT64_MAX;
  if (v <= -9.2233720368547758e18f)
    return INT64_MIN;
  return int64_t(v);
}
std::string V::ValueF::asString() const
{
  char b[64];
  // %g keeps six significant digits, so 1234567 is written as "1.23457e+06".
  snprintf(b, sizeof(b), "%g", double(v));
  return b;
}
bool V::ValueF::assign(const Value *s)
{
  if (!s || !s->isFloat())
    return false;
  v = s->asFloat();
  return true;
}

bool V::ValueB::assign(const Value *s)
{
  if (!s || !s->isBool())
    return false;
  v = s->asBool() ? 1 : 0;
  return true;
}

int64_t V::ValueS::asInt() const
{
  if (p->empty())
    return 0;
  // The payload has no terminating zero, so it is copied into a string before strtoll reads it.
  // Parsing stops at the first character that is not part of a decimal number: "12ab" gives 12 and
  // "ab" gives 0.
  std::string t(p->begin(), p->end());
  return strtoll(t.c_str(), nullptr, 10);
}
float V::ValueS::asFloat() const
{
  if (p->empty())
    return 0;
  std::string t(p->begin(), p->end());
  return float(strtod(t.c_str(), nullptr));
}
bool V::ValueS::assign(const Value *s)
{
  if (!s || !s->isString())
    return false;
  // The cast holds because ValueS is the only node kind that answers isString. Only the reference
  // is taken over, so no bytes are copied and other holders of the previous payload keep it
  // unchanged.
  auto *o = static_cast<const ValueS *>(s);
  if (o->p != p)
    p = o->p;
  return true;
}
void V::ValueS::setString(const char *t) { setString(t, t ? strlen(t) : 0); }
void V::ValueS::setString(const void *d, size_t n)
{
  // Writes into the existing payload, so every node that shares it sees the new text. Null data
  // gives an empty string whatever n says.
  const uint8_t *b = (const uint8_t *)d;
  p->assign(b, b + (d ? n : 0));
}

const V &V::ValueD::get(const std::string &k) const
{
  // Uses find and not [], so reading a missing key adds no entry.
  auto it = p->find(k);
  return it == p->end() ? shared().emptyGet : it->second;
}
bool V::ValueD::assign(const Value *s)
{
  if (!s || !s->isDict())
    return false;
  auto *o = static_cast<const ValueD *>(s);
  if (o->p != p)
    p = o->p;
  return true;
}
// Builds a fresh payload, so other nodes sharing the previous dict keep it. The copy is finished
// before p lets go of the old dict, so d may be that very dict. Nested strings, dicts and arrays
// in the copy are still shared with the source.
void V::ValueD::setDict(const Dict &d) { p = std::make_shared<Dict>(d); }

bool V::ValueA::assign(const Value *s)
{
  if (!s || !s->isArray())
    return false;
  auto *o = static_cast<const ValueA *>(s);
  if (o->p != p)
    p = o->p;
  return true;
}
void V::ValueA::setArray(const Array &a) { p = std::make_shared<Array>(a); }

// Handle

const V::Value *V::value() const { return node ? node : &Value::nullNode(); }

void V::reset()
{
  // The handle is made null before the delete, since deleting a container node can run the
  // destructors of a whole subtree.
  Value *n = node;
  node = nullptr;
  delete n;
}

void V::replace(Value *n)
{
  // The new node may hold the last reference to what the old one owns, so swap first.
  Value *old = node;
  node = n;
  delete old;
}

// Tries to update the present node in place first, and builds a new node only when the kinds
// differ. The source may sit inside the tree this handle owns, as in v = v.get("a"), so everything
// needed from it is read before replace deletes the old node.
V &V::operator=(const V &o)
{
  if (this == &o)
    return *this;
  if (!o.node)
  {
    reset();
    return *this;
  }
  if (node && node->assign(o.node))
    return *this;
  const Value *s = o.node;
  Value *n = nullptr;
  // Bool has to be tested before int, because a bool node answers true to both and would otherwise
  // be copied as an int. A source that matches no kind leaves n null, which makes this handle
  // null.
  if (s->isBool())
    n = new ValueB(s->asBool());
  else if (s->isInt())
    n = new ValueI(s->asInt());
  else if (s->isFloat())
    n = new ValueF(s->asFloat());
  else if (s->isString())
    n = new ValueS(static_cast<const ValueS *>(s)->p);
  else if (s->isDict())
    n = new ValueD(static_cast<const ValueD *>(s)->p);
  else if (s->isArray())
    n = new ValueA(static_cast<const ValueA *>(s)->p);
  replace(n);
  return *this;
}

V &V::operator=(V &&o) noexcept
{
  if (this != &o)
  {
    // The source's node is detached before the old one is deleted. If o lies inside the old tree,
    // its destructor then finds null and does not delete the node just taken over.
    Value *old = node;
    node = o.node;
    o.node = nullptr;
    delete old;
  }
  return *this;
}

// These queries go through value(), so a null handle is answered by the shared null node: isNull
// is true, numbers are 0 and text is empty.
bool V::isInt() const { return value()->isInt(); }
bool V::isFloat() const { return value()->isFloat(); }
bool V::isBool() const { return value()->isBool(); }
bool V::isString() const { return value()->isString(); }
bool V::isDict() const { return value()->isDict(); }
bool V::isObject() const { return value()->isObject(); }
bool V::isArray() const { return value()->isArray(); }
bool V::isList() const { return value()->isList(); }
bool V::isNull() const { return value()->isNull(); }
int64_t V::asInt() const { return value()->asInt(); }
float V::asFloat() const { return value()->asFloat(); }
bool V::asBool() const { return value()->asBool(); }
std::string V::asString() const { return value()->asString(); }
const V::Bytes &V::bytes() const { return value()->bytes(); }
// Goes through dictW because ValueD overrides that method and not dict(). Calling dict() on the
// node would give the shared empty dict even for a filled one.
const V::Dict &V::dict() const { return node ? const_cast<Value *>(node)->dictW() : shared().dict; }
V::Dict &V::dict() { return node ? node->dictW() : shared().dict; }
const V::Array &V::arrayItems() const { return node ? const_cast<Value *>(node)->arrayItemsW() : shared().array; }
V::Array &V::arrayItems() { return node ? node->arrayItemsW() : shared().array; }
bool V::hasKey(const std::string &k) const { return value()->hasKey(k); }
const V &V::get(const std::string &k) const { return value()->get(k); }
// Unlike operator[], this does not turn a null or non-dict handle into a dict, and makes no entry
// there.
V &V::item(const std::string &k) { return node ? node->item(k) : shared().emptyItem; }
void V::remove(const std::string &k)
{
  if (node)
    node->remove(k);
}

void V::setInt(int64_t v)
{
  // Bool nodes are excluded although they answer isInt: ValueB inherits the empty setInt, so the
  // number would be lost. The bool node is replaced by an int node.
  if (node && node->isInt() && !node->isBool())
    node->setInt(v);
  else
    replace(new ValueI(v));
}
void V::setFloat(float v)
{
  if (node && node->isFloat())
    node->setFloat(v);
  else
    replace(new ValueF(v));
}
void V::setBool(bool v)
{
  if (node && node->isBool())
    node->setBool(v);
  else
    replace(new ValueB(v));
}
void V::setString(const char *t) { setString(t, t ? strlen(t) : 0); }
void V::setString(const Bytes &b)
{
  if (node && node->isString())
    node->setString(b);
  else
    replace(new ValueS(std::make_shared<Bytes>(b)));
}
void V::setString(const void *d, size_t n)
{
  if (node && node->isString())
    node->setString(d, n);
  else
  {
    const uint8_t *b = (const uint8_t *)d;
    replace(new ValueS(std::make_shared<Bytes>(b, b + (d ? n : 0))));
  }
}
void V::shareString(const BytesRef &b)
{
  // A null reference is ignored and the old value stays. The nodes dereference their payload
  // pointer without a check, so a null one must not get in.
  if (!b)
    return;
  if (node && node->isString())
    node->shareString(b);
  else
    replace(new ValueS(b));
}
void V::setDict(const Dict &d)
{
  if (node && node->isDict())
    node->setDict(d);
  else
    replace(new ValueD(std::make_shared<Dict>(d)));
}
void V::shareDict(const DictRef &d)
{
  if (!d)
    return;
  if (node && node->isDict())
    node->shareDict(d);
  else
    replace(new ValueD(d));
}
void V::setArray(const Array &a)
{
  if (node && node->isArray())
    node->setArray(a);
  else
    replace(new ValueA(std::make_shared<Array>(a)));
}
void V::shareArray(const ArrayRef &a)
{
  if (!a)
    return;
  if (node && node->isArray())
    node->shareArray(a);
  else
    replace(new ValueA(a));
}

V &V::operator[](const std::string &key)
{
  // Any other kind of value is dropped and replaced by an empty dict. A missing key is then added
  // as a null handle, and the new entry shows up in every handle that shares this dict.
  if (!node || !node->isDict())
    replace(new ValueD(std::make_shared<Dict>()));
  return node->item(key);
}
