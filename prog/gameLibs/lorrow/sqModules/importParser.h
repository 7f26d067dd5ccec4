// Reader of the import head of a script module: comments, directive words and
// import statements up to the first other statement. Positions it records are
// byte offsets from the start of the text it was given.
#pragma once

#include <string>
#include <vector>

struct ImportField
{
  std::string name;              // binding name; empty for "*"
  std::vector<std::string> path; // field name and names joined by "."; a lone "*" for a star entry
  int line = 0, column = 0;
};

struct ImportDirective
{
  std::string moduleName;          // as written, without quotes
  std::string alias;               // name the whole module is bound under
  std::vector<ImportField> fields; // empty for a plain import
  int line = 0, column = 0;        // position of the module name
};

// Byte range [start, end) that must survive the blanking of the head.
struct ImportKeptRange
{
  long start, end;
};

class ImportPreParser
{
public:
  // Called once, for the first error only.
  typedef void (*ErrorCallback)(void *user, const char *message, int line, int column);

  // TEXT is zero-terminated; on return it points at the end of the head.
  // LINE is the number of the first line in and the line of the head's end
  // out; COLUMN (1-based) the column of the head's end. False after an error.
  bool parse(const char *&text, int &line, int &column, std::vector<ImportDirective> &directives,
    std::vector<std::string> &directive_words, std::vector<ImportKeptRange> &kept, ErrorCallback on_error, void *user);

private:
  const char *start = nullptr, *pos = nullptr, *lineStart = nullptr;
  int curLine = 0;
  bool failed = false;
  ErrorCallback errorCb = nullptr;
  void *errorUser = nullptr;
  std::vector<ImportKeptRange> *keptOut = nullptr;

  void error(const char *message, const char *at);
  void advance();
  void skipBlanks();
  bool keyword(const char *word);
  bool readWord(std::string &out);
  bool readName(std::string &out);
  void readDirectiveWords(std::vector<std::string> &words);
  void readImport(std::vector<ImportDirective> &directives);
  void readFromImport(std::vector<ImportDirective> &directives);
  int column(const char *at) const { return int(at - lineStart) + 1; }
};

// Alias of a plain import without "as".
std::string import_default_alias(const std::string &module_name);
