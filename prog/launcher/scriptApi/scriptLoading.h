#pragma once
// Natives that load scripts and JSON files from the mounted files, and post script tables as JSON.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <string>

bool includeScript(const char *name);
// The compiled closure, not run; null when the file is missing or does not compile.
LorrowObject compileScript(const char *name);
// A missing file gives an empty table without a message.
LorrowObject includeJson(const char *name);

// Appends the JSON object of a table's (or array's or class's) entries to OUT, keys in byte order, every
// value as a string: texts as they are, integers "%d", floats "%g", bools "true"/"false". Entries of other
// values are skipped with "Skipped JSON value of key %s"; an empty table is "{}". False for a value that
// cannot be iterated ("Couldn't iterate JSON object").
bool writeJsonTable(const LorrowObject &value, std::string &out);
// The body of a JSON post of DATA: a text as it is, an array as "[" its tables "]", a table as its object.
// False (nothing to send) for other values ("Unsupported JSON object type %d") and non-table elements.
bool jsonPostBody(const LorrowObject &data, std::string &body);
