#pragma once
// Reader of the ';'-separated localization tables: one row per key, one column per language.

#include <stdint.h>

#include "engine2/coreUtil/dynTab.h"

class OAHashNameMap;

// Receiver of keys and texts; the reader owns no table.
struct ICsvParserCB
{
  virtual void reserveKeys(int rows) = 0;
  virtual int keyCount(bool full) = 0;
  virtual char *allocKeyText(int key_id, int size) = 0;
  virtual int findKey(const char *key, bool full) = 0;
  // Takes ownership of TEXT. False rejects the key: the reader skips its row.
  virtual bool addKey(int key_id, char *text, bool full) = 0;
  virtual char *allocText(int key_id, int size, int lang) = 0;
  virtual void addText(int key_id, const char *text) = 0;
  virtual void reserveRows(int rows) = 0;
  virtual ~ICsvParserCB() = default;
};

// Name of the file being read, printed in the reader's messages.
extern char loc_current_file[512];
void set_loc_current_file(const char *name);

bool parse_csv(const char *text, int len, int column, ICsvParserCB &cb, bool skip_header);
bool parseCsvV2Full(const char *text, int len, const int *columns, int lang_count, ICsvParserCB &cb, bool skip_header);
int find_csv_lang_column(const char *text, int len, const char *lang);

// Every row adds one key and one text, so a key's id is the index of its text.
struct LoadColParserCB : ICsvParserCB
{
  OAHashNameMap &keys;
  DynTab<char *> &texts;

  LoadColParserCB(OAHashNameMap &k, DynTab<char *> &t) : keys(k), texts(t) {}
  void reserveKeys(int rows) override;
  int keyCount(bool) override { return texts.size(); }
  char *allocKeyText(int key_id, int size) override;
  int findKey(const char *, bool) override { return -1; }
  bool addKey(int key_id, char *text, bool full) override;
  char *allocText(int key_id, int size, int lang) override;
  void addText(int key_id, const char *text) override;
  void reserveRows(int) override {}
};
