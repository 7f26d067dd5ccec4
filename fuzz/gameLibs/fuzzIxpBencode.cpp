// Bencode decoder of the package-file reader module: any bytes decode or give null, every
// text lies within the input, nesting stays within the depth limit, and look-ups end.
#include "fuzzBencodeTree.h"
#include "fuzzCheck.h"

#include <string>

using namespace bindlorrow;

static void check(bool ok, const char *what) { fuzzCheck(ok, "BENCODE CHECK FAILED", what); }

static void walk(const BencodeNode *n, int depth, size_t size)
{
  // DEPTH counts the containers down to N; a leaf may sit below the deepest one
  bool container = n->kind == BENCODE_LIST || n->kind == BENCODE_DICT;
  check(!container || depth <= BENCODE_MAX_DEPTH, "nesting above the limit");
  switch (n->kind)
  {
    case BENCODE_STRING:
      if (n->text)
        check(uint64_t(bencode_string_length(n->text)) <= size && n->text[bencode_string_length(n->text)] == 0, "string text");
      break;
    case BENCODE_INTEGER: break;
    case BENCODE_LIST:
      for (BencodeNode **p = n->list; *p; p++)
        walk(*p, depth + 1, size);
      break;
    case BENCODE_DICT:
      for (BencodeDictEntry *e = n->dict; e->value; e++)
      {
        check(e->key && uint64_t(bencode_string_length(e->key)) <= size, "dictionary key");
        walk(e->value, depth + 1, size);
      }
      break;
    default: check(false, "node kind");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 20))
    return 0;
  FuzzBencodeTree parsed(data, size);
  if (BencodeNode *tree = parsed.tree)
  {
    walk(tree, 1, size);
    // look up keys taken from the input itself
    std::string path(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
    for (char &c : path)
      if (c == 0)
        c = '/';
    int64_t v = 0;
    bencode_find_str(tree, path.c_str());
    bencode_find_int(tree, path.c_str(), v);
    bencode_find(tree, "info/name");
  }
  return 0;
}
