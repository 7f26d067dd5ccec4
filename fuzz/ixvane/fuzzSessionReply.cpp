// Session replies as the package master and account service could send them: status words,
// JSON status, item descriptions and purchase counts, version texts. The first byte picks the
// reader; the rest is the reply body.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixParserVal.h"
#include "ixvane/session/ixSession.h"
#include "ixvane/session/ixSessionActions.h"
#include "ixvane/session/ixSessionResults.h"
#include "ixvane/session/ixSessionStatus.h"
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "SESSION REPLY CHECK FAILED: %s\n", what);
  abort();
}

// A local package file whose version the version replies are compared with.
const std::string &localIxp()
{
  static std::string path = [] {
    IxPath dir = IxFs::newTempPath();
    IxFs::createFolders(dir);
    static std::string folder = dir.str();
    atexit([] { IxFs::removeTree(IxPath(folder), false); });
    std::string p = dir.str() + "/game.ixp";
    const char body[] = "d3:ixpd7:version7:1.0.0.1ee";
    // The - 1 leaves out the terminating zero of the literal, which is not part of the bencoded
    // data.
    IxFs::saveFile(IxPath(p), IxBytes(body, body + sizeof(body) - 1));
    return p;
  }();
  return path;
}

void plainReply(const IxBytes &body)
{
  // A marker text: if it is still there after the call, the parser did not write to its output,
  // which is required when the body is a status word.
  std::string text = "untouched";
  IxStatus code = IxSessionStatus::parsePlainReply(body, text);
  IxStatus word = IxSessionStatus::parsePlainStatusWord(body);
  std::string whole(body.begin(), body.end());
  if (word != IxSessionStatus::NO_WORD && (code != word || text != "untouched"))
    fail("a status word did not end the reading with its code");
  if (word == IxSessionStatus::NO_WORD && (code != 0 || text != whole))
    fail("a reply without a status word is not its whole body");

  // Starts as true so that a status word passes the next check only if compareWithLocal itself
  // clears it.
  bool differs = true;
  IxStatus v = IxSession::CommonVersionAction::compareWithLocal(body, localIxp(), differs);
  if (word != IxSessionStatus::NO_WORD && (v != word || differs))
    fail("a status word as version reply gave a version");
  if (word == IxSessionStatus::NO_WORD && !body.empty() && (v != 0 || differs != (whole != "1.0.0.1")))
    fail("the version difference is wrong");
}

// Ids asked for: the reply's own keys (to reach the matching rules) and a few from the input.
// Callers ask with C strings, so no id holds a zero byte.
IxStringSet requestedIds(const IxParserVal &root, const IxBytes &body)
{
  // Keys stop at 64 ids and slices of the input at 80, so a reply with many keys still leaves room
  // for at least 16 ids that need not match.
  IxStringSet ids;
  for (const char *key : {"items", "purchases"})
  {
    const IxParserVal &d = root.get(key);
    if (d.isDict())
      for (const auto &kv : d.dict())
        if (ids.size() < 64 && kv.first.find('\0') == std::string::npos)
          ids.insert(kv.first);
  }
  std::string tail(body.begin(), body.end());
  // Takes three bytes at offsets 0, 17, 34 and so on; a 20-byte body gives the slices at 0 and 17,
  // as 17 + 3 still fits.
  for (size_t i = 0; i + 3 <= tail.size() && ids.size() < 80; i += 17)
    if (tail.substr(i, 3).find('\0') == std::string::npos)
      ids.insert(tail.substr(i, 3));
  return ids;
}

void jsonReply(const IxBytes &body, int kind)
{
  IxParserVal root;
  IxStatus s = IxSessionStatus::jsonReplyStatus(body, root);
  IxJson json;
  // Parsed a second time directly, to learn whether the body is JSON without relying on the status
  // under test. Bytes that do not parse must give exactly 0xffff.
  bool parsed = json.parse(body);
  if (!parsed)
  {
    if (s != 0xffff)
      fail("an unparsable reply gave a status");
    return;
  }
  std::string word = IxSessionStatus::statusText(root);
  if (s != IxSessionStatus::parseStatusWord(word))
    fail("the JSON status is not the status word's");
  IxStringSet ids = requestedIds(root, body);
  if (kind == 1)
  {
    IxItemsInfo *info = new IxItemsInfo(root, ids);
    uint32_t n = info->getCount();
    if (n > ids.size())
      fail("more descriptions than ids asked for");
    // Runs from one below the range to one past it: with n = 2 it asks for -1, 0, 1 and 2, and
    // only 0 and 1 may give an id.
    for (int32_t i = -1; i <= int32_t(n); i++)
    {
      const char *id = info->getId(i);
      if ((i >= 0 && i < int32_t(n)) != (id != nullptr))
        fail("getId answers outside its range");
      if (id && !info->getItem(id))
        fail("a listed id has no description");
    }
    info->release();
  }
  else if (kind == 2)
  {
    IxItemPurchases *p = new IxItemPurchases(root, ids);
    uint32_t n = p->getCount();
    for (int32_t i = -1; i <= int32_t(n); i++)
    {
      const char *id = p->getId(i);
      if ((i >= 0 && i < int32_t(n)) != (id != nullptr))
        fail("getId answers outside its range");
      // Any count is accepted; the call only has to cope with whatever value the reply held for
      // this id.
      if (id)
        (void)p->getPurchaseCount(id);
    }
    p->release();
  }
  else if (root.get("items").isDict())
  {
    // No id filter here: each entry goes straight to fill, whatever JSON type its value has.
    for (const auto &kv : root.get("items").dict())
    {
      IxItemInfo item;
      item.fill(kv.first, kv.second);
      // The price must be exactly 0 or above 0.01. The negated comparison also catches NaN, and
      // the widening to double makes 0.01f fail, as it is slightly less than 0.01.
      if (item.getPrice() != 0.f && !(double(item.getPrice()) > 0.01))
        fail("a price at or below one cent is kept");
    }
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1 << 16))
    return 0;
  IxBytes body(data + 1, data + size);
  // The remainder lets any first byte pick a reader: 6 gives 2, the purchase counts.
  switch (data[0] % 4)
  {
    case 0: plainReply(body); break;
    case 1: jsonReply(body, 1); break;
    case 2: jsonReply(body, 2); break;
    default: jsonReply(body, 3); break;
  }
  return 0;
}
