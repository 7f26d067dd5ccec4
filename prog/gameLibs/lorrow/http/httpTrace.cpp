// The redaction behind every line of the HTTP client's log. Each rule works on string views
// with checked positions: libcurl hands the trace any text (TLS details, protocol notes,
// headers of either direction), and a line that fits no form still goes through the URL and
// path rules.
#include "gameLibs/lorrow/http/httpTrace.h"

#include <algorithm>
#include <ctype.h>
#include <string.h>

namespace httprequests
{
namespace
{
bool equal_no_case(std::string_view a, std::string_view b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
      return false;
  return true;
}

bool contains_no_case(std::string_view text, std::string_view word)
{
  if (word.size() > text.size())
    return false;
  for (size_t i = 0; i + word.size() <= text.size(); i++)
    if (equal_no_case(text.substr(i, word.size()), word))
      return true;
  return false;
}

// Credentials by name: the standard ones and the usual names of API keys and tokens.
bool is_secret_header(std::string_view name)
{
  for (const char *s : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
    if (equal_no_case(name, s))
      return true;
  for (const char *w : {"auth", "token", "secret", "passw", "session", "key", "jwt", "cookie", "credential"})
    if (contains_no_case(name, w))
      return true;
  return false;
}

// Headers whose whole value is a URL, possibly relative.
bool is_url_header(std::string_view name)
{
  for (const char *s : {"Location", "Content-Location", "Referer", ":path"})
    if (equal_no_case(name, s))
      return true;
  return false;
}

bool is_token_char(char c) { return isalnum((unsigned char)c) || (c && strchr("!#$%&'*+-.^_`|~", c)); }

// Length of the header name at the start of TEXT ("Name" or a pseudo-header ":name") when a
// colon follows it at once; 0 otherwise, also for the scheme of a URL ("http://").
size_t header_name_length(std::string_view text)
{
  size_t n = !text.empty() && text[0] == ':' ? 1 : 0;
  size_t start = n;
  while (n < text.size() && is_token_char(text[n]))
    n++;
  if (n == start || n >= text.size() || text[n] != ':' || text.substr(n, 3) == "://")
    return 0;
  return n;
}

bool is_url_char(char c) { return c && !strchr(" \t\r\n\"'<>", c); }
bool is_word_end(char c) { return strchr(" \t\r\n\"'<>", c) != nullptr; } // NUL included

std::string url_text_for_log(std::string_view url)
{
  std::string s(url.substr(0, std::min(url.find_first_of("?#"), url.size())));
  size_t scheme = s.find("://");
  if (scheme != std::string::npos)
  {
    size_t host = scheme + 3;
    size_t end = std::min(s.find('/', host), s.size());
    size_t at = end > host ? s.rfind('@', end - 1) : std::string::npos;
    if (at != std::string::npos && at >= host)
      s.erase(host, at + 1 - host);
  }
  return s;
}

// URLs inside a text without user, password, query and fragment.
std::string redact_urls(std::string_view text)
{
  std::string out;
  size_t i = 0;
  while (i < text.size())
  {
    size_t sep = text.find("://", i);
    if (sep == std::string_view::npos)
      break;
    size_t start = sep;
    while (start > i && (isalnum((unsigned char)text[start - 1]) || strchr("+-.", text[start - 1])))
      start--;
    size_t end = sep + 3;
    while (end < text.size() && is_url_char(text[end]))
      end++;
    out.append(text.substr(i, start - i));
    out += url_text_for_log(text.substr(start, end - start));
    i = end;
  }
  if (i < text.size())
    out.append(text.substr(i));
  return out;
}

// Words that are a path or a bare query ("/p?q", "?q") lose their query and fragment; "#0" stays.
std::string cut_path_queries(std::string_view text)
{
  std::string out;
  size_t i = 0;
  while (i < text.size())
  {
    size_t end = i;
    while (end < text.size() && !is_word_end(text[end]))
      end++;
    std::string_view word = text.substr(i, end - i);
    if (!word.empty() && (word[0] == '/' || word[0] == '?'))
      word = word.substr(0, std::min(word.find_first_of("?#"), word.size()));
    out.append(word);
    if (end < text.size())
      out.push_back(text[end++]);
    i = end;
  }
  return out;
}

// libcurl names the user of a URL's credentials so; what follows is dropped.
constexpr std::string_view USER_MARK = " with user '";

// Free text: URLs, paths with queries, and the user that libcurl names for URL credentials.
std::string redact_words(std::string_view text)
{
  // looked for after the other rules: cutting a query out may bring words together into the mark
  std::string out = cut_path_queries(redact_urls(text));
  size_t user = out.find(USER_MARK);
  if (user != std::string::npos)
    out.replace(user, std::string::npos, " with user '<redacted>'");
  return out;
}

// NAME and the text after its colon.
std::string redact_header(std::string_view name, std::string_view rest)
{
  std::string out(name);
  if (is_secret_header(name))
    return out + ": <redacted>";
  out.push_back(':');
  if (is_url_header(name))
  {
    size_t v = std::min(rest.find_first_not_of(' '), rest.size());
    out.append(rest.substr(0, v));
    // a value with more than the URL in it gets the rules of free text as well
    out += redact_words(url_text_for_log(rest.substr(v)));
    return out;
  }
  return out + redact_words(rest);
}
} // namespace

std::string url_for_log(const char *url) { return url_text_for_log(url ? std::string_view(url) : std::string_view()); }

std::string redact_trace_line(std::string_view line)
{
  if (size_t n = header_name_length(line))
    return redact_header(line.substr(0, n), line.substr(n + 1));
  // A header shown in brackets, as newer protocols trace theirs ("[name: value]"): the value runs to the
  // line's last bracket, so a bracket inside the value does not end it early.
  for (size_t open = line.find('['); open != std::string_view::npos; open = line.find('[', open + 1))
  {
    std::string_view inner = line.substr(open + 1);
    size_t n = header_name_length(inner);
    if (!n)
      continue;
    if (line.substr(0, open).find(USER_MARK) != std::string_view::npos)
      break; // all after the user is dropped anyway
    size_t close = line.rfind(']');
    size_t innerEnd = close != std::string_view::npos && close > open + n ? close : line.size();
    std::string out = redact_words(line.substr(0, open)) + "[";
    out += redact_header(inner.substr(0, n), line.substr(open + 2 + n, innerEnd - (open + 2 + n)));
    if (innerEnd < line.size())
      out += redact_words(line.substr(innerEnd));
    return out;
  }
  return redact_words(line);
}

std::string redact_trace_text(std::string_view text)
{
  std::string out;
  size_t i = 0;
  while (i < text.size())
  {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t content = end > i && text[end - 1] == '\r' ? end - 1 : end;
    out += redact_trace_line(text.substr(i, content - i));
    out.append(text.substr(content, end - content));
    if (nl == std::string_view::npos)
      break;
    out.push_back('\n');
    i = nl + 1;
  }
  return out;
}
} // namespace httprequests
