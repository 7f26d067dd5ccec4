// The "ixpfile_parse" native module: single values of a bencoded file (a package file)
// by a "/"-separated path of dictionary keys. Each call decodes the whole file anew.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SQVM;
class SqModules;

namespace bindlorrow
{
enum BencodeKind : uint32_t
{
  BENCODE_STRING = 0,
  BENCODE_INTEGER = 1,
  BENCODE_LIST = 2,
  BENCODE_DICT = 3,
};

struct BencodeNode;
struct BencodeDictEntry
{
  char *key; // a text (see bencode_string_length)
  BencodeNode *value;
};

// Texts are zero-terminated copies with their 64-bit byte length kept in front of them.
struct BencodeNode
{
  uint32_t kind;
  union
  {
    char *text; // null for a string whose length field was malformed
    int64_t integer;
    BencodeNode **list;     // ended by a null pointer
    BencodeDictEntry *dict; // in file order, ended by an entry whose value is null
  };
};

// Longest key path looked up; a longer one finds nothing.
inline constexpr size_t BENCODE_MAX_PATH = 511;
// Deeper lists and dictionaries end the decoding there as malformed, so no input can
// exhaust the stack.
inline constexpr int BENCODE_MAX_DEPTH = 512;

int64_t bencode_string_length(const char *text);

// The tree of the first value of the data (bytes after it are ignored), or null.
BencodeNode *bencode_parse(const void *data, size_t size);
BencodeNode *bencode_parse_text(const char *text);
// One value at POS, advancing POS and LEFT past what it read; null when none.
BencodeNode *bencode_read_value(const char *&pos, size_t &left);
void bencode_free(BencodeNode *node);
void bencode_free_tree(BencodeNode *node);
// The tree of a file read through the engine's file layer; null when it is missing
// (not reported) or does not decode.
BencodeNode *bencode_load_file(const char *file_name);

// The node at PATH (empty segments skipped; no segment: the root), or null.
const BencodeNode *bencode_find(const BencodeNode *tree, const char *path);
const char *bencode_find_str(const BencodeNode *tree, const char *path);
// False when PATH does not name an integer.
bool bencode_find_int(const BencodeNode *tree, const char *path, int64_t &value);

void bind_ixpfile_parse(SqModules *module_mgr);
// Puts getStr into the root table's table "ixpfile_parse".
void register_ixpfile_parse_in_root(SQVM *vm);
} // namespace bindlorrow
