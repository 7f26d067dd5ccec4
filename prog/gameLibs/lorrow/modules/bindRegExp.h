// The "regexp2" native module: Perl-compatible regular expressions over UTF-8 text (PCRE2).
#pragma once

#include "lorrow/lorrow.h"

#include <stdint.h>
#include <string>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
class SqModules;

namespace bindlorrow
{
// Native object of a "regexp2" instance. The pattern is compiled once, for searching and
// for whole-text matching; a pattern that does not compile matches nothing and reports
// nothing. Every matcher error, a limit hit included, counts as "no match".
class RegExp
{
public:
  // Match data pairs: the whole match and groups 1 to 9, so \0 to \9 are always right.
  static constexpr uint32_t MATCH_PAIRS = 10;
  // Limits per match, so that a catastrophic pattern fails at once instead of hanging.
  static constexpr uint32_t MATCH_LIMIT = 1000000;
  static constexpr uint32_t DEPTH_LIMIT = 50000;
  static constexpr uint32_t HEAP_LIMIT_KIB = 20 << 10;

  RegExp() = default;
  explicit RegExp(const char *pattern);
  RegExp(const RegExp &o);
  RegExp &operator=(const RegExp &) = delete;
  ~RegExp();

  bool match(const char *text);
  bool fullmatch(const char *text);
  // TEXT with every match replaced by the expanded TEMPLATE (see the template rules).
  const char *replace(const char *templ, const char *text);
  const char *pattern() const { return patternText.c_str(); }
  bool compiled() const { return search != nullptr; }

  // Script method: the template expanded once per match, as an array of strings.
  static SQInteger sqMultiExtract(SQVM *v);

private:
  std::string patternText;
  pcre2_real_code_8 *search = nullptr;
  pcre2_real_code_8 *whole = nullptr; // "(?:" pattern ")\z", matched anchored
  pcre2_real_match_data_8 *matchData = nullptr;
  std::string result; // what replace and multiExtract build; copied out before they return

  void compile();
  // One attempt from OFFSET; the pair count (1 + the highest group set), or 0 for no match
  // and for any matcher error (then ERROR is set).
  int tryMatch(const char *text, size_t len, size_t offset, uint32_t options, bool &error);
  // Appends TEMPL expanded for the last match of TEXT with PAIRS pairs to the result.
  void rewrite(const char *templ, const char *text, int pairs);
};

void bind_regexp(SqModules *module_mgr);
} // namespace bindlorrow
