#pragma once
// The package-file module's bencode tree of a fuzz input, read from an exact heap copy of it so that a read
// past the range trips the sanitizer; the tree and the copy go together.
#include "gameLibs/lorrow/modules/bindIxpFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct FuzzBencodeTree
{
  char *copy;
  bindlorrow::BencodeNode *tree;

  FuzzBencodeTree(const uint8_t *data, size_t size) : copy(static_cast<char *>(malloc(size ? size : 1)))
  {
    memcpy(copy, data, size);
    tree = bindlorrow::bencode_parse(copy, size);
  }
  ~FuzzBencodeTree()
  {
    bindlorrow::bencode_free_tree(tree);
    free(copy);
  }
  FuzzBencodeTree(const FuzzBencodeTree &) = delete;
  FuzzBencodeTree &operator=(const FuzzBencodeTree &) = delete;
};
