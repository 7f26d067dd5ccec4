// The two bencode readers of the project read one package one way: whatever IxBencode reads, the package-file
// reader module reads as the same tree, value for value; what IxBencode refuses for a key given twice or an
// integer outside int64, the module refuses too.
#include "fuzzBencodeTree.h"
#include "ixvane/base/ixParser.h"
#include "fuzzCheck.h"

#include <map>
#include <string>
#include <string_view>

using namespace bindlorrow;

static void check(bool ok, const char *what) { fuzzCheck(ok, "BENCODE READERS DISAGREE", what); }

static std::string_view text(const char *t) { return std::string_view(t, size_t(bencode_string_length(t))); }

static bool same(const IxParserVal &v, const BencodeNode *n)
{
  switch (n->kind)
  {
    case BENCODE_STRING:
    {
      if (!v.isString() || !n->text)
        return false;
      const IxParserVal::Bytes &b = v.bytes();
      return text(n->text) == std::string_view(reinterpret_cast<const char *>(b.data()), b.size());
    }
    case BENCODE_INTEGER: return v.isInt() && v.asInt() == n->integer;
    case BENCODE_LIST:
    {
      if (!v.isArray())
        return false;
      const IxParserVal::Array &items = v.arrayItems();
      size_t i = 0;
      for (BencodeNode **p = n->list; *p; p++, i++)
        if (i >= items.size() || !same(items[i], *p))
          return false;
      return i == items.size();
    }
    case BENCODE_DICT:
    {
      if (!v.isDict())
        return false;
      const IxParserVal::Dict &d = v.dict();
      size_t count = 0;
      for (BencodeDictEntry *e = n->dict; e->value; e++, count++)
      {
        auto it = d.find(std::string(text(e->key)));
        if (it == d.end() || !same(it->second, e->value))
          return false;
      }
      return count == d.size();
    }
    default: return false;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  FuzzBencodeTree parsed(data, size);
  const BencodeNode *tree = parsed.tree;
  IxBencode b;
  if (b.parse(IxBytes(data, data + size)))
  {
    check(tree != nullptr, "the module refuses what IxBencode reads");
    check(same(b.root, tree), "the module reads other values than IxBencode");
  }
  else if (!b.fault.empty())
    check(tree == nullptr, "the module reads what IxBencode refuses as read two ways");
  return 0;
}
