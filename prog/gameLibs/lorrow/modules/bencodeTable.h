#pragma once
// A bencode tree (the base library's parser) as script values: dictionaries as tables, lists as arrays,
// integers, texts, and byte strings holding a zero byte as blobs; floats and nulls are left out.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

class IxParserVal;

// The table a bencode tree's root dictionary converts to; empty for none or another root. Main thread.
LorrowObject bencodeRootToTable(const IxParserVal *root);
