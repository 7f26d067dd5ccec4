/*
 * A handle owns at most one heap node, and a missing node stands for null. Reads are forwarded to
 * the node through virtual methods, whose base versions supply the answers for null and for kinds
 * that do not fit. Writes reuse the node when its kind matches and otherwise swap in a new one.
 * Copying a handle makes a new node or updates the old one, but string, dict and array nodes then
 * point at the same payload, so a change made inside a payload is seen through every copy. The
 * share methods attach a payload the caller already holds, while the set methods copy their
 * argument.
 */
#pragma once
// Value tree: a handle to one node (null, int, float, bool, bytes, dict, array).
// Scalars are copied; string, dict and array payloads are shared by reference count.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class IxParserVal
{
public:
  using Bytes = std::vector<uint8_t>;
  using Dict = std::map<std::string, IxParserVal>;
  using Array = std::vector<IxParserVal>;
  using BytesRef = std::shared_ptr<Bytes>;
  using DictRef = std::shared_ptr<Dict>;
  using ArrayRef = std::shared_ptr<Array>;

  struct Value;
  struct ValueI;
  struct ValueF;
  struct ValueB;
  struct ValueS;
  struct ValueD;
  struct ValueA;

  IxParserVal() = default;
  // The member initializer has already set node to null when the body runs, which operator= relies
  // on, because it reads and may delete the current node.
  IxParserVal(const IxParserVal &o) { *this = o; }
  // The source must be left null, or both destructors would delete the same node.
  IxParserVal(IxParserVal &&o) noexcept : node(o.node) { o.node = nullptr; }
  ~IxParserVal() { reset(); }
  IxParserVal &operator=(const IxParserVal &o);
  IxParserVal &operator=(IxParserVal &&o) noexcept;

  void reset();

  bool isInt() const;
  bool isFloat() const;
  bool isBool() const;
  bool isString() const;
  bool isDict() const;
  bool isObject() const;
  bool isArray() const;
  bool isList() const;
  bool isNull() const;
  int64_t asInt() const;
  float asFloat() const;
  bool asBool() const;
  std::string asString() const;
  const Bytes &bytes() const;
  const Dict &dict() const;
  Dict &dict();
  const Array &arrayItems() const;
  Array &arrayItems();
  bool hasKey(const std::string &key) const;
  // Returns a reference into the dict, or to a shared empty value when the key is missing or this
  // is not a dict. Removing the entry ends the life of the reference.
  const IxParserVal &get(const std::string &key) const;
  IxParserVal &item(const std::string &key);
  void remove(const std::string &key);

  void setInt(int64_t v);
  void setFloat(float v);
  void setBool(bool v);
  void setString(const char *text);
  // Passes the length along, so zero bytes inside the text are kept. The const char * overload
  // stops at the first one.
  void setString(const std::string &text) { setString(text.data(), text.size()); }
  void setString(const Bytes &b);
  void setString(const void *data, size_t len);
  // Attaches the caller's payload without copying it, so later changes to it by either side are
  // seen by both. The same holds for shareDict and shareArray.
  void shareString(const BytesRef &b);
  void setDict(const Dict &d);
  void shareDict(const DictRef &d);
  void setArray(const Array &a);
  void shareArray(const ArrayRef &a);

  IxParserVal &operator[](const std::string &key);

  // Never returns null, as an empty handle yields the shared null node. The handle keeps
  // ownership, and the pointer ends with the next change that replaces or resets the node.
  const Value *value() const;

private:
  // Owned by this handle alone. Sharing happens one level down, in the payload pointers of the
  // string, dict and array nodes.
  Value *node = nullptr;
  void replace(Value *n);
};

// Base of the node kinds and also the null node itself. Its setters do nothing, so a write of the
// wrong kind is silently dropped. That is why the handle checks the kind, and replaces the node if
// needed, before it calls a setter.
struct IxParserVal::Value
{
  // Nodes are deleted through a Value pointer, so without a virtual destructor the payload
  // references would not be released.
  virtual ~Value() = default;
  virtual bool isInt() const { return false; }
  virtual bool isFloat() const { return false; }
  virtual bool isBool() const { return false; }
  virtual bool isString() const { return false; }
  virtual bool isDict() const { return false; }
  virtual bool isObject() const { return false; }
  virtual bool isArray() const { return false; }
  virtual bool isList() const { return false; }
  virtual bool isNull() const { return true; }
  virtual int64_t asInt() const { return 0; }
  virtual float asFloat() const { return 0; }
  virtual bool asBool() const { return false; }
  virtual std::string asString() const { return std::string(); }
  virtual const Bytes &bytes() const;
  virtual const Dict &dict() const;
  virtual Dict &dictW() { return const_cast<Dict &>(dict()); }
  virtual const Array &arrayItems() const;
  virtual Array &arrayItemsW() { return const_cast<Array &>(arrayItems()); }
  virtual bool hasKey(const std::string &) const { return false; }
  virtual const IxParserVal &get(const std::string &) const;
  virtual void remove(const std::string &) {}
  virtual IxParserVal &item(const std::string &);
  // Takes over the value of s in place if the kind fits. False means that nothing was changed and
  // the caller has to build a new node.
  virtual bool assign(const Value *) { return false; }
  virtual void setInt(int64_t) {}
  virtual void setFloat(float) {}
  virtual void setBool(bool) {}
  virtual void setString(const char *) {}
  virtual void setString(const Bytes &) {}
  virtual void setString(const void *, size_t) {}
  virtual void shareString(const BytesRef &) {}
  virtual void setDict(const Dict &) {}
  virtual void shareDict(const DictRef &) {}
  virtual void setArray(const Array &) {}
  virtual void shareArray(const ArrayRef &) {}

  static const Value &nullNode();
};

struct IxParserVal::ValueI : Value
{
  int64_t v;
  explicit ValueI(int64_t x) : v(x) {}
  bool isInt() const override { return true; }
  bool isNull() const override { return false; }
  int64_t asInt() const override { return v; }
  // A float holds whole numbers exactly only up to 2^24, so 16777217 comes back as 16777216.
  float asFloat() const override { return float(v); }
  bool asBool() const override { return v != 0; }
  std::string asString() const override;
  bool assign(const Value *s) override;
  void setInt(int64_t x) override { v = x; }
};

struct IxParserVal::ValueF : Value
{
  float v;
  explicit ValueF(float x) : v(x) {}
  bool isFloat() const override { return true; }
  bool isNull() const override { return false; }
  int64_t asInt() const override;
  float asFloat() const override { return v; }
  std::string asString() const override;
  bool assign(const Value *s) override;
  void setFloat(float x) override { v = x; }
};

// Answers both isInt and isBool, so code that tells the two apart has to ask isBool first.
struct IxParserVal::ValueB : Value
{
  uint8_t v;
  explicit ValueB(bool x) : v(x ? 1 : 0) {}
  bool isBool() const override { return true; }
  bool isInt() const override { return true; }
  bool isNull() const override { return false; }
  int64_t asInt() const override { return v ? 1 : 0; }
  bool asBool() const override { return v != 0; }
  bool assign(const Value *s) override;
  void setBool(bool x) override { v = x ? 1 : 0; }
};

// The payload pointer must not be null, since the methods dereference it unchecked.
struct IxParserVal::ValueS : Value
{
  BytesRef p;
  explicit ValueS(BytesRef b) : p(std::move(b)) {}
  bool isString() const override { return true; }
  bool isNull() const override { return false; }
  int64_t asInt() const override;
  float asFloat() const override;
  // Copies the full byte range, so zero bytes inside the payload are kept.
  std::string asString() const override { return std::string(p->begin(), p->end()); }
  const Bytes &bytes() const override { return *p; }
  bool assign(const Value *s) override;
  void setString(const char *t) override;
  // Overwrites the shared bytes, whereas shareString only points this node at another payload and
  // leaves the other holders alone.
  void setString(const Bytes &b) override { *p = b; }
  void setString(const void *d, size_t n) override;
  void shareString(const BytesRef &b) override { p = b; }
};

struct IxParserVal::ValueD : Value
{
  DictRef p;
  explicit ValueD(DictRef d) : p(std::move(d)) {}
  bool isDict() const override { return true; }
  bool isObject() const override { return true; }
  bool isNull() const override { return false; }
  // The handle reaches the entries through this method for both reading and writing, as dict() is
  // not overridden here.
  Dict &dictW() override { return *p; }
  bool hasKey(const std::string &k) const override { return p->count(k) != 0; }
  const IxParserVal &get(const std::string &k) const override;
  // Acts on the shared dict, so the key disappears for every holder. A missing key has no effect.
  void remove(const std::string &k) override { p->erase(k); }
  // Adds a null handle under a missing key. References to other entries stay valid, as std::map
  // does not move its elements.
  IxParserVal &item(const std::string &k) override { return (*p)[k]; }
  bool assign(const Value *s) override;
  void setDict(const Dict &d) override;
  void shareDict(const DictRef &d) override { p = d; }
};

// Like the dict node, it needs a payload pointer that is not null. arrayItems and arrayItemsW give
// out the same vector, and growing it can invalidate references to its elements.
struct IxParserVal::ValueA : Value
{
  ArrayRef p;
  explicit ValueA(ArrayRef a) : p(std::move(a)) {}
  bool isArray() const override { return true; }
  bool isList() const override { return true; }
  bool isNull() const override { return false; }
  const Array &arrayItems() const override { return *p; }
  Array &arrayItemsW() override { return *p; }
  bool assign(const Value *s) override;
  void setArray(const Array &a) override;
  void shareArray(const ArrayRef &a) override { p = a; }
};
