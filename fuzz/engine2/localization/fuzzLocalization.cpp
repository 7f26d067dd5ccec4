// Localization tables as a package could carry them: any bytes as the CSV text, read for the
// language "English". Beyond "no crash": every look-up gives a text, a key found once is found
// again, and loading the same bytes again gives the same texts.
#include "engine2/startup/localization.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void fail(const char *what, const std::string &key)
{
  fprintf(stderr, "LOCALIZATION CHECK FAILED: %s: \"%s\"\n", what, key.c_str());
  abort();
}

// The first field of each line (up to ';' or ','), as keys to look up; 32 at most.
static std::vector<std::string> candidateKeys(const std::string &text)
{
  std::vector<std::string> keys;
  size_t at = 0;
  while (at < text.size() && keys.size() < 32)
  {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    std::string key = line.substr(0, line.find_first_of(";,\r"));
    if (!key.empty() && key[0] == '"')
      key = key.substr(1, key.find('"', 1) - 1);
    if (!key.empty() && key.find('\0') == std::string::npos)
      keys.push_back(key);
    if (nl == std::string::npos)
      break;
    at = nl + 1;
  }
  return keys;
}

static std::vector<std::string> texts(const std::vector<std::string> &keys)
{
  std::vector<std::string> out;
  for (const std::string &k : keys)
  {
    loc_text_handle_t h = get_loc_text_handle_silent(k.c_str());
    const char *t = loc_text_of(h);
    if (!t)
      fail("a look-up gave no text", k);
    if (h && get_loc_text_handle_silent(k.c_str()) != h)
      fail("a key found once is not found again the same", k);
    out.push_back(h ? std::string(t) : std::string("\x01(missing)"));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  std::string text((const char *)data, size);
  std::vector<std::string> keys = candidateKeys(text);
  bool loaded = load_localization_from_mem(text.data(), int(text.size()), "English");
  std::vector<std::string> first = texts(keys);
  shutdown_localization();
  if (load_localization_from_mem(text.data(), int(text.size()), "English") != loaded)
    fail("the same bytes load once and fail once", "");
  if (texts(keys) != first)
    fail("the same bytes give other texts", "");
  shutdown_localization();
  return 0;
}
