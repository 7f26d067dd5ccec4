// BLK text writer: full, compact and limited layouts.
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/ioSys/dataBlock/blk_internal.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine2/ioSys/fileIo.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"

// Prints a DataBlock tree as text, the params of a block first and then its child blocks,
// recursively. The level argument picks the layout: zero or more gives indented text, a negative
// one the compact form. In limited mode the same writer counts lines down in the caller's variable
// and hands false up through the recursion when they run out. Stream failures travel as
// SaveException and turn into false in the outer functions. Saving over an existing file goes,
// where possible, through a second file that is renamed into place.
static inline void put(IGenSave &cwr, const char *s, size_t n)
{
  if (n)
    cwr.write(s, int(n));
}
static inline void put(IGenSave &cwr, const char *s) { put(cwr, s, strlen(s)); }
static inline void putc1(IGenSave &cwr, char c) { cwr.write(&c, 1); }

void write_bare_string(IGenSave &cwr, const char *s)
{
  if (s && *s)
    put(cwr, s);
}

// The content picks the form. Single quotes are used only for text with double quotes and no
// apostrophe, so say "hi" becomes 'say "hi"' without escapes. A line break selects the
// triple-quoted form, and null is written as an empty string.
void write_quoted_string(IGenSave &cwr, const char *s)
{
  if (!s)
    s = "";
  bool multi = false, dq = false, ap = false;
  for (const char *p = s; *p && !(multi && dq && ap); p++)
  {
    multi = multi || *p == '\n' || *p == '\r';
    dq = dq || *p == '"';
    ap = ap || *p == '\'';
  }
  char q = (dq && !ap) ? '\'' : '"';
  if (!multi)
  {
    putc1(cwr, q);
    for (const char *p = s; *p; p++)
    {
      char c = *p;
      if (c == '~' || c == q)
      {
        putc1(cwr, '~');
        putc1(cwr, c);
      }
      else if (c == '\t')
        put(cwr, "~t", 2);
      else if (c == '\r')
        put(cwr, "~r", 2);
      else if (c == '\n')
        put(cwr, "~n", 2);
      else
        putc1(cwr, c);
    }
    putc1(cwr, q);
    return;
  }
  const char open[4] = {q, q, q, '\n'};
  put(cwr, open, 4);
  for (const char *p = s; *p; p++)
  {
    char c = *p;
    // A quote is escaped when another follows, so three in a row can't end the text early: """ is
    // written as ~"~"". A quote at the very end stays bare, as the newline before the closing
    // quotes keeps them apart.
    if (c == '~' || (c == q && p[1] == q))
    {
      putc1(cwr, '~');
      putc1(cwr, c);
    }
    else if (c == '\t')
      put(cwr, "~t", 2);
    else
      putc1(cwr, c);
  }
  const char close[4] = {'\n', q, q, q};
  put(cwr, close, 4);
}

namespace
{
// Null and empty names are refused, so write_name puts them out as an empty pair of quotes; a name
// with a space is quoted too.
bool is_bare_name(const char *n)
{
  if (!n || !*n)
    return false;
  for (; *n; n++)
  {
    char c = *n;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
          c == '~'))
      return false;
  }
  return true;
}

void write_name(IGenSave &cwr, const char *n)
{
  if (is_bare_name(n))
    put(cwr, n);
  else
    write_quoted_string(cwr, n);
}

// Comments are stored as entries whose names start with these two bytes. The third byte is the
// kind: 0x01 and 0x11 print as line comments, 0x02 and 0x12 as block comments. After a match
// name[2] can be read, being at worst the terminator.
bool is_comment_name(const char *n) { return n && n[0] == '@' && n[1] == 0x0C; }

void write_value(IGenSave &cwr, const DataBlock &b, const DataBlock::Param &p)
{
  char buf[256];
  const void *d = DataBlockInternal::paramData(b, p);
  float f[12];
  int iv[3];
  int n = 0;
  switch (p.type)
  {
    case DataBlock::TYPE_STRING: write_quoted_string(cwr, (const char *)d); return;
    case DataBlock::TYPE_INT: n = snprintf(buf, sizeof(buf), "%d", int(p.value)); break;
    case DataBlock::TYPE_REAL:
      memcpy(f, &p.value, 4);
      // %g gives six significant digits, so 1234567 comes out as 1.23457e+06.
      n = snprintf(buf, sizeof(buf), "%g", double(f[0]));
      break;
    case DataBlock::TYPE_POINT2:
      memcpy(f, d, 8);
      n = snprintf(buf, sizeof(buf), "%g, %g", double(f[0]), double(f[1]));
      break;
    case DataBlock::TYPE_POINT3:
      memcpy(f, d, 12);
      n = snprintf(buf, sizeof(buf), "%g, %g, %g", double(f[0]), double(f[1]), double(f[2]));
      break;
    case DataBlock::TYPE_POINT4:
      memcpy(f, d, 16);
      n = snprintf(buf, sizeof(buf), "%g, %g, %g, %g", double(f[0]), double(f[1]), double(f[2]), double(f[3]));
      break;
    case DataBlock::TYPE_IPOINT2:
      memcpy(iv, d, 8);
      n = snprintf(buf, sizeof(buf), "%d, %d", iv[0], iv[1]);
      break;
    case DataBlock::TYPE_IPOINT3:
      memcpy(iv, d, 12);
      n = snprintf(buf, sizeof(buf), "%d, %d, %d", iv[0], iv[1], iv[2]);
      break;
    case DataBlock::TYPE_BOOL: put(cwr, (p.value & 1) ? "yes" : "no"); return;
    case DataBlock::TYPE_E3DCOLOR:
    {
      uint32_t c = p.value;
      // The top byte is written last: 0xFF102030 gives 16, 32, 48, 255.
      n = snprintf(buf, sizeof(buf), "%d, %d, %d, %d", int((c >> 16) & 0xFF), int((c >> 8) & 0xFF), int(c & 0xFF), int(c >> 24));
      break;
    }
    case DataBlock::TYPE_MATRIX:
      memcpy(f, d, 48);
      n = snprintf(buf, sizeof(buf), "[[%g, %g, %g] [%g, %g, %g] [%g, %g, %g] [%g, %g, %g]]", double(f[0]), double(f[1]),
        double(f[2]), double(f[3]), double(f[4]), double(f[5]), double(f[6]), double(f[7]), double(f[8]), double(f[9]),
        double(f[10]), double(f[11]));
      break;
    case DataBlock::TYPE_INT64:
    {
      long long v;
      memcpy(&v, d, 8);
      n = snprintf(buf, sizeof(buf), "%lld", v);
      break;
    }
    default: return;
  }
  // snprintf returns the length the full text would need, so the count is capped at what buf
  // holds.
  if (n > 0)
    put(cwr, buf, size_t(n) < sizeof(buf) ? size_t(n) : sizeof(buf) - 1);
}

struct TextWriter
{
  IGenSave &cwr;
  bool limited;
  int *linesLeft;

  // Writes a line end; false when the line budget has just run out.
  bool eol(int level)
  {
    if (limited)
    {
      putc1(cwr, '\n');
      // Tested after the line end is written: with 3 lines left the third is still completed, then
      // false comes back and the caller must stop at once.
      return --*linesLeft != 0;
    }
    if (level >= 0)
      put(cwr, "\r\n", 2);
    else
      putc1(cwr, '\n');
    return true;
  }
  bool spendLine() { return !limited || --*linesLeft != 0; }
  void indent(int level)
  {
    static const char spaces[] = "        ";
    // Two spaces per level, in pieces of up to eight: level 5 writes 8, then 2.
    for (int n = level > 0 ? 2 * level : 0; n > 0; n -= 8)
      put(cwr, spaces, size_t(n < 8 ? n : 8));
  }

  bool write(const DataBlock &b, int level, int depth_left)
  {
    const bool comments = datablock_parseCommentsAsParams;
    uint32_t skipped = 0;
    bool pendingSpace = false;
    // In the compact layout a block with one param and no children stays on one line, its param
    // closed by ';' in place of a line end. The test that omits the line end after '{' further
    // down must match this one.
    const bool compactOne = level < 0 && b.getParamCount() == 1 && b.getBlockCount() == 0;
    for (uint32_t i = 0; i < b.getParamCount(); i++)
    {
      const DataBlock::Param &p = *DataBlockInternal::param(b, i);
      const char *name = b.getName(int(p.nameId));
      bool isComment = p.type == DataBlock::TYPE_STRING && is_comment_name(name);
      if (isComment && !comments)
      {
        // Counted so that a block whose only params are hidden comments gets no blank line before
        // its children.
        skipped++;
        continue;
      }
      if (level > 0 && !pendingSpace)
        indent(level);
      pendingSpace = false;
      if (p.type == DataBlock::TYPE_STRING && name && strcmp(name, "@include") == 0)
      {
        put(cwr, "include ", 8);
        write_quoted_string(cwr, (const char *)DataBlockInternal::paramData(b, p));
        if (!eol(level))
          return false;
        continue;
      }
      if (isComment)
      {
        const char *t = (const char *)DataBlockInternal::paramData(b, p);
        char kind = name[2];
        if (kind == 0x02 || kind == 0x12)
        {
          put(cwr, "/*", 2);
          put(cwr, t);
          put(cwr, "*/", 2);
          if (!eol(level))
            return false;
        }
        else if (kind == 0x01 || kind == 0x11)
        {
          put(cwr, "//", 2);
          put(cwr, t);
          if (!eol(level))
            return false;
        }
        else if (!spendLine())
          return false;
        continue;
      }
      write_name(cwr, name);
      putc1(cwr, ':');
      put(cwr, DataBlock::typeLetter(int(p.type)));
      putc1(cwr, '=');
      write_value(cwr, b, p);
      if (compactOne)
      {
        putc1(cwr, ';');
        continue;
      }
      if (comments && i + 1 < b.getParamCount())
      {
        const DataBlock::Param &np = *DataBlockInternal::param(b, i + 1);
        const char *nn = b.getName(int(np.nameId));
        // Kinds 0x11 and 0x12 belong on the line of the param before them; pendingSpace then
        // suppresses the indent on the next pass.
        if (np.type == DataBlock::TYPE_STRING && is_comment_name(nn) && (nn[2] == 0x11 || nn[2] == 0x12))
        {
          // The value's end mark keeps the comment apart from it: a quoted value takes the comments after
          // it along (they would read back as comments of their own), and a bare value reads a "/*"
          // comment only to its first "*/" where a comment on its own nests.
          if (p.type == DataBlock::TYPE_STRING ||
              (nn[2] == 0x12 && strstr((const char *)DataBlockInternal::paramData(b, np), "/*")))
            putc1(cwr, ';');
          putc1(cwr, ' ');
          pendingSpace = true;
          continue;
        }
      }
      if (!eol(level))
        return false;
    }

    bool blankWritten = false;
    const bool anyParams = b.getParamCount() - skipped != 0;
    for (uint32_t j = 0; j < b.getBlockCount(); j++)
    {
      const DataBlock &c = *b.getBlock(j);
      const char *cname = c.getBlockName();
      if (is_comment_name(cname))
      {
        if (!comments)
          continue;
        if (level > 0)
        {
          if (!blankWritten && anyParams)
          {
            if (!eol(level))
              return false;
            blankWritten = true;
          }
          indent(level);
        }
        const char *t = c.getStr(0u);
        if (!t)
          t = "";
        if (cname[2] == 0x01)
        {
          put(cwr, "//", 2);
          put(cwr, t);
        }
        else if (cname[2] == 0x02)
        {
          put(cwr, "/*", 2);
          put(cwr, t);
          put(cwr, "*/", 2);
        }
        else
        {
          if (!spendLine())
            return false;
          continue;
        }
        if (!eol(level))
          return false;
        continue;
      }
      // One blank line parts the params from the children. The comment branch above shares
      // blankWritten, so it isn't written twice.
      if (level >= 0 && !blankWritten && anyParams)
      {
        if (!eol(level))
          return false;
        blankWritten = true;
      }
      indent(level);
      write_name(cwr, cname);
      if (c.getParamCount() == 0 && c.getBlockCount() == 0)
      {
        put(cwr, "{}", 2);
        if (!eol(level))
          return false;
        continue;
      }
      // Only exactly 1 matches, so a starting depth of 0 or less sets no depth limit. With 2, the
      // children are opened and their own non-empty children shown as { ... }.
      if (limited && depth_left == 1)
      {
        put(cwr, "{ ... }", 7);
        if (!eol(level))
          return false;
        continue;
      }
      putc1(cwr, '{');
      if (!(level < 0 && c.getParamCount() == 1 && c.getBlockCount() == 0))
        if (!eol(level))
          return false;
      if (!write(c, level >= 0 ? level + 1 : level, depth_left - 1))
        return false;
      indent(level);
      putc1(cwr, '}');
      if (!eol(level))
        return false;
      if (level >= 0 && j + 1 < b.getBlockCount())
        if (!eol(level))
          return false;
    }
    return true;
  }
};
} // namespace

// Returns true whenever it returns, as the line budget applies only in limited mode; write errors
// leave as exceptions.
bool DataBlock::writeText(const DataBlock &b, IGenSave &cwr, int level)
{
  TextWriter w{cwr, false, nullptr};
  return w.write(b, level, 0);
}

bool DataBlock::writeTextLimited(const DataBlock &b, IGenSave &cwr, int level, int &lines_left, int depth_left)
{
  TextWriter w{cwr, true, &lines_left};
  return w.write(b, level, depth_left);
}

bool DataBlock::printToTextStream(const DataBlock &b, IGenSave &cwr)
{
  try
  {
    writeText(b, cwr, 0);
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
  return true;
}

bool DataBlock::printToTextStreamCompact(const DataBlock &b, IGenSave &cwr)
{
  try
  {
    writeText(b, cwr, -1);
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
  return true;
}

// False means either a text cut short, marked by a last "..." line, or a failed stream.
bool DataBlock::printToTextStreamLimited(const DataBlock &b, IGenSave &cwr, int max_lines, int max_depth, int init_level)
{
  try
  {
    // The unsigned cast turns a negative max_lines into the largest budget: -1 becomes 4294967295
    // and is capped at INT_MAX.
    uint32_t m = uint32_t(max_lines);
    int lines = m > uint32_t(INT_MAX) ? INT_MAX : int(m);
    if (!writeTextLimited(b, cwr, init_level, lines, max_depth))
    {
      put(cwr, "...\n", 4);
      return false;
    }
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
  return true;
}

// Writes the text and closes H: stdio holds the last bytes until the close, so a full volume may show
// only there.
static bool write_text_and_close(const DataBlock &b, DFileHandle h, int level)
{
  bool ok = true;
  try
  {
    // The stream object goes out of scope before the handle it writes to is closed below.
    LFileGeneralSaveCB cwr(h);
    DataBlock::writeText(b, cwr, level);
  }
  catch (const IGenSave::SaveException &)
  {
    ok = false;
  }
  // The close stands first so that it also runs after a failed write; with the operands swapped
  // the handle would stay open.
  return dfile_close(h) == 0 && ok;
}

// The regular file a save of FILENAME replaces, by its absolute path (through a link, where the link
// leads) in OUT; false when there is none yet, it is found only by a relative name, or it may not be
// written (the save then fails as it always did).
static bool replaced_file(const char *filename, char (&out)[PATH_MAX])
{
  const char *path = is_path_abs(filename) ? filename : resolve_real_file_name(filename);
  if (!path || !is_path_abs(path) || strlen(path) >= sizeof(out))
    return false;
  struct stat st;
  if (lstat(path, &st) != 0)
    return false;
  // A link is followed to its end, since renaming onto the link would replace it and leave the
  // real file unchanged. A dangling link makes realpath fail and counts as no file.
  if (!S_ISLNK(st.st_mode))
    memcpy(out, path, strlen(path) + 1);
  else if (!realpath(path, out))
    return false;
  // Anything but a regular file, such as a device or pipe, gives false and is then opened directly
  // instead of being replaced.
  return stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, W_OK) == 0;
}

// An existing file is replaced only once the new text is written whole, through a file beside it:
// a full volume, a failed write or a crash leaves the old file as it was.
static bool save_text_file(const DataBlock &b, const char *filename, int level)
{
  char target[PATH_MAX], part[PATH_MAX + 8];
  if (!filename || !replaced_file(filename, target))
  {
    DFileHandle h = dfile_open(filename, DF_WRITE | DF_CREATE);
    return h && write_text_and_close(b, h, level);
  }
  // The part file sits in the target's own folder, so the rename stays on one file system and
  // swaps the name in one step. The 8 extra bytes of the buffer leave room for the suffix.
  snprintf(part, sizeof(part), "%s.part", target);
  DFileHandle h = dfile_open(part, DF_WRITE | DF_CREATE);
  if (!h)
  {
    // a folder that takes no new file, with the file itself writable: in place, as it may be
    h = dfile_open(filename, DF_WRITE | DF_CREATE);
    return h && write_text_and_close(b, h, level);
  }
  struct stat st;
  bool ok = write_text_and_close(b, h, level);
  // Done before the rename, so the new file doesn't appear under the old name with other
  // permissions. The mask drops the file type bits: 0100644 becomes 0644. A failed chmod doesn't
  // fail the save.
  if (ok && stat(target, &st) == 0)
    (void)chmod(part, st.st_mode & 07777); // the old file's permissions stay
  if (ok && rename(part, target) == 0)
    return true;
  // Reached when writing, closing or renaming failed; the target still has its old content.
  dfile_erase(part);
  return false;
}

bool DataBlock::saveToTextFile(const DataBlock &b, const char *filename) { return save_text_file(b, filename, 0); }
// Level -1 selects the compact layout.
bool DataBlock::saveToTextFileCompact(const DataBlock &b, const char *filename) { return save_text_file(b, filename, -1); }
