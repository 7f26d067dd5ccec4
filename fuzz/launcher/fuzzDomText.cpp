// Pages as the launcher window dumps them: any bytes loaded as the page (and, after a zero byte, markup
// put into the body as a script's setHtml would), then the whole document as indented text. Beyond
// "no crash": the dump is well-formed UTF-8, the same twice, and every element appears in document
// order, at its depth, as the start of a line.
#include "engine2/base/platformInfo.h"
#include "ixvane/base/ixFs.h"
#include "launcher/base/fileManager.h"
#include "launcher/window/appWindow.h"
#include "launcher/window/sciterHost.h"
#include "platform/app/platformApp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &dump)
{
  fprintf(stderr, "DOM TEXT CHECK FAILED: %s\n%.2000s\n", what, dump.c_str());
  abort();
}

bool validUtf8(const std::string &s)
{
  for (size_t i = 0; i < s.size();)
  {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
    if (n == 99 || i + n >= s.size())
      return false;
    for (size_t k = 1; k <= n; k++)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
        return false;
    i += n + 1;
  }
  return true;
}

void receiveTag(const char *s, unsigned n, void *p) { static_cast<std::string *>(p)->assign(s, n); }

struct Walk
{
  std::string tag;
  int depth;
};

void collect(const ISciterAPI *api, HELEMENT e, int depth, std::vector<Walk> &out)
{
  Walk w{std::string(), depth};
  api->SciterGetElementTypeCB(e, receiveTag, &w.tag);
  out.push_back(w);
  unsigned n = 0;
  api->SciterGetChildrenCount(e, &n);
  for (unsigned i = 0; i < n; i++)
  {
    HELEMENT c = nullptr;
    if (api->SciterGetNthChild(e, i, &c) == SCDOM_OK && c)
      collect(api, c, depth + 1, out);
  }
}

AppWindow *window = nullptr;

void setUp()
{
  remember_main_thread();
  platapp::options().headless = true;
  char dir[] = "/tmp/sk_fuzz_domtextXXXXXX";
  if (!mkdtemp(dir))
    abort();
  std::string skin = std::string(dir) + "/main.html";
  if (FILE *f = fopen(skin.c_str(), "w"))
  {
    fputs("<html><body></body></html>", f);
    fclose(f);
  }
  static FileManager files(false, true);
  files.mountFolder("", IxPath(dir));
  window = new AppWindow(files);
  if (!window->createWindow(800, 600, "main.html"))
    abort();
  // No host callback: resources named by the input are not fetched (no files, no network).
  SAPI()->SciterSetCallback(window->windowHandle(), nullptr, nullptr);
  unlink(skin.c_str());
  rmdir(dir);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  if (!window)
    setUp();
  const ISciterAPI *api = SAPI();
  HWINDOW hw = window->windowHandle();
  const char *text = reinterpret_cast<const char *>(data);
  size_t pageLen = strnlen(text, size);
  if (!api->SciterLoadHtml(hw, data, unsigned(pageLen), nullptr))
    return 0;
  if (pageLen < size)
  {
    std::vector<HELEMENT> bodies;
    window->findElements("html > body", bodies);
    if (!bodies.empty())
      api->SciterSetElementHtml(bodies[0], data + pageLen + 1, unsigned(size - pageLen - 1), SIH_REPLACE_CONTENT);
  }

  std::vector<uint8_t> out, again;
  window->getDomText(out);
  window->getDomText(again);
  std::string dump(out.begin(), out.end());
  if (out != again)
    fail("two dumps differ", dump);
  if (!validUtf8(dump))
    fail("the dump is not UTF-8", dump);
  HELEMENT root = nullptr;
  if (api->SciterGetRootElement(hw, &root) != SCDOM_OK || !root)
  {
    if (!dump.empty())
      fail("a dump without a document", dump);
    return 0;
  }
  std::vector<Walk> elements;
  collect(api, root, 0, elements);
  size_t at = 0;
  for (const Walk &w : elements)
  {
    std::string line = std::string(2 * size_t(w.depth), ' ') + "<" + w.tag;
    // Texts are written as they are, so a text line may begin like an element's line: the element's
    // own line is the next one that begins with its name followed by " " or ">".
    auto isLine = [&](size_t p) {
      if (p != 0 && dump[p - 1] != '\n')
        return false;
      char after = p + line.size() < dump.size() ? dump[p + line.size()] : '\0';
      return after == ' ' || after == '>';
    };
    size_t next = dump.find(line, at);
    while (next != std::string::npos && !isLine(next))
      next = dump.find(line, next + 1);
    if (next == std::string::npos)
    {
      fprintf(stderr, "element: ");
      for (unsigned char c : w.tag)
        fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
      fprintf(stderr, "\n");
      fail("an element is missing from the dump, out of order or its opening line is cut", dump);
    }
    at = next + line.size();
  }
  if (dump.size() < 2 || dump.compare(dump.size() - 2, 2, ">\n") != 0)
    fail("the dump does not end with a closing line", dump);
  return 0;
}
