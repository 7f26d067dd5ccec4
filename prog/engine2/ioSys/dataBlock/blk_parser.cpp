// BLK text parser: blocks, typed params, includes spliced into one buffer, directives.
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/dataBlock/blk_internal.h"

#include <fast_float/fast_float.h>
#include <climits>
#include <string.h>
#include <string>
#include <vector>

#include "engine2/coreUtil/dynString.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"

// Parses BLK text into a DataBlock tree by recursive descent over one growable buffer. parseText
// closes the buffer with a line break and hands it to the parser, whose parse loop reads a name
// and picks a param, a block or an include by the character that follows. Values travel as char
// ranges to addParamFromText, which converts them and writes them into the block. An include is
// spliced in place of its own statement with a NUL behind it, and passing that NUL pops the file
// name stack. Syntax errors are reported and return false up through every level, while a
// directive whose target is missing is logged and parsing goes on.
bool datablock_parseIncludesAsParams = false;
// Makes '@' names ordinary: such params and blocks are stored under their full names. It is tested
// before datablock_parseOverridesIgnored, so it wins when both are set.
bool datablock_parseOverridesNotApply = false;
// Directives are still read in full, so that the cursor gets past them, but they change nothing in
// the tree.
bool datablock_parseOverridesIgnored = false;
// Keeps comments in the tree as specially named entries; the parser's newlineSeen, lastItem and
// pendingComments serve this mode.
bool datablock_parseCommentsAsParams = false;
// Accepts "name = value" without a type; the value is then stored as a string.
bool allowUntypedParams = false;

// Neither pointer is owned here and both are shared by all parsers; null means that none is set.
static DataBlock::IIncludeFileResolver *include_resolver = nullptr;
static DataBlock::IFileNotify *file_notify = nullptr;

void DataBlock::setIncludeResolver(IIncludeFileResolver *r) { include_resolver = r; }
void DataBlock::setFileNotify(IFileNotify *n) { file_notify = n; }
DataBlock::IIncludeFileResolver *DataBlock::getIncludeResolver() { return include_resolver; }
DataBlock::IFileNotify *DataBlock::getFileNotify() { return file_notify; }

// Borrowed bytes of an included file; reports the vromfs image they came from.
class VromfsInPlaceMemLoadCB : public InPlaceMemLoadCB
{
public:
  // The handle is only borrowed to answer sourceVromfs(); closing it stays with the code that
  // opened it, so it must remain open as long as this reader is used.
  VromfsInPlaceMemLoadCB(const void *data, int size, DFileHandle h) : InPlaceMemLoadCB(data, size), fileHandle(h) {}
  VromfsImage *sourceVromfs() override { return fileHandle ? dfile_source_vromfs(fileHandle) : nullptr; }
  const char *getStreamName() override { return "(include)"; }

  DFileHandle fileHandle;
};

// Include nesting beyond this fails the load (a file including itself would grow without end).
static constexpr int MAX_INCLUDE_DEPTH = 32;
// In bytes. A longer string is reported but still stored.
static constexpr size_t LONG_STRING_WARN = 8191;

// ---- value syntax

namespace
{
// '@', ':' and '[' are not among these, so directive names such as "@override:x[2]" have to be
// quoted in the text.
inline bool is_name_char(char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
         c == '~';
}

inline void skip_spaces(const char *&p, const char *e)
{
  while (p < e && (*p == ' ' || *p == '\t'))
    p++;
}

// Integer prefix: [+|-]digits or [+]0x[hex]; wraps on overflow. False when no number starts here.
bool scan_int(const char *&p, const char *e, uint64_t &out)
{
  const char *s = p;
  bool neg = false;
  if (s < e && (*s == '+' || *s == '-'))
    neg = *s++ == '-';
  uint64_t v = 0;
  // Hex takes no minus: "-0x10" reads as -0 and stops at the 'x', which a caller that checks for
  // leftover text then refuses.
  if (!neg && e - s >= 2 && s[0] == '0' && s[1] == 'x')
  {
    s += 2;
    for (; s < e; s++)
    {
      char c = *s;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0)
        break;
      v = v * 16 + uint64_t(d);
    }
    out = v;
    p = s;
    return true;
  }
  const char *digits = s;
  for (; s < e && *s >= '0' && *s <= '9'; s++)
    v = v * 10 + uint64_t(*s - '0');
  if (s == digits)
    return false;
  // Negation in unsigned arithmetic is well defined and gives two's complement: "-1" becomes all
  // ones, and cutting it to 32 bits still gives -1.
  out = neg ? uint64_t(0) - v : v;
  p = s;
  return true;
}

// Moves p past the number on success and leaves it alone on failure. The '+' is skipped by hand
// because from_chars does not take one. An out-of-range number is accepted with what fast_float
// stores for it, infinity or zero.
bool scan_real(const char *&p, const char *e, float &out)
{
  const char *s = p;
  if (s < e && *s == '+')
    s++;
  auto r = fast_float::from_chars(s, e, out, fast_float::chars_format::general);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)
    return false;
  p = r.ptr;
  return true;
}

// Separator between vector components: spaces, ',', spaces.
bool scan_comma(const char *&p, const char *e)
{
  skip_spaces(p, e);
  if (p >= e || *p != ',')
    return false;
  p++;
  skip_spaces(p, e);
  return true;
}

// Reads exactly n numbers parted by commas and does not look at what follows the last one; a
// caller that must go on from there asks for end_out.
bool parse_reals(const char *p, const char *e, float *out, int n, const char **end_out = nullptr)
{
  for (int i = 0; i < n; i++)
  {
    if (i && !scan_comma(p, e))
      return false;
    if (!scan_real(p, e, out[i]))
      return false;
  }
  if (end_out)
    *end_out = p;
  return true;
}

// Each component is cut to its low 32 bits, so 4294967295 is stored as -1.
bool parse_ints(const char *p, const char *e, int *out, int n)
{
  for (int i = 0; i < n; i++)
  {
    uint64_t v;
    if (i && !scan_comma(p, e))
      return false;
    if (!scan_int(p, e, v))
      return false;
    out[i] = int(uint32_t(v));
  }
  return true;
}

// Takes "r, g, b" or "r, g, b, a" with each part in 0..255 and packs them as ARGB. Alpha is 255
// when left out: "255, 128, 0" gives 0xFFFF8000.
bool parse_color(const char *p, const char *e, uint32_t &out)
{
  uint64_t c[4] = {0, 0, 0, 255};
  for (int i = 0; i < 4; i++)
  {
    if (i)
    {
      const char *save = p;
      if (!scan_comma(p, e))
      {
        // Only the fourth component may be missing; a list that ends earlier is an error.
        if (i == 3)
        {
          p = save;
          break;
        }
        return false;
      }
    }
    // The sign is looked at separately because scan_int would turn "-0" into a plain 0 and let it
    // through.
    const char *s = p;
    bool neg = s < e && *s == '-';
    if (!scan_int(p, e, c[i]) || neg || c[i] > 255)
      return false;
  }
  out = uint32_t(c[3] << 24 | c[0] << 16 | c[1] << 8 | c[2]);
  return true;
}

// Takes "[[a, b, c] [d, e, f] [g, h, i] [j, k, l]]" and fills m[0..11] row by row. Rows are parted
// by blanks alone; a comma between them fails, since the next character must be '['.
bool parse_tm(const char *p, const char *e, float *m)
{
  skip_spaces(p, e);
  if (p >= e || *p++ != '[')
    return false;
  for (int r = 0; r < 4; r++)
  {
    skip_spaces(p, e);
    if (p >= e || *p++ != '[')
      return false;
    skip_spaces(p, e);
    if (!parse_reals(p, e, m + r * 3, 3, &p))
      return false;
    skip_spaces(p, e);
    if (p >= e || *p++ != ']')
      return false;
  }
  skip_spaces(p, e);
  return p < e && *p == ']';
}

// The whole text must equal one of the words, in any letter case. The length is compared first, so
// "online" does not pass as "on".
bool parse_bool(const char *p, const char *e, bool &out)
{
  static const char *yes[] = {"yes", "on", "true", "1"}, *no[] = {"no", "off", "false", "0"};
  int len = int(e - p);
  auto same = [&](const char *w) { return int(strlen(w)) == len && ascii_strnicmp(p, w, len) == 0; };
  for (const char *y : yes)
    if (same(y))
      return out = true, true;
  for (const char *n : no)
    if (same(n))
      return out = false, true;
  return false;
}

// The 1-based (or negative from the end) N of "NAME[N]"; 1 without brackets. False when N does not
// fit an int: cut down it would name another block or param.
bool split_target(const std::string &t, std::string &name, int &n)
{
  size_t b = t.find('[');
  n = 1;
  if (b == std::string::npos)
  {
    name = t;
    return true;
  }
  // "x[-2]" gives the name "x" and n = -2. Empty brackets give n = 0, which the find_nth functions
  // match to nothing.
  name = t.substr(0, b);
  const char *p = t.c_str() + b + 1;
  bool neg = false;
  if (*p == '+' || *p == '-')
    neg = *p++ == '-';
  int64_t v = 0;
  while (*p >= '0' && *p <= '9')
  {
    v = v * 10 + (*p++ - '0');
    // Checked after each digit, so v is at most INT_MAX before the next multiplication and the
    // int64_t cannot overflow however many digits there are.
    if (v > INT_MAX)
      return false;
  }
  n = int(neg ? -v : v);
  return true;
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// Start of the names under which kept comments are stored. A third byte tells the kind: 0x01 or
// 0x02 for a line or block comment ahead of an item, 0x11 or 0x12 for one that trails an item.
const char COMMENT_PREFIX[] = "@\x0c";
} // namespace

// Returns the index of the new param or -1. The value is fully converted into locals before any
// record is inserted, so bad text adds no param and shifts none. With AT inside the list, the
// params from there on move up by one, which the override directive relies on.
int DataBlockInternal::addParamFromText(DataBlock &b, const char *name, int type, const char *val, const char *val_end, int line,
  const char *file_name, int at)
{
  if (!b.store)
    return -1;
  b.makeParamsWritable();
  // A negative or too large position means append.
  if (at < 0 || uint32_t(at) > b.paramCount)
    at = b.paramCount;
  int nid = b.addNameId(name);
  int first = b.findParam(nid);
  // Params of one name in a block share one type; the first of them decides, and a newcomer of
  // another type is refused.
  if (first >= 0 && int(b.paramsBegin()[first].type) != type)
  {
    b.reportParamTypeConflict(name, type, int(b.paramsBegin()[first].type), file_name ? file_name : b.resolveFilename());
    return -1;
  }
  // a NUL-terminated copy only where a text is needed (strings, reports)
  auto valueText = [&] { return std::string(val, val_end); };
  const char *e = val_end;
  // 48 bytes hold the largest value stored outside the record, a matrix of 12 floats.
  uint8_t stored[48];
  // A nonzero storedSize means the value goes to the value area; otherwise inlineValue sits in the
  // record itself.
  uint32_t storedSize = 0, inlineValue = 0;
  bool ok = true;
  switch (type)
  {
    case DataBlock::TYPE_STRING: break;
    case DataBlock::TYPE_INT:
    case DataBlock::TYPE_INT64:
    {
      uint64_t v;
      const char *p = val;
      // The number must use up the whole text: "12x" scans as 12 but leaves p short of e and is
      // refused.
      ok = scan_int(p, e, v) && p == e;
      if (type == DataBlock::TYPE_INT)
        inlineValue = uint32_t(v);
      else
        memcpy(stored, &v, storedSize = 8);
      break;
    }
    case DataBlock::TYPE_REAL:
    {
      float f = 0;
      const char *p = val;
      ok = scan_real(p, e, f) && p == e;
      memcpy(&inlineValue, &f, 4);
      break;
    }
    case DataBlock::TYPE_POINT2:
    case DataBlock::TYPE_POINT3:
    case DataBlock::TYPE_POINT4:
      storedSize = DataBlock::typeSize(type);
      // The components are 4 bytes each, so a 12-byte point makes parse_reals read three numbers.
      ok = parse_reals(val, e, (float *)stored, int(storedSize / 4));
      break;
    case DataBlock::TYPE_IPOINT2:
    case DataBlock::TYPE_IPOINT3:
      storedSize = DataBlock::typeSize(type);
      ok = parse_ints(val, e, (int *)stored, int(storedSize / 4));
      break;
    case DataBlock::TYPE_BOOL:
    {
      bool v = false;
      ok = parse_bool(val, e, v);
      inlineValue = v ? 1 : 0;
      break;
    }
    case DataBlock::TYPE_E3DCOLOR: ok = parse_color(val, e, inlineValue); break;
    case DataBlock::TYPE_MATRIX:
      storedSize = 48;
      ok = parse_tm(val, e, (float *)stored);
      break;
    default: ok = false; break;
  }
  if (!ok)
  {
    b.reportInvalidValue(name, valueText().c_str(), type, file_name, line);
    return -1;
  }
  if (type == DataBlock::TYPE_STRING && size_t(val_end - val) > LONG_STRING_WARN)
    b.reportLongString(name, valueText().c_str(), file_name, line);
  // Tested before the string and record branches below, so neither can push the count past the
  // maximum.
  if (b.paramCount >= DataBlock::MAX_COUNT)
  {
    std::string detail = std::string("parameters count exceeds maximum value (param '") + (name ? name : "") + "', type " +
                         std::to_string(type) + ", value '" + valueText() + "')";
    b.reportParseError(file_name, line, detail.c_str(), nullptr);
    return -1;
  }
  if (type == DataBlock::TYPE_STRING)
    return b.insertStrParam(uint32_t(at), nid, valueText().c_str());
  DataBlock::Param p;
  p.nameId = uint32_t(nid) & 0xFFFFFF;
  p.type = uint32_t(type);
  // The offset counts from the start of the value area, not of the whole buffer, so it stays right
  // when records are inserted ahead of that area.
  p.value = storedSize ? b.valueAreaSize() : inlineValue;
  uint32_t valueAt = p.value;
  // Records of 8 bytes come first and the value area follows them. With 2 params and 8 value
  // bytes, an append puts the record at byte 16, the count becomes 3, and the value goes to 24 + 8
  // = 32.
  memcpy(b.insertValueBytes(8u * uint32_t(at), 8), &p, 8);
  b.paramCount++;
  // Must come after the count is raised, because 8 * paramCount is where the value area starts
  // now.
  if (storedSize)
    b.insertValueBytes(8u * b.paramCount + valueAt, storedSize, stored);
  return at;
}

// ---- the parser

int64_t blk_text_length(const DataBlock &b, const char *text, int64_t len, const char *file_name)
{
  // Returns the length without trailing NULs, or -1 after reporting a NUL with other bytes behind
  // it. "abc" and two NULs with len 5 gives 3; a NUL between two letters gives -1.
  const char *nul = len > 0 ? (const char *)memchr(text, 0, size_t(len)) : nullptr;
  if (!nul)
    return len;
  // NULs to the very end are a terminator (or padding) passed with the text, not damage
  const char *p = nul;
  while (p < text + len && !*p)
    p++;
  if (p == text + len)
    return nul - text;
  int line = 1;
  const char *lineStart = text;
  for (const char *p = text; p < nul; p++)
    if (*p == '\n')
      line++, lineStart = p + 1;
  // The column is 1-based: a NUL that is the first byte of its line is at column 1.
  std::string msg = "NUL byte in text at column " + std::to_string(nul - lineStart + 1);
  const char *e = lineStart;
  while (e < nul && *e != '\r')
    e++;
  b.reportParseError(file_name, line, msg.c_str(), std::string(lineStart, e).c_str());
  return -1;
}

namespace
{
// A kept comment that waits for the item it precedes. The text has no comment marks; line is true
// for the "//" form.
struct PendingComment
{
  std::string text;
  bool line;
};

// One object parses one text, and all recursion levels share its cursor. Positions are kept as
// offsets, not pointers, because splice() inserts into the buffer and its storage may move.
class DataBlockParser
{
public:
  DataBlockParser(DynTab<char> &&buf, int64_t range_end, const char *file_name, bool robust_) :
    text(std::move(buf)), textEnd(range_end), robust(robust_)
  {
    // Blanks out NULs in the given range, so that a 0 met below textEnd later on can only be an
    // end marker written by splice().
    for (int64_t i = 0; i < textEnd; i++)
      if (!text[i])
        text[i] = ' ';
    includeStack.push_back(file_name ? file_name : "");
  }

  bool parse(DataBlock &b, bool is_top);

private:
  // The pointer is good only until includeStack changes.
  const char *fileName() const { return includeStack.back().c_str(); }
  // Reads past the end give 0, which lets callers look one or two characters ahead unchecked. An
  // include's end marker also reads as 0, so atEnd() is needed to tell the two apart.
  char at(int64_t i) const { return i < textEnd ? text[i] : 0; }
  bool atEnd() const { return cursor >= textEnd; }

  // Always returns false so that callers can return its result directly. It reports through block,
  // which parse() therefore sets before anything else, and quotes the current line from lineStart.
  bool error(const char *msg)
  {
    int64_t e = lineStart;
    while (e < textEnd && text[e] != '\n' && text[e] != '\r' && text[e])
      e++;
    std::string excerpt(text.data + lineStart, text.data + e);
    block->reportParseError(fileName(), line, msg, excerpt.c_str());
    return false;
  }
  // NEXT is the offset of the first character after the line break.
  void newLine(int64_t next)
  {
    line++;
    lineStart = next;
  }
  // Reaching an end marker means leaving an include, so its name is popped. The bottom entry is
  // the file the parse began with and must stay, as fileName() reads the top of the stack
  // unchecked.
  void passNul()
  {
    if (includeStack.size() > 1)
      includeStack.pop_back();
    cursor++;
  }

  bool skipWhite(bool skip_newlines, bool mark_newlines);
  void commentPassed(std::string &&t, bool is_line);
  void flushPendingComments(DataBlock &b, bool as_params);
  int getIdent(std::string &out);
  bool getValue(std::string &out);
  bool getQuoted(std::string &out);
  bool getBare(std::string &out);
  bool storeParam(DataBlock &b, const std::string &name, int type, const std::string &value);
  bool typedParam(DataBlock &b, const std::string &name);
  bool untypedParam(DataBlock &b, const std::string &name);
  bool blockStatement(DataBlock &b, const std::string &name);
  bool blockDirective(DataBlock &b, const std::string &name);
  bool parseInto(DataBlock &target, DataBlock &outer);
  void paramDirective(DataBlock &b, const std::string &name, int type, const std::string &value, bool typed, bool &failed);
  bool include(DataBlock &b, int64_t keyword_start);
  bool splice(DataBlock &b, const std::string &f, const std::string &includer, int64_t keyword_start);
  // A binary include: its params and blocks, as they are, appended to B.
  bool mergeTree(DataBlock &b, const DataBlock &src);

  DynTab<char> text;
  int64_t cursor = 0;
  // End of the text to parse. Each insert into or erase from text has to change it by the same
  // amount.
  int64_t textEnd;
  int line = 1;
  int valueLine = 1; // line where the value being stored began
  int64_t lineStart = 0;
  // The file being read is on top, with the files that include it below.
  std::vector<std::string> includeStack;
  // The block that receives error reports and trailing comments; it has to be set back after a
  // nested body.
  DataBlock *block = nullptr;
  // Opens include files with DF_QUIET; a file that cannot be opened fails the parse all the same.
  bool robust;
  // Set when a line break was passed since the last item. While it is false, a comment counts as
  // trailing that item.
  bool newlineSeen = false;
  // What the last finished item was: 0 a param, 1 a block, -1 nothing that a comment could trail.
  int lastItem = -1;
  uint32_t nesting = 0; // bodies being parsed below the top block
  std::vector<PendingComment> pendingComments;
  std::string valueBuf, tokBuf; // kept between statements: no allocation per param
};

// Moves the cursor over blanks, comments and include end markers to the next character that
// matters. Returns false only for a block comment that is not closed, which is already reported.
bool DataBlockParser::skipWhite(bool skip_newlines, bool mark_newlines)
{
  while (cursor < textEnd)
  {
    char c = text[cursor];
    if (c == 0)
      passNul();
    else if (c == ' ' || c == '\t' || c == 0x1A)
      cursor++;
    else if (c == '\n' || (c == '\r' && at(cursor + 1) == '\n'))
    {
      // The break is left in place so that a caller expecting a value on the same line can see
      // that it is missing.
      if (!skip_newlines)
        return true;
      cursor += c == '\r' ? 2 : 1;
      newLine(cursor);
      if (mark_newlines)
        newlineSeen = true;
    }
    else if (c == '\r')
    {
      if (!skip_newlines)
        return true;
      cursor++;
    }
    else if (c == '/' && at(cursor + 1) == '/')
    {
      int64_t s = cursor + 2, e = s;
      while (e < textEnd && text[e] != '\r' && text[e] != '\n')
        e++;
      std::string t(text.data + s, text.data + e);
      cursor = e;
      // the line break that ends the comment goes with it
      if (cursor < textEnd)
      {
        cursor += (text[cursor] == '\r' && at(cursor + 1) == '\n') ? 2 : 1;
        newLine(cursor);
      }
      if (datablock_parseCommentsAsParams)
        commentPassed(std::move(t), true);
      if (mark_newlines)
        newlineSeen = true;
    }
    else if (c == '/' && at(cursor + 1) == '*')
    {
      int64_t s = cursor + 2, p = s;
      int depth = 1;
      while (depth > 0)
      {
        if (p >= textEnd)
        {
          cursor = p;
          return error("unexpected EOF inside comment");
        }
        char d = text[p];
        if (d == '/' && at(p + 1) == '*')
          depth++, p += 2;
        else if (d == '*' && at(p + 1) == '/')
          depth--, p += 2;
        else
        {
          // A comment opened in an included file may run past that file's end marker; the name is
          // popped here too, or later errors would name the wrong file.
          if (d == '\n')
            newLine(p + 1);
          else if (d == 0 && includeStack.size() > 1)
            includeStack.pop_back();
          p++;
        }
      }
      std::string t(text.data + s, text.data + p - 2);
      cursor = p;
      if (datablock_parseCommentsAsParams)
        commentPassed(std::move(t), false);
    }
    else
      return true;
  }
  return true;
}

// Files a comment by where it stands. On the line of a finished param it becomes a param, on the
// line of a closed block it becomes a block holding one param of the same name, and otherwise it
// waits for the next item.
void DataBlockParser::commentPassed(std::string &&t, bool is_line)
{
  char name[4] = {'@', 0x0C, 0, 0};
  if (!newlineSeen && lastItem == 0)
  {
    name[2] = is_line ? 0x11 : 0x12;
    DataBlockInternal::addParamFromText(*block, name, DataBlock::TYPE_STRING, t.data(), t.data() + t.size(), line, fileName());
  }
  else if (!newlineSeen && lastItem == 1)
  {
    name[2] = is_line ? 0x11 : 0x12;
    if (DataBlock *c = block->addNewBlock(name))
      DataBlockInternal::addParamFromText(*c, name, DataBlock::TYPE_STRING, t.data(), t.data() + t.size(), line, fileName());
  }
  else
    pendingComments.push_back({std::move(t), is_line});
}

// Params and blocks are separate lists, so a comment is stored in the same kind as the item it
// precedes; otherwise it would lose its place before that item. The list is cleared afterwards so
// that each comment is stored once.
void DataBlockParser::flushPendingComments(DataBlock &b, bool as_params)
{
  for (PendingComment &pc : pendingComments)
  {
    char name[4] = {'@', 0x0C, char(pc.line ? 0x01 : 0x02), 0};
    const char *s = pc.text.data(), *e = s + pc.text.size();
    if (as_params)
      DataBlockInternal::addParamFromText(b, name, DataBlock::TYPE_STRING, s, e, line, fileName());
    else if (DataBlock *c = b.addNewBlock(name))
      DataBlockInternal::addParamFromText(*c, name, DataBlock::TYPE_STRING, s, e, line, fileName());
  }
  pendingComments.clear();
}

// 1 a name was read, 0 no name starts here (not reported), -1 failed (reported).
int DataBlockParser::getIdent(std::string &out)
{
  if (!skipWhite(true, false))
    return -1;
  out.clear();
  if (atEnd())
    return 0;
  char c = text[cursor];
  // A quoted name may hold characters that is_name_char refuses, and it may be empty, so callers
  // test for that before looking at name[0].
  if (c == '"' || c == '\'')
    return getQuoted(out) ? 1 : -1;
  while (cursor < textEnd && is_name_char(text[cursor]))
    out += text[cursor++];
  return out.empty() ? 0 : 1;
}

// Takes the value that starts at the cursor. The line is noted first, because a multi-line string
// moves it on before the value is stored or reported.
bool DataBlockParser::getValue(std::string &out)
{
  out.clear();
  valueLine = line;
  char c = at(cursor);
  if (c == '"' || c == '\'')
    return getQuoted(out);
  return getBare(out);
}

// Reads a string in single or triple quotes of either kind, then skips what follows it up to one
// ';'. In both forms '~' escapes: ~t, ~r and ~n give control characters and any other character
// stands for itself, so ~~ is a tilde. Quoted names take this path too.
bool DataBlockParser::getQuoted(std::string &out)
{
  char q = text[cursor];
  // An empty string is two quotes in a row, so it takes a third one to open the multi-line form.
  bool triple = at(cursor + 1) == q && at(cursor + 2) == q;
  if (!triple)
  {
    cursor++;
    for (;;)
    {
      if (atEnd())
        return error("unexpected EOF");
      char c = text[cursor];
      if (c == q)
      {
        cursor++;
        break;
      }
      // The single form must end on its own line; a 0 means that the include ended inside the
      // string.
      if (c == 0 || c == '\r' || c == '\n')
        return error("unclosed string");
      if (c == '~')
      {
        if (cursor + 1 >= textEnd)
          return error("unclosed string");
        char n = text[cursor + 1];
        out += n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n;
        cursor += 2;
        continue;
      }
      out += c;
      cursor++;
    }
  }
  else
  {
    cursor += 3;
    // A line break right after the opening quotes is not part of the value, nor are the blanks
    // before it. If text follows instead, the cursor has not moved and those blanks are kept.
    int64_t p = cursor;
    while (p < textEnd && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r'))
      p++;
    if (p < textEnd && text[p] == '\n')
    {
      cursor = p + 1;
      newLine(cursor);
    }
    for (;;)
    {
      if (atEnd())
        return error("unexpected EOF");
      char c = text[cursor];
      if (c == q && at(cursor + 1) == q && at(cursor + 2) == q)
      {
        cursor += 3;
        break;
      }
      if (c == 0)
        return error("unclosed string");
      if (c == '~')
      {
        if (cursor + 1 >= textEnd)
          return error("unclosed string");
        char n = text[cursor + 1];
        out += n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n;
        cursor += 2;
        continue;
      }
      // '\r' is dropped and '\n' kept, so the value is the same for both kinds of line ending.
      if (c == '\n')
      {
        out += c;
        newLine(cursor + 1);
      }
      else if (c != '\r')
        out += c;
      cursor++;
    }
    // The break before the closing quotes is dropped, so "abc" on a line of its own gives just
    // "abc". A value that is nothing but one line break keeps it.
    if (out.size() > 1 && out.back() == '\n')
      out.pop_back();
  }
  if (!skipWhite(true, false))
    return false;
  if (at(cursor) == ';' && !atEnd())
    cursor++;
  return true;
}

// Reads an unquoted value up to ';', a line break, '}' or "//". Only the ';' is consumed: the '}'
// must stay for parse() to close the block, as in "a{ x:i=5 }". A value that contains any of these
// has to be quoted.
bool DataBlockParser::getBare(std::string &out)
{
  int64_t reread = -1;
  int rereadLine = 0;
  int64_t rereadLineStart = 0;
  for (;;)
  {
    char c = at(cursor);
    if (c == 0 || c == '\r' || c == '\n' || c == '}' || (c == '/' && at(cursor + 1) == '/'))
      break;
    if (c == ';')
    {
      cursor++;
      break;
    }
    // A block comment inside the value is left out of it. Unlike in skipWhite(), the first closer
    // ends it, whatever was opened inside.
    if (c == '/' && at(cursor + 1) == '*')
    {
      int64_t open = cursor;
      int openLine = line;
      int64_t openLineStart = lineStart;
      cursor += 2;
      for (;;)
      {
        char d = at(cursor);
        if (d == 0)
          return error("unclosed string");
        if (d == '*' && at(cursor + 1) == '/')
        {
          cursor += 2;
          break;
        }
        if (d == '\n')
          newLine(cursor + 1);
        cursor++;
      }
      // Only a comment that runs up to the line break can trail the param. Its start is remembered
      // together with the line state, so that both can be restored below.
      if (at(cursor) == '\r' || at(cursor) == '\n')
      {
        reread = open;
        rereadLine = openLine;
        rereadLineStart = openLineStart;
      }
      continue;
    }
    out += c;
    cursor++;
  }
  // Drops the blanks that stood before the terminator or a trailing comment; numbers must fill
  // their whole text and would fail with them.
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
    out.pop_back();
  if (datablock_parseCommentsAsParams && reread >= 0)
  {
    // the skipper reads that comment again and keeps it as a trailing entry
    cursor = reread;
    line = rereadLine;
    lineStart = rereadLineStart;
  }
  return true;
}

bool DataBlockParser::storeParam(DataBlock &b, const std::string &name, int type, const std::string &value)
{
  if (DataBlockInternal::addParamFromText(b, name.c_str(), type, value.data(), value.data() + value.size(), valueLine,
        fileName()) >= 0)
    return true;
  logerr("DataBlockParser: invalid value '%s' at line %d of file '%s'", value.c_str(), valueLine, fileName());
  return false;
}

// The result is used as a DataBlock type, so the tokens must stay in the order of those constants,
// which count from 1: "r" at index 2 gives 3. The loop bound has to grow with the list. Matching
// is case-sensitive.
static int type_from_token(const std::string &t)
{
  static const char *tokens[] = {"t", "i", "r", "p2", "p3", "p4", "ip2", "ip3", "b", "c", "m", "i64"};
  for (int i = 0; i < 12; i++)
    if (t == tokens[i])
      return i + 1;
  return -1;
}

// Reads the statements of one body. A nested body starts just after its '{' and returns with the
// cursor past the matching '}'; the top one has no braces and ends with the text.
bool DataBlockParser::parse(DataBlock &b, bool is_top)
{
  std::string name; // reused by every statement of this level
  for (;;)
  {
    block = &b;
    if (!skipWhite(true, datablock_parseCommentsAsParams))
      return false;
    if (atEnd())
    {
      // Only the top body may end with the text; a nested one still lacks its '}'.
      if (!is_top)
        return error("unexpected EOF");
      if (datablock_parseCommentsAsParams)
        flushPendingComments(b, false); // keep comments at the end of the file
      return true;
    }
    char c = text[cursor];
    if (c == '}')
    {
      if (is_top)
        return error("unexpected '}' in top block");
      cursor++;
      if (datablock_parseCommentsAsParams)
        flushPendingComments(b, false);
      return true;
    }
    // Kept for include(), which replaces the whole statement from its first character on.
    int64_t nameStart = cursor;
    int r = getIdent(name);
    if (r < 0)
      return false;
    if (r == 0)
      return error("expected identifier");
    if (!skipWhite(true, false))
      return false;
    if (atEnd())
      return error("unexpected EOF");
    // The next character is tested before the word "include", so a param or block may bear that
    // name. An include leaves the cursor at the start of the inserted text, and the next round
    // reads it into this same block.
    c = text[cursor];
    bool ok;
    if (c == ':')
      ok = typedParam(b, name);
    else if (c == '{')
      ok = blockStatement(b, name);
    else if (c == '=' && allowUntypedParams)
      ok = untypedParam(b, name);
    else if (ascii_stricmp(name.c_str(), "include") == 0)
      ok = include(b, nameStart);
    else
      return error("syntax error");
    if (!ok)
      return false;
  }
}

// Handles "name:type = value" and "name:type[] = [...]", starting at the ':'.
bool DataBlockParser::typedParam(DataBlock &b, const std::string &name)
{
  // Flushed before the param is stored, so that its comments come ahead of it in the list.
  if (datablock_parseCommentsAsParams)
    flushPendingComments(b, true);
  cursor++;
  std::string &tok = tokBuf;
  int r = getIdent(tok);
  if (r < 0)
    return false;
  if (r == 0)
    return error("expected type identifier");
  int type = type_from_token(tok);
  if (type < 0)
    return error("unknown type");
  if (!skipWhite(true, false))
    return false;
  if (atEnd())
    return error("unexpected EOF");
  bool array = false;
  if (text[cursor] == '[' && at(cursor + 1) == ']')
  {
    array = true;
    cursor += 2;
    if (!skipWhite(true, false))
      return false;
    if (atEnd())
      return error("unexpected EOF");
  }
  if (text[cursor] != '=')
    return error("expected '='");
  cursor++;
  // Line breaks are not skipped here, so an empty value is an error instead of taking the next
  // statement as its text.
  if (!skipWhite(false, false))
    return false;
  if (atEnd())
    return error("unexpected EOF");
  char c = text[cursor];
  if (c == 0 || c == '\r' || c == '\n')
    return error("unexpected CR/LF");

  bool directive = !name.empty() && name[0] == '@' && !datablock_parseOverridesNotApply;
  std::string &value = valueBuf;
  // The array form stores one param per element under the same name: "a:i[]=[1;2;3;]" gives three
  // params a. The ']' is looked for only between elements, so an unquoted last element needs a ';'
  // or a line break before it.
  if (array)
  {
    if (directive)
      return error("wrong identifier");
    while (cursor < textEnd && (text[cursor] == ' ' || text[cursor] == '\t' || text[cursor] == 0x1A))
      cursor++;
    if (at(cursor) != '[' || atEnd())
      return error("expected '['");
    cursor++;
    for (;;)
    {
      if (!skipWhite(true, false))
        return false;
      if (atEnd())
        return error("unexpected EOF");
      if (text[cursor] == ']')
      {
        cursor++;
        break;
      }
      if (!getValue(value) || !storeParam(b, name, type, value))
        return false;
    }
  }
  else
  {
    // Read even when the directive is to be ignored, because the cursor must get past the value.
    if (!getValue(value))
      return false;
    if (!directive)
    {
      if (!storeParam(b, name, type, value))
        return false;
    }
    else if (datablock_parseOverridesIgnored)
      ; // dropped
    else if (name == "@include" || starts_with(name, COMMENT_PREFIX))
    {
      // These names carry data, an unopened include or a kept comment, and do not ask for a
      // change, so they are stored as they are.
      if (!storeParam(b, name, type, value))
        return false;
    }
    else
    {
      bool failed = false;
      paramDirective(b, name, type, value, true, failed);
      if (failed)
        return false;
    }
  }
  // From here on a comment on the same line belongs to this param.
  newlineSeen = false;
  lastItem = 0;
  return true;
}

bool DataBlockParser::untypedParam(DataBlock &b, const std::string &name)
{
  if (datablock_parseCommentsAsParams)
    flushPendingComments(b, true);
  cursor++;
  if (!skipWhite(false, false))
    return false;
  if (atEnd())
    return error("unexpected EOF");
  char c = text[cursor];
  if (c == 0 || c == '\r' || c == '\n')
    return error("unexpected CR/LF"); // as the typed form: never take the next line as the value
  std::string &value = valueBuf;
  if (!getValue(value))
    return false;
  // Ordinary names are stored as strings. Of the '@' names, only "@override:" and "@delete:" act
  // in this form; others are dropped together with their value.
  if (name.empty() || name[0] != '@' || datablock_parseOverridesNotApply)
  {
    if (!storeParam(b, name, DataBlock::TYPE_STRING, value))
      return false;
  }
  else if (!datablock_parseOverridesIgnored && (starts_with(name, "@override:") || starts_with(name, "@delete:")))
  {
    bool failed = false;
    paramDirective(b, name, DataBlock::TYPE_STRING, value, false, failed);
    if (failed)
      return false;
  }
  newlineSeen = false;
  lastItem = 0;
  return true;
}

// Index of the N-th param NAME (N >= 1 from the first, N <= -1 from the last), or -1.
static int find_nth_param(const DataBlock &b, int nid, int n)
{
  // A negative id means that the name is not known, so nothing can match; 0 is no valid ordinal.
  if (nid < 0 || n == 0)
    return -1;
  if (n > 0)
  {
    for (int i = b.findParam(nid); i >= 0; i = b.findParam(nid, i))
      if (--n == 0)
        return i;
    return -1;
  }
  // With params a, b, a the search starts from the count 3: n = -1 gives index 2 and n = -2 gives
  // index 0.
  for (int i = b.findParamRev(nid, b.getParamCount()); i >= 0; i = b.findParamRev(nid, i))
    if (++n == 0)
      return i;
  return -1;
}

// Same counting rule as find_nth_param, applied to child blocks.
static int find_nth_block(const DataBlock &b, int nid, int n)
{
  if (nid < 0 || n == 0)
    return -1;
  if (n > 0)
  {
    for (int i = b.findBlock(nid); i >= 0; i = b.findBlock(nid, i))
      if (--n == 0)
        return i;
    return -1;
  }
  for (int i = b.findBlockRev(nid, b.getBlockCount()); i >= 0; i = b.findBlockRev(nid, i))
    if (++n == 0)
      return i;
  return -1;
}

// Applies a param directive to B. A missing target or a type mismatch is logged and leaves FAILED
// unset, so parsing goes on; an ordinal that does not fit, or a retyped value that cannot be
// stored, sets it.
void DataBlockParser::paramDirective(DataBlock &b, const std::string &name, int type, const std::string &value, bool typed,
  bool &failed)
{
  const char *file = b.resolveFilename();
  std::string target, pname;
  int n = 1;
  if (starts_with(name, "@override:"))
  {
    if (!split_target(name.substr(10), pname, n))
    {
      // error() returns false, so this reports and sets failed to true at once.
      failed = !error("ordinal out of range");
      return;
    }
    int idx = find_nth_param(b, b.getNameId(pname.c_str()), n);
    if (idx < 0)
    {
      logerr("cannot find param <%s> (ordinal %d) for override in file %s", pname.c_str(), n, file);
      return;
    }
    int oldType = b.getParamType(uint32_t(idx));
    // Without a type in the text only an existing string can be overridden, and only with an
    // ordinal counted from the front.
    if (!typed)
    {
      if (n < 1)
      {
        logerr("cannot find param <%s> (ordinal %d) for override in file %s", pname.c_str(), n, file);
        return;
      }
      if (oldType == DataBlock::TYPE_STRING)
        b.setStr(uint32_t(idx), value.c_str());
      else
        logerr("different types (%d != %d) of param <%s> (ordinal %d) for override in file %s", 1, oldType, pname.c_str(), n,
          file);
      return;
    }
    if (oldType == type)
    {
      // The new value goes in at idx and pushes the old one to idx + 1, which is then removed, so
      // the param keeps its place. If the new text does not convert, nothing was inserted and the
      // old value stays.
      if (DataBlockInternal::addParamFromText(b, pname.c_str(), type, value.data(), value.data() + value.size(), valueLine,
            fileName(), idx) >= 0)
        b.removeParamById(uint32_t(idx + 1));
      return;
    }
    if (!DataBlock::allowVarTypeChange)
    {
      logerr("different types (%d != %d) of param <%s> (ordinal %d) for override in file %s", type, oldType, pname.c_str(), n,
        file);
      return;
    }
    int nid = b.getNameId(pname.c_str());
    // Going from the last match back to idx keeps the indexes still to be visited valid. With
    // ordinal 1 no param of the old type remains, so the new type can be appended without a
    // conflict.
    for (int i = b.findParamRev(nid, b.getParamCount()); i >= idx; i = b.findParamRev(nid, i))
      b.removeParamById(uint32_t(i));
    if (!storeParam(b, pname, type, value))
      failed = true;
    return;
  }
  if (starts_with(name, "@delete:"))
  {
    if (!split_target(name.substr(8), pname, n))
    {
      failed = !error("ordinal out of range");
      return;
    }
    // Deletion takes ordinals from the front only; "x[-1]" is logged as not found.
    int idx = n >= 1 ? find_nth_param(b, b.getNameId(pname.c_str()), n) : -1;
    if (idx < 0)
      logerr("cannot find param %s (ordinal %d) for deletion in file %s", pname.c_str(), n, file);
    else
      b.removeParamById(uint32_t(idx));
    return;
  }
  if (typed && starts_with(name, "@delete-all:"))
  {
    // No ordinal is split off here: everything after the prefix is the name.
    pname = name.substr(12);
    b.removeParam(pname.c_str());
    return;
  }
  // any other '@' name is dropped
}

// Parses one nested body and then sets block back to OUTER. Without that, block would still point
// to TARGET, which may be a scratch block about to be destroyed.
bool DataBlockParser::parseInto(DataBlock &target, DataBlock &outer)
{
  nesting++;
  bool ok = parse(target, false);
  nesting--;
  block = &outer;
  return ok;
}

bool DataBlockParser::blockStatement(DataBlock &b, const std::string &name)
{
  cursor++;
  if (nesting >= DataBlock::MAX_DEPTH) // every body is one more recursion
    return error("blocks nested too deep");
  if (datablock_parseCommentsAsParams)
  {
    // A comment at the start of the new body must not be taken as trailing the item before the
    // block.
    newlineSeen = false;
    lastItem = -1;
    flushPendingComments(b, false);
  }
  if (!name.empty() && name[0] == '@' && !datablock_parseOverridesNotApply)
  {
    if (!blockDirective(b, name))
      return false;
  }
  else
  {
    // Checked ahead of addNewBlock so that the limit gets its own message.
    if (b.getBlockCount() >= DataBlock::MAX_COUNT)
      return error("blocks count exceeds maximum value");
    DataBlock *nb = b.addNewBlock(name.c_str());
    if (!nb || !parseInto(*nb, b))
      return false;
  }
  block = &b;
  lastItem = 1;
  newlineSeen = false; // a comment right after '}' on its line trails the block
  return true;
}

// Picks the block that the body of an '@' block is parsed into. Where no block is to receive it,
// the body goes to scratch: it must still be read to find its '}', and its syntax errors still
// fail the parse.
bool DataBlockParser::blockDirective(DataBlock &b, const std::string &name)
{
  DataBlock scratch;
  // Gives scratch the source name of B, so that messages raised through it can name the file.
  scratch.store->setSourceFileName(b.store ? b.store->sourceFileName : nullptr);
  const char *file = b.resolveFilename();
  if (datablock_parseOverridesIgnored)
    return parseInto(scratch, b);
  std::string pname;
  int n = 1;
  if (starts_with(name, "@clone-last:"))
  {
    pname = name.substr(12);
    if (b.getBlockCount() >= DataBlock::MAX_COUNT)
      return error("blocks count exceeds maximum value");
    DataBlock *nb = b.addNewBlock(pname.c_str());
    if (!nb)
      return error("blocks count exceeds maximum value");
    // The new block is already counted, so the one to copy is at count - 2: with 3 blocks now,
    // index 1. The body is then parsed on top of the copy.
    if (b.getBlockCount() > 1)
      nb->setFrom(b.getBlock(b.getBlockCount() - 2));
    return parseInto(*nb, b);
  }
  if (starts_with(name, "@override:"))
  {
    if (!split_target(name.substr(10), pname, n))
      return error("ordinal out of range");
    int idx = find_nth_block(b, b.getNameId(pname.c_str()), n);
    if (idx >= 0)
      return parseInto(*b.getBlock(uint32_t(idx)), b);
    logerr("cannot find block <%s> (ordinal %d) for override in file %s", pname.c_str(), n, file);
    return parseInto(scratch, b);
  }
  if (starts_with(name, "@delete:"))
  {
    if (!split_target(name.substr(8), pname, n))
      return error("ordinal out of range");
    int idx = n >= 1 ? find_nth_block(b, b.getNameId(pname.c_str()), n) : -1;
    // The target is removed before the body is read, and that body is parsed only to be thrown
    // away.
    if (idx >= 0)
      b.removeBlockById(uint32_t(idx));
    else
      logerr("cannot find block %s (ordinal %d) for deletion in file %s", pname.c_str(), n, file);
    return parseInto(scratch, b);
  }
  if (starts_with(name, "@delete-all:"))
  {
    b.removeBlock(name.substr(12).c_str());
    return parseInto(scratch, b);
  }
  if (name == "@override-last")
  {
    if (b.getBlockCount())
      return parseInto(*b.getBlock(b.getBlockCount() - 1), b);
    logerr("cannot find block for %s in file %s", name.c_str(), file);
    return parseInto(scratch, b);
  }
  if (name == "@delete-last")
  {
    if (b.getBlockCount())
      b.removeBlockById(b.getBlockCount() - 1);
    else
      logerr("cannot find block for %s in file %s", name.c_str(), file);
    return parseInto(scratch, b);
  }
  return parseInto(scratch, b);
}

bool DataBlockParser::include(DataBlock &b, int64_t keyword_start)
{
  // Copied, not referenced: reading the value may pass an end marker and pop the very name that
  // fileName() points to.
  std::string includer = fileName();
  std::string f;
  if (!getValue(f))
    return false;
  // The file is not opened in this mode; its name is kept as written in an "@include" string
  // param.
  if (datablock_parseIncludesAsParams)
  {
    if (datablock_parseCommentsAsParams)
      flushPendingComments(b, true);
    return storeParam(b, "@include", DataBlock::TYPE_STRING, f);
  }
  bool resolved = false;
  // When the resolver accepts the name, its answer is final and the folder rules below are
  // skipped.
  if (include_resolver)
  {
    DynString ds(f.c_str());
    if (include_resolver->resolveIncludeFile(ds))
    {
      f = ds.str();
      resolved = true;
    }
  }
  if (!resolved)
  {
    // Names that are empty or start with '%', '/' or a backslash stay as they are. ":/common.blk"
    // becomes "common.blk" with no folder added. Other names are taken relative to the includer:
    // "a.blk" in "cfg/main.blk" becomes "cfg/a.blk".
    if (f.empty() || f[0] == '%' || f[0] == '/' || f[0] == '\\')
      ;
    else if (f.size() >= 3 && f[0] == ':' && f[1] == '/')
      f = f.substr(2);
    else
    {
      size_t cut = includer.find_last_of("/\\:");
      if (cut != std::string::npos)
        f = includer.substr(0, cut + 1) + f;
    }
  }
  return splice(b, f, includer, keyword_start);
}

// Replaces the include statement with the content of the file. For text the buffer then holds the
// file, a line break, the NUL end marker and the rest of the includer, with the cursor at the
// file's first byte.
bool DataBlockParser::splice(DataBlock &b, const std::string &f, const std::string &includer, int64_t keyword_start)
{
  // Called before the file is opened, so the listener also hears of files that turn out to be
  // missing.
  if (file_notify)
    file_notify->onFileLoaded(f.c_str());
  bool cycle = false;
  // Names are compared as plain text; a cycle that spells one file in different ways is stopped by
  // the depth limit.
  for (const std::string &s : includeStack)
    cycle = cycle || s == f;
  // Taken before the push and counting the starting file, so 32 nested includes may be open and
  // the next one is refused.
  int depth = int(includeStack.size());
  // Pushed before the checks so that the errors below name the included file.
  includeStack.push_back(f);
  if (cycle || depth > MAX_INCLUDE_DEPTH)
  {
    // self or mutual inclusion: refuse before the text grows without end
    logerr("can't open include file '%s' for '%s'", f.c_str(), includer.c_str());
    return error("can't open include file");
  }
  DFileHandle h = dfile_open(f.c_str(), DF_READ | (robust ? DF_QUIET : 0));
  if (!h)
  {
    logerr("can't open include file '%s' for '%s'", f.c_str(), includer.c_str());
    return error("can't open include file");
  }
  // Closes the handle on every return below. It has to stay open while a binary include loads,
  // since the reader asks it for the source image.
  struct Closer
  {
    DFileHandle h;
    ~Closer() { dfile_close(h); }
  } closer{h};
  int len = dfile_length(h);
  if (len < 0)
    return error("error loading include file");

  // the statement becomes the include's end marker
  int64_t removed = cursor - keyword_start - 1;
  text[keyword_start] = 0;
  if (removed > 0)
    text.erase(keyword_start + 1, removed);
  textEnd -= removed;
  cursor = keyword_start;
  // A statement spread over lines may have left lineStart inside the erased part; error() reads
  // from it, so it is pulled back.
  if (lineStart > cursor)
    lineStart = cursor;

  // Inserted in front of the marker: room for the file and for the line break that closes it.
  text.insert(cursor, int64_t(len) + 2);
  textEnd += len + 2;
  if (len && dfile_read(h, text.data + cursor, len) != len)
    return error("error loading include file");
  if (blk_sniff_form((const uint8_t *)text.data + cursor, len) != BlkForm::Text)
  {
    logwarn("including binary file '%s', not fastest codepath", f.c_str());
    DataBlock bin;
    bool loaded;
    {
      // Reads straight from the parser's buffer, so text must not change until the load is done;
      // the scope ends the reader before the erase.
      VromfsInPlaceMemLoadCB crd(text.data + cursor, len, h);
      loaded = bin.loadFromStream(crd, f.c_str(), 128);
    }
    // the two bytes after it stay for the line end below
    text.erase(cursor, int64_t(len));
    textEnd -= len;
    if (!loaded)
      return error("error loading include file"); // a broken binary include must not pass as empty
    // Merged as a tree: a text round trip would round reals to their printed form.
    if (!mergeTree(b, bin))
      return false;
    // The include now counts as an empty text, and the steps below still close it with the line
    // break.
    len = 0;
  }
  // Ends the file's last line. Without it a "//" comment there would run over the end marker into
  // the includer, and the name would not be popped.
  text[cursor + len] = '\r';
  text[cursor + len + 1] = '\n';
  if (len >= 3)
  {
    int stripped = blk_strip_bom(text, cursor);
    // The bytes were erased from the buffer, so both lengths shrink by the same amount.
    textEnd -= stripped;
    len -= stripped;
  }
  int64_t kept = blk_text_length(*block, text.data + cursor, len, f.c_str());
  if (kept < 0)
    return false;
  for (int64_t i = cursor + kept; i < cursor + len; i++)
    text[i] = ' '; // the NULs that end it would end the include early
  // A comment that opens the included text must not be taken as trailing the item before the
  // include.
  lastItem = -1;
  return true;
}

bool DataBlockParser::mergeTree(DataBlock &b, const DataBlock &src)
{
  src.copyParamsTo(b);
  for (uint32_t i = 0; i < src.getBlockCount(); i++)
  {
    // Checked for each block, because B may already hold many. A failure midway leaves the earlier
    // ones in B, and the parse fails.
    if (b.getBlockCount() >= DataBlock::MAX_COUNT)
      return error("blocks count exceeds maximum value");
    if (!b.addNewBlock(src.getBlock(i), nullptr))
      return error("error loading include file");
  }
  return true;
}
} // namespace

// Entry point for a whole text. The buffer is moved into the parser, so the caller must not count
// on its content afterwards.
bool DataBlockInternal::parseText(DataBlock &b, DynTab<char> &buf, const char *filename, bool robust)
{
  // Done first, so that the mark does not become part of the first name.
  blk_strip_bom(buf, 0);
  // a NUL inside is damage, not the end: the rest would be lost without a word
  int64_t n = blk_text_length(b, buf.data, buf.count, filename);
  if (n < 0)
    return false;
  buf.resize(n);
  // The line break is inside the parsed range and ends the last line; the two NULs lie beyond it.
  // A text of 5 bytes makes a buffer of 8 with textEnd at 6.
  const char tail[3] = {'\n', 0, 0};
  buf.append(3, tail);
  DataBlockParser p(std::move(buf), n + 1, filename, robust);
  return p.parse(b, true);
}
