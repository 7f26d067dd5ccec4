// Import head reader. It never reads past the terminating zero: every scan
// stops at it, and an unfinished comment or quoted name is an error.
#include "gameLibs/lorrow/sqModules/importParser.h"

#include <string.h>

namespace
{
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }
// Directive words also take '-' and ':', so a word such as "#some-rule:on" is read as one.
bool is_directive_char(char c) { return is_word_char(c) || c == '-' || c == ':'; }
} // namespace

void ImportPreParser::error(const char *message, const char *at)
{
  // Only the first error reaches the callback. The failed flag then unwinds the readers, and any
  // errors raised on the way out are dropped here.
  if (failed)
    return;
  failed = true;
  if (errorCb)
    errorCb(errorUser, message, curLine, column(at));
}

// Moves one byte on, keeping the line count: LF and CR LF end a line, a lone CR does not.
void ImportPreParser::advance()
{
  if (*pos == '\n')
  {
    pos++;
    curLine++;
    lineStart = pos;
  }
  else if (*pos)
    pos++;
}

void ImportPreParser::skipBlanks()
{
  for (;;)
  {
    char c = *pos;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      advance();
    else if (c == '/' && pos[1] == '*')
    {
      const char *from = pos;
      advance();
      advance();
      while (*pos && !(pos[0] == '*' && pos[1] == '/'))
        advance();
      if (!*pos)
      {
        error("unexpected end of file inside comment", pos);
        return;
      }
      advance();
      advance();
      // Ranges are recorded in rising order of start, because pos only moves forward; blank_header
      // walks them in one pass and needs that order.
      keptOut->push_back({long(from - start), long(pos - start)});
    }
    else if (c == '/' && pos[1] == '/')
    {
      const char *from = pos;
      // The line break itself is left for the next turn of the loop, where advance() counts it.
      // The scan can therefore move pos directly without losing a line.
      while (*pos && *pos != '\n' && !(pos[0] == '\r' && pos[1] == '\n'))
        pos++;
      keptOut->push_back({long(from - start), long(pos - start)});
    }
    else
      return;
  }
}

bool ImportPreParser::keyword(const char *word)
{
  size_t n = strlen(word);
  // The byte after the word must not continue an identifier: "important" is not "import". The
  // comparison stops at the terminating zero, so pos[n] is read only when all n bytes matched.
  if (strncmp(pos, word, n) != 0 || is_word_char(pos[n]))
    return false;
  pos += n;
  // An unfinished comment here sets failed although the result is still true, so callers check
  // failed or go on to a reader that returns false.
  skipBlanks();
  return true;
}

bool ImportPreParser::readWord(std::string &out)
{
  if (!is_letter(*pos))
  {
    error("expected identifier", pos);
    return false;
  }
  const char *from = pos;
  while (is_word_char(*pos))
    pos++;
  out.assign(from, pos - from);
  skipBlanks();
  return !failed;
}

// A name is an identifier or a quoted text on one line. There are no escapes: a backslash is an
// ordinary byte, and the name ends at the next quote.
bool ImportPreParser::readName(std::string &out)
{
  if (*pos != '"')
    return readWord(out);
  const char *from = ++pos;
  while (*pos != '"')
  {
    if (!*pos)
    {
      error("unexpected end of file inside string", pos);
      return false;
    }
    if (*pos == '\n')
    {
      error("end of line inside string", pos);
      return false;
    }
    pos++;
  }
  out.assign(from, pos - from);
  pos++;
  skipBlanks();
  return !failed;
}

void ImportPreParser::readDirectiveWords(std::vector<std::string> &words)
{
  while (*pos == '#' && !failed)
  {
    const char *from = pos++;
    while (is_directive_char(*pos))
      pos++;
    // the span reaches one byte past the word (never past the terminator)
    const char *to = *pos ? pos + 1 : pos;
    words.emplace_back(from, to - from);
    keptOut->push_back({long(from - start), long(to - start)});
    skipBlanks();
  }
}

void ImportPreParser::readImport(std::vector<ImportDirective> &directives)
{
  ImportDirective d;
  // The position is taken before readName moves past the name and the blanks after it.
  d.line = curLine;
  d.column = column(pos);
  if (!readName(d.moduleName))
    return;
  if (keyword("as"))
  {
    if (!readWord(d.alias))
      return;
  }
  else
    d.alias = import_default_alias(d.moduleName);
  directives.push_back(std::move(d));
  if (*pos == ';')
  {
    pos++;
    skipBlanks();
  }
}

void ImportPreParser::readFromImport(std::vector<ImportDirective> &directives)
{
  ImportDirective d;
  d.line = curLine;
  d.column = column(pos);
  if (!readName(d.moduleName))
    return;
  if (keyword("as"))
  {
    if (!readWord(d.alias)) // read for the syntax only: a field import binds no module alias
      return;
  }
  if (failed)
    return;
  if (!keyword("import"))
  {
    error("expected 'import'", pos);
    return;
  }
  // One turn per comma-separated entry. "a.b.c as d" gives path {a, b, c} and name "d"; without
  // "as" the name is the last part, "c"; "a.b.*" gives path {a, b, *} and an empty name. A comma
  // must be followed by another entry.
  for (;;)
  {
    if (failed)
      return;
    ImportField f;
    f.line = curLine;
    f.column = column(pos);
    bool star = false;
    if (*pos == '*')
    {
      pos++;
      skipBlanks();
      f.path.push_back("*");
      star = true;
    }
    else
    {
      std::string name;
      if (!readName(name))
        return;
      f.path.push_back(name);
      while (*pos == '.')
      {
        pos++;
        skipBlanks();
        if (*pos == '*')
        {
          pos++;
          skipBlanks();
          f.path.push_back("*");
          star = true;
          break;
        }
        if (!readName(name))
          return;
        f.path.push_back(name);
      }
    }
    if (failed)
      return;
    if (keyword("as"))
    {
      if (star)
      {
        error("cannot rename '*'", pos);
        return;
      }
      if (!readWord(f.name))
        return;
    }
    else if (!star)
      f.name = f.path.back();
    d.fields.push_back(std::move(f));
    if (*pos != ',')
      break;
    pos++;
    skipBlanks();
  }
  if (failed)
    return;
  // The directive is stored only when its whole list was read, so a stored from-import has at
  // least one field, while a plain import has none.
  directives.push_back(std::move(d));
  if (*pos == ';')
  {
    pos++;
    skipBlanks();
  }
}

bool ImportPreParser::parse(const char *&text, int &line, int &col, std::vector<ImportDirective> &directives,
  std::vector<std::string> &directive_words, std::vector<ImportKeptRange> &kept, ErrorCallback on_error, void *user)
{
  directives.clear();
  directive_words.clear();
  kept.clear();
  start = pos = lineStart = text;
  curLine = line;
  failed = false;
  errorCb = on_error;
  errorUser = user;
  keptOut = &kept;

  // A UTF-8 byte order mark is skipped but not recorded as kept, so blank_header turns it into
  // spaces along with the imports.
  if ((unsigned char)pos[0] == 0xEF && (unsigned char)pos[1] == 0xBB && (unsigned char)pos[2] == 0xBF)
    pos += 3;
  skipBlanks();
  // The head ends at the first token that is neither '#' nor one of the two keywords. Blanks and
  // comments before that token have already been consumed and belong to the head.
  while (!failed)
  {
    if (*pos == '#')
      readDirectiveWords(directive_words);
    else if (keyword("import"))
      readImport(directives);
    else if (keyword("from"))
      readFromImport(directives);
    else
      break;
  }
  text = pos;
  line = curLine;
  col = column(pos);
  return !failed;
}

// A script file gives its base name up to the first dot: "ui/hud.view.nut" becomes "hud". Other
// names keep their length, with each byte that is not a letter, digit or underscore replaced:
// "tarsel.debug" becomes "tarsel_debug".
std::string import_default_alias(const std::string &module_name)
{
  size_t n = module_name.size();
  if (n > 4 && module_name.compare(n - 4, 4, ".nut") == 0)
  {
    size_t slash = module_name.find_last_of("/\\");
    std::string file = slash == std::string::npos ? module_name : module_name.substr(slash + 1);
    size_t dot = file.find('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
  }
  std::string alias = module_name;
  for (char &c : alias)
    if (!is_word_char(c))
      c = '_';
  return alias;
}
