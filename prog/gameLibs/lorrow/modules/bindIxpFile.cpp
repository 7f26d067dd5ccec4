// The decoder reads a byte range that is not zero-terminated: every read checks the bytes
// left first. Malformed input decodes as far as the rules reach; what came before is kept.
#include "gameLibs/lorrow/modules/bindIxpFile.h"

#include "engine2/osApiWrappers/dfile.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"

#include <stdlib.h>
#include <string.h>
#include <set>
#include <string_view>
#include <vector>

using namespace bindlorrow;

namespace
{
// Decodes bencoded bytes into a tree and lets scripts fetch one string or integer from it by path.
// A script call maps the file, decodes it recursively with a read position and a count of bytes
// left that advance together, looks up the path and frees the tree. One Decoding record is shared
// by the whole recursion: malformed data keeps what was read so far, while refused data makes the
// levels above free their part and return null. Texts and nodes belong to the tree, so results
// must be used before it is freed.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal number at POS, saturating at the 64-bit limits; OUTSIDE tells a number that did not fit.
int64_t read_number(const char *&pos, size_t &left, bool with_sign, bool *outside = nullptr)
{
  bool neg = false;
  if (with_sign && left && (*pos == '-' || *pos == '+'))
  {
    neg = *pos == '-';
    pos++, left--;
  }
  // The negative side reaches one further: 9223372036854775808 fits after a minus sign but not
  // without one.
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t n = 0;
  bool over = false;
  for (; left && is_digit(*pos); pos++, left--)
  {
    unsigned d = unsigned(*pos - '0');
    // Tested before multiplying, because n * 10 + d could wrap. With the positive limit, n =
    // 922337203685477580 still takes the digit 7 but not 8. Once set, over stays set while the
    // remaining digits are consumed, so pos ends behind the whole number.
    if (n > (limit - d) / 10)
      over = true;
    n = over ? limit : n * 10 + d;
  }
  if (outside)
    *outside = over;
  // Negated as unsigned, since 2^63 has no positive int64_t.
  return neg ? int64_t(0 - n) : int64_t(n);
}

// The returned pointer lies 8 bytes inside the malloc block, behind the length, so it must be
// released with free_text and not with free.
char *make_text(const char *bytes, size_t len)
{
  char *p = static_cast<char *>(malloc(sizeof(int64_t) + len + 1));
  if (!p)
    return nullptr;
  int64_t l = int64_t(len);
  memcpy(p, &l, sizeof(l));
  memcpy(p + sizeof(l), bytes, len);
  p[sizeof(l) + len] = 0;
  return p + sizeof(l);
}

void free_text(char *text)
{
  if (text)
    free(text - sizeof(int64_t));
}

// A string at POS (its first byte is a digit); null text when the length field is malformed.
char *read_text(const char *&pos, size_t &left)
{
  int64_t len = read_number(pos, left, false);
  // The colon needs a byte too, hence >=: after the digit of "3:abc" 4 bytes are left and 3
  // passes, while "4:abc" fails. Testing the size first also covers left == 0, so *pos is not read
  // past the end.
  if (len < 0 || uint64_t(len) >= left || *pos != ':')
    return nullptr;
  char *text = make_text(pos + 1, size_t(len));
  pos += len + 1;
  left -= size_t(len) + 1;
  return text;
}

BencodeNode *new_node(uint32_t kind)
{
  BencodeNode *n = new BencodeNode;
  n->kind = kind;
  n->integer = 0;
  return n;
}

// The end marker is added here, so an empty container still gets a valid array of one element. The
// array comes from new[] and is released by bencode_free.
template <class T>
T *to_array(std::vector<T> &items, const T &end_marker)
{
  items.push_back(end_marker);
  T *a = new T[items.size()];
  memcpy(static_cast<void *>(a), items.data(), items.size() * sizeof(T));
  return a;
}

// After a loop that ran to its end the byte is the closing 'e'; after a break it is whatever byte
// decoding stopped at.
void skip_end(const char *&pos, size_t &left)
{
  if (left)
    pos++, left--;
}

std::string_view text_view(const char *text) { return std::string_view(text, size_t(bencode_string_length(text))); }

// How far the data followed the format, while one value is decoded.
struct Decoding
{
  // The data broke the format (a missing value or end, a bad length or number, nesting past the limit): from
  // there on it decodes as far as the rules reach, as another reader would refuse it anyway.
  bool malformed = false;
  // While the data followed the format it held what another reader could take its own way: a key given twice
  // in one dictionary, an integer outside the signed 64-bit range. The whole file is refused.
  bool refused = false;
};

// The first byte picks the branch: a digit, 'i', 'l' or 'd'. Null tells the enclosing loop to
// stop, and D holds the reason. A returned node belongs to the caller.
BencodeNode *read_value(const char *&pos, size_t &left, int depth, Decoding &d)
{
  if (!left)
  {
    d.malformed = true;
    return nullptr;
  }
  char c = *pos;
  if (is_digit(c))
  {
    BencodeNode *n = new_node(BENCODE_STRING);
    // The node is returned even when its text is null, so an enclosing list carries on with the
    // next value after a bad length.
    n->text = read_text(pos, left);
    d.malformed = d.malformed || !n->text;
    return n;
  }
  if (c == 'i')
  {
    pos++, left--;
    bool outside = false;
    int64_t value = read_number(pos, left, true, &outside);
    if (!left || *pos != 'e')
    {
      d.malformed = true;
      return nullptr;
    }
    // Refuses i9223372036854775808e in data that was well formed up to here; after an earlier
    // format error the saturated value is kept instead.
    if (outside && !d.malformed)
    {
      d.refused = true;
      return nullptr;
    }
    pos++, left--;
    BencodeNode *n = new_node(BENCODE_INTEGER);
    n->integer = value;
    return n;
  }
  // The root has depth 0, so 512 nested containers decode and the 513th stops. The limit also
  // bounds the recursion of bencode_free.
  if ((c != 'l' && c != 'd') || depth >= BENCODE_MAX_DEPTH)
  {
    d.malformed = true;
    return nullptr;
  }
  pos++, left--;
  if (c == 'l')
  {
    std::vector<BencodeNode *> items;
    if (!(left && *pos == 'e'))
      do
      {
        BencodeNode *item = read_value(pos, left, depth + 1, d);
        if (!item)
          break;
        items.push_back(item);
      } while (left && *pos != 'e');
    d.malformed = d.malformed || !left;
    skip_end(pos, left);
    BencodeNode *n = new_node(BENCODE_LIST);
    n->list = to_array<BencodeNode *>(items, nullptr);
    // The node is built even for refused data, so that one bencode_free call releases the items
    // already collected.
    if (!d.refused)
      return n;
    bencode_free(n);
    return nullptr;
  }
  std::vector<BencodeDictEntry> entries;
  std::set<std::string_view> keys;
  if (!(left && *pos == 'e'))
    do
    {
      char *key = left && is_digit(*pos) ? read_text(pos, left) : nullptr;
      if (!key)
      {
        d.malformed = true;
        break;
      }
      // The set holds views into the key texts, not copies. They stay valid while the loop runs,
      // because a key is freed inside it just before a break.
      if (!keys.insert(text_view(key)).second && !d.malformed)
        d.refused = true;
      BencodeNode *value = d.refused ? nullptr : read_value(pos, left, depth + 1, d);
      if (!value)
      {
        // The key is not yet in entries, so bencode_free would not reach it.
        free_text(key);
        break;
      }
      entries.push_back(BencodeDictEntry{key, value});
    } while (left && *pos != 'e');
  d.malformed = d.malformed || !left;
  skip_end(pos, left);
  BencodeNode *n = new_node(BENCODE_DICT);
  n->dict = to_array<BencodeDictEntry>(entries, BencodeDictEntry{nullptr, nullptr});
  if (!d.refused)
    return n;
  bencode_free(n);
  return nullptr;
}

SQInteger sq_get_str(SQVM *v)
{
  const SQChar *file = nullptr, *path = nullptr;
  sq_getstring(v, 2, &file);
  sq_getstring(v, 3, &path);
  BencodeNode *tree = bencode_load_file(file);
  // The text points into the tree, so it is pushed before the tree is freed.
  const char *s = bencode_find_str(tree, path);
  if (s)
    sq_pushstring(v, s, -1);
  else
    sq_pushnull(v);
  bencode_free_tree(tree);
  return 1;
}

SQInteger sq_get_int(SQVM *v)
{
  const SQChar *file = nullptr, *path = nullptr;
  sq_getstring(v, 2, &file);
  sq_getstring(v, 3, &path);
  BencodeNode *tree = bencode_load_file(file);
  int64_t value = 0;
  if (bencode_find_int(tree, path, value))
    sq_pushinteger(v, SQInteger(value));
  else
    sq_pushnull(v);
  bencode_free_tree(tree);
  return 1;
}
} // namespace

int64_t bindlorrow::bencode_string_length(const char *text)
{
  int64_t len = 0;
  if (text)
    memcpy(&len, text - sizeof(int64_t), sizeof(len));
  return len;
}

// Starts with a fresh Decoding and depth 0, so errors in one value do not affect the next call.
BencodeNode *bindlorrow::bencode_read_value(const char *&pos, size_t &left)
{
  Decoding d;
  return read_value(pos, left, 0, d);
}

BencodeNode *bindlorrow::bencode_parse(const void *data, size_t size)
{
  const char *pos = static_cast<const char *>(data);
  size_t left = data ? size : 0;
  Decoding d;
  return read_value(pos, left, 0, d);
}

BencodeNode *bindlorrow::bencode_parse_text(const char *text) { return text ? bencode_parse(text, strlen(text)) : nullptr; }

// Needs a non-null node; bencode_free_tree is the variant that accepts null. A dictionary ends at
// a null value, not a null key.
void bindlorrow::bencode_free(BencodeNode *node)
{
  switch (node->kind)
  {
    case BENCODE_STRING: free_text(node->text); break;
    case BENCODE_LIST:
      for (BencodeNode **p = node->list; *p; p++)
        bencode_free(*p);
      delete[] node->list;
      break;
    case BENCODE_DICT:
      for (BencodeDictEntry *e = node->dict; e->value; e++)
      {
        free_text(e->key);
        bencode_free(e->value);
      }
      delete[] node->dict;
      break;
    default: break;
  }
  delete node;
}

void bindlorrow::bencode_free_tree(BencodeNode *node)
{
  if (node)
    bencode_free(node);
}

BencodeNode *bindlorrow::bencode_load_file(const char *file_name)
{
  DFileHandle h = dfile_open(file_name, DF_READ | DF_QUIET);
  if (!h)
    return nullptr;
  int size = 0;
  const void *data = dfile_mmap(h, &size, 0, 0);
  BencodeNode *tree = nullptr;
  if (data)
  {
    tree = bencode_parse(data, size_t(size));
    // The tree holds its own copies of the texts, so the mapping can go before the tree is used.
    dfile_munmap(data, size);
  }
  dfile_close(h);
  return tree;
}

// Walks one dictionary per segment, so "info//name" finds "name" inside "info". Lists cannot be
// entered, and a key that is empty or contains '/' cannot be reached. The root must be a
// dictionary even for an empty path.
const BencodeNode *bindlorrow::bencode_find(const BencodeNode *tree, const char *path)
{
  if (!tree || tree->kind != BENCODE_DICT || !path)
    return nullptr;
  size_t pathLen = strlen(path);
  if (pathLen > BENCODE_MAX_PATH)
    return nullptr;
  const BencodeNode *cur = tree;
  for (const char *seg = path; *seg;)
  {
    const char *segEnd = strchr(seg, '/');
    size_t segLen = segEnd ? size_t(segEnd - seg) : strlen(seg);
    if (segLen)
    {
      if (cur->kind != BENCODE_DICT)
        return nullptr;
      const BencodeDictEntry *e = cur->dict;
      // Lengths are compared first, so "name" does not match "names". If malformed data kept a key
      // twice, the first entry wins.
      for (; e->value; e++)
        if (bencode_string_length(e->key) == int64_t(segLen) && memcmp(e->key, seg, segLen) == 0)
          break;
      if (!e->value)
        return nullptr;
      cur = e->value;
    }
    seg += segLen;
    if (*seg == '/')
      seg++;
  }
  return cur;
}

// The result is owned by the tree and ends with it.
const char *bindlorrow::bencode_find_str(const BencodeNode *tree, const char *path)
{
  const BencodeNode *n = bencode_find(tree, path);
  return n && n->kind == BENCODE_STRING ? n->text : nullptr;
}

bool bindlorrow::bencode_find_int(const BencodeNode *tree, const char *path, int64_t &value)
{
  const BencodeNode *n = bencode_find(tree, path);
  if (!n || n->kind != BENCODE_INTEGER)
    return false;
  value = n->integer;
  return true;
}

void bindlorrow::bind_ixpfile_parse(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Table t(vm);
  // The count of 3 includes "this", and the mask demands two strings, which is why the getters
  // don't check sq_getstring.
  t.BindNative("getStr", sq_get_str, 3, ".ss").BindNative("getInt", sq_get_int, 3, ".ss");
  module_mgr->addNativeModule("ixpfile_parse", t);
}

void bindlorrow::register_ixpfile_parse_in_root(SQVM *vm)
{
  SQInteger top = sq_gettop(vm);
  sq_pushroottable(vm);
  sq_pushstring(vm, "ixpfile_parse", -1);
  // A failed sq_get leaves just the root table pushed, a successful one also the value found.
  // Cutting back to top + 1 handles both before a new table replaces a missing or non-table slot.
  if (SQ_FAILED(sq_get(vm, -2)) || sq_gettype(vm, -1) != OT_TABLE)
  {
    sq_settop(vm, top + 1);
    sq_pushstring(vm, "ixpfile_parse", -1);
    sq_newtable(vm);
    sq_newslot(vm, -3, SQFalse);
    sq_pushstring(vm, "ixpfile_parse", -1);
    sq_get(vm, -2);
  }
  tagSQObject t;
  sq_getstackobj(vm, -1, &t);
  // An existing table is extended in place and keeps its other slots.
  Lorbind::Table(t, vm).BindNative("getStr", sq_get_str, 3, ".ss");
  sq_settop(vm, top);
}
