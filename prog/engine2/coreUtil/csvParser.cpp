// Localization table reader: quoted ';'-separated rows, one column per language.
#include "engine2/coreUtil/csvParser.h"

#include <string.h>

#include <string>
#include <vector>

#include "engine2/coreUtil/oaHashNameMap.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"

char loc_current_file[512] = "";

// Copies the name, cut to 511 bytes, so the caller's string need not outlive the call. It only
// serves the error messages below; null clears it.
void set_loc_current_file(const char *name)
{
  if (!name)
    name = "";
  size_t n = strlen(name);
  if (n >= sizeof(loc_current_file))
    n = sizeof(loc_current_file) - 1;
  memcpy(loc_current_file, name, n);
  loc_current_file[n] = 0;
}

namespace
{
const int MAX_KEY = 255;
// Above this limit the key itself is left out of the log message.
const int MAX_KEY_HARD = 4096;

// Cursor over text it does not own, bounded by end and not by a terminator. field stops on the
// separator or line break without consuming it, so callers follow it with separator or nextRow.
struct Reader
{
  const char *p;
  const char *end;

  bool atEnd() const { return p >= end; }
  bool atRowEnd() const { return p >= end || *p == '\n' || *p == '\r'; }

  // Reads one field at p into OUT (unescaped) when given. False: a quoted field never closes.
  bool field(std::string *out)
  {
    const char *start = p;
    if (out)
      out->clear();
    if (p < end && *p == '"')
    {
      p++;
      for (;;)
      {
        if (p >= end)
          return false;
        if (*p == '"')
        {
          // A doubled quote inside a quoted field stands for one quote character.
          if (p + 1 < end && p[1] == '"')
          {
            if (out)
              out->push_back('"');
            p += 2;
            continue;
          }
          p++;
          break;
        }
        // Inside quotes, semicolons and line breaks are ordinary text.
        p = escapedChar(p, out);
      }
    }
    else
      while (p < end && *p != ';' && *p != '\n' && *p != '\r')
        p = escapedChar(p, out);

    // Matters after a closing quote; an unquoted field has already taken its trailing blanks as
    // content.
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\v'))
      p++;
    if (p < end && *p != ';' && *p != '\n' && *p != '\r')
    {
      // Keeps the excerpt inside the text. The error is only logged and the field still counts as
      // read.
      const char *shown_end = p + 16 < end ? p + 16 : end;
      logerr("parse error at <%.*s>, missing ';' or <CR> after field", int(shown_end - start), start);
    }
    return true;
  }

  const char *escapedChar(const char *c, std::string *out)
  {
    // Only these three escapes are decoded; any other backslash is kept as text.
    if (*c == '\\' && c + 1 < end && (c[1] == 'n' || c[1] == 'r' || c[1] == 't'))
    {
      if (out)
        out->push_back(c[1] == 'n' ? '\n' : c[1] == 'r' ? '\r' : '\t');
      return c + 2;
    }
    if (out)
      out->push_back(*c);
    return c + 1;
  }

  // Consumes a separator after a field; a stray character is left for the next field.
  void separator()
  {
    if (p < end && *p == ';')
      p++;
  }

  // To the start of the next row. False: the text ends inside quotes.
  bool nextRow()
  {
    // Assumes p is outside quotes, so call it between fields and never from the middle of a quoted
    // one.
    bool quoted = false;
    while (p < end)
    {
      char c = *p;
      if (c == '"')
      {
        if (quoted && p + 1 < end && p[1] == '"')
        {
          p += 2;
          continue;
        }
        quoted = !quoted;
      }
      else if (!quoted && (c == '\n' || c == '\r'))
      {
        p++;
        // CR LF counts as one line break, as in count_rows.
        if (c == '\r' && p < end && *p == '\n')
          p++;
        return true;
      }
      p++;
    }
    return !quoted;
  }
};

const char *skip_bom(const char *text, const char *end)
{
  if (end - text >= 3 && (uint8_t)text[0] == 0xEF && (uint8_t)text[1] == 0xBB && (uint8_t)text[2] == 0xBF)
    return text + 3;
  return text;
}

int count_rows(const char *p, const char *end)
{
  if (p >= end)
    return 0;
  int rows = 0;
  bool quoted = false;
  for (; p < end; p++)
  {
    char c = *p;
    if (c == '"')
      quoted = !quoted; // a doubled quote toggles twice
    else if (!quoted && c == '\n')
      rows++;
    else if (!quoted && c == '\r')
    {
      rows++;
      if (p + 1 < end && p[1] == '\n')
        p++;
    }
  }
  // A last row without a line break still counts: a text of two rows gives 2 with or without the
  // final newline.
  if (end[-1] != '\n')
    rows++;
  return rows;
}

// Positions R after the header row. -1: no byte follows it, 0: nothing to read, 1: go on.
int skip_header_row(Reader &r, int rows)
{
  // Works on a copy, so r moves only when there are data rows to read.
  Reader h = r;
  // nextRow also succeeds at the end of the text, so the last byte passed tells whether a line
  // break really ended the header.
  bool had_end = h.nextRow() && h.p > r.p && (h.p[-1] == '\n' || h.p[-1] == '\r');
  if (!had_end)
    return rows < 2 ? 0 : -1;
  if (h.atEnd())
    return -1;
  if (rows < 2)
    return 0;
  r = h;
  return 1;
}

// Reads the key of a row and finds or adds it. Returns the key id; skipped is set for rows to pass over.
int read_key(Reader &r, ICsvParserCB &cb, bool full, std::string &key, bool &skipped, bool &unpaired)
{
  // skipped and unpaired differ: a skipped row must still be walked by the caller to reach the
  // next one, while an unpaired quote ends the parse.
  skipped = false;
  unpaired = !r.field(&key);
  if (unpaired)
    return -1;
  int len = (int)key.size();
  if (len > MAX_KEY_HARD)
  {
    logerr("key longer than 4096 bytes in CSV");
    skipped = true;
    return -1;
  }
  if (len > MAX_KEY)
  {
    logerr("Too long key in CSV, len = %d, key = %s", len, key.c_str());
    skipped = true;
    return -1;
  }
  // A key the callback already knows is reused and not added again.
  int id = cb.findKey(key.c_str(), full);
  if (id != -1)
    return id;
  // An empty key passes only if the callback found it above; otherwise the row is skipped
  // silently.
  if (key.empty())
  {
    skipped = true;
    return -1;
  }
  // The callback supplies the buffer, with room for the terminator, and addKey takes it over; it
  // must not be touched afterwards.
  char *kt = cb.allocKeyText(-1, len + 1);
  memcpy(kt, key.c_str(), len + 1);
  if (!cb.addKey(-1, kt, full))
  {
    skipped = true;
    return -1;
  }
  return cb.findKey(key.c_str(), full);
}

void store_text(ICsvParserCB &cb, int id, const std::string &v, int lang)
{
  // The size includes the terminator. lang is -1 when only a single column is loaded.
  char *t = cb.allocText(id, (int)v.size() + 1, lang);
  memcpy(t, v.c_str(), v.size() + 1);
  cb.addText(id, t);
}

void log_unpaired(int row, const std::string &key)
{
  logerr("Non-paired quotation marks in row %d (%s), %s", row, key.c_str(), loc_current_file);
}
} // namespace

// Loads one language. column counts from 0 after the key column, and empty input is a success. On
// failure, rows already passed to the callback stay there.
bool parse_csv(const char *text, int len, int column, ICsvParserCB &cb, bool skip_header)
{
  if (!text || len <= 0)
    return true;
  Reader r{skip_bom(text, text + len), text + len};
  int rows = count_rows(r.p, r.end);
  if (skip_header)
  {
    int s = skip_header_row(r, rows);
    if (s <= 0)
      return s == 0;
  }
  else if (rows == 0)
    return true;

  std::string key, val;
  // Rows are numbered from 1 with the header included, so messages match the row count of the
  // text.
  for (int row = skip_header ? 2 : 1; row <= rows; row++)
  {
    if (r.atEnd())
      return true;
    bool skipped, unpaired;
    int id = read_key(r, cb, false, key, skipped, unpaired);
    if (unpaired)
    {
      log_unpaired(row, key);
      return false;
    }
    if (r.atEnd())
    {
      logerr("unexpected end in row %d (%s), %s", row, key.c_str(), loc_current_file);
      return false;
    }
    // A row that ends early is no error: with column = 2, a row holding a key and one text stores
    // an empty string.
    bool short_row = r.atRowEnd();
    if (!short_row)
      r.separator();
    for (int i = 0; i < column && !short_row; i++)
    {
      if (r.atEnd())
      {
        logerr("unexpected end in row %d (%s), lang column %d, %s", row, key.c_str(), i, loc_current_file);
        return false;
      }
      if (r.atRowEnd())
      {
        short_row = true;
        break;
      }
      // Passing null walks over an unwanted column while still checking its quotes.
      if (!r.field(nullptr))
      {
        log_unpaired(row, key);
        return false;
      }
      if (r.atEnd())
      {
        logerr("unexpected end in row %d (%s), lang column %d, %s", row, key.c_str(), i + 1, loc_current_file);
        return false;
      }
      if (r.atRowEnd())
        short_row = true;
      else
        r.separator();
    }
    val.clear();
    if (!short_row && !r.atRowEnd() && !r.field(skipped ? nullptr : &val))
    {
      log_unpaired(row, key);
      return false;
    }
    if (!skipped)
      store_text(cb, id, val, -1);
    // Also passes over the columns after the wanted one, which are not split into fields.
    if (!r.nextRow())
    {
      log_unpaired(row, key);
      return false;
    }
  }
  return true;
}

// Loads several languages in one pass. columns[i] is the column of language i, counted from 0
// after the key; a negative entry leaves that language out.
bool parseCsvV2Full(const char *text, int len, const int *columns, int lang_count, ICsvParserCB &cb, bool skip_header)
{
  int max_col = -1;
  for (int i = 0; i < lang_count; i++)
    if (columns[i] > max_col)
      max_col = columns[i];
  if (lang_count <= 0 || max_col < 0)
  {
    logerr("parseCsvV2Full found no required translations");
    return false;
  }
  // Inverts the request so each column finds its language: columns {3, 1} give {-1, 1, -1, 0}. If
  // two languages name one column, the later one gets it.
  std::vector<int> col_lang(max_col + 1, -1);
  for (int i = 0; i < lang_count; i++)
    if (columns[i] >= 0)
      col_lang[columns[i]] = i;

  if (!text || len <= 0)
    return true;
  Reader r{skip_bom(text, text + len), text + len};
  int rows = count_rows(r.p, r.end);
  int data_rows = rows;
  if (skip_header)
  {
    int s = skip_header_row(r, rows);
    if (s <= 0)
      return s == 0;
    data_rows--;
  }
  cb.reserveRows(data_rows);

  std::string key, val;
  for (int row = skip_header ? 2 : 1; row <= rows && !r.atEnd(); row++)
  {
    bool skipped, unpaired;
    int id = read_key(r, cb, true, key, skipped, unpaired);
    if (unpaired)
    {
      log_unpaired(row, key);
      return false;
    }
    bool short_row = r.atRowEnd();
    if (!short_row)
      r.separator();
    // Runs to max_col even after a short row, so each mapped language receives a text, empty where
    // the column is absent.
    for (int c = 0; c <= max_col; c++)
    {
      int lang = col_lang[c];
      val.clear();
      if (!short_row)
      {
        if (r.atRowEnd())
          short_row = true;
        else
        {
          if (!r.field(lang >= 0 && !skipped ? &val : nullptr))
          {
            log_unpaired(row, key);
            return false;
          }
          if (r.atRowEnd())
            short_row = true;
          else
            r.separator();
        }
      }
      if (lang >= 0 && !skipped)
        store_text(cb, id, val, lang);
    }
    if (!r.nextRow())
    {
      log_unpaired(row, key);
      return false;
    }
  }
  return true;
}

static bool cell_names_lang(const std::string &cell, const char *lang, size_t lang_len)
{
  // Compares only the beginning of the cell, or below, the part after its first angle bracket; the
  // rest of the cell is ignored.
  if (cell.compare(0, lang_len, lang, lang_len) == 0 && cell.size() >= lang_len)
    return true;
  size_t lt = cell.find('<');
  return lt != std::string::npos && cell.size() - lt - 1 >= lang_len && cell.compare(lt + 1, lang_len, lang, lang_len) == 0;
}

// The result counts from 0 after the key column, as parse_csv and parseCsvV2Full expect: in a
// header key;English;French, French gives 1. The first matching column wins, and -1 means none.
int find_csv_lang_column(const char *text, int len, const char *lang)
{
  if (!text || len <= 0 || !*text || !lang)
    return -1;
  Reader r{skip_bom(text, text + len), text + len};
  size_t lang_len = strlen(lang);
  std::string cell;
  if (!r.field(nullptr)) // key column
    return -1;
  for (int col = 0; !r.atRowEnd();)
  {
    r.separator();
    if (!r.field(&cell))
      return -1;
    if (cell_names_lang(cell, lang, lang_len))
      return col;
    col++;
  }
  return -1;
}

void LoadColParserCB::reserveKeys(int rows) { texts.reserve(rows); }
char *LoadColParserCB::allocKeyText(int, int size) { return (char *)memalloc(size); }

bool LoadColParserCB::addKey(int, char *text, bool)
{
  // A duplicate returns false, which makes read_key skip the row, so the first entry stays.
  bool dup = keys.getNameId(text) >= 0;
  if (dup)
    logerr("Duplicate localization table entry '%s'", text);
  else
    keys.addNameId(text);
  // Freed in both cases, so the map must not depend on this buffer after addNameId.
  memfree(text);
  return !dup;
}

char *LoadColParserCB::allocText(int, int size, int) { return (char *)memalloc(size, default_allocator); }
// Keeps the pointer itself, so the buffer must stay allocated while texts refers to it. The id is
// ignored: position follows the order of the calls.
void LoadColParserCB::addText(int, const char *text) { texts.push_back(const_cast<char *>(text)); }
