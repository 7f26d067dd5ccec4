// Building the store and user result objects from a parsed reply or the stored user data.
// Missing or mistyped reply data never fails a build: it reads as empty, 0 or false.
#include "ixvane/session/ixSessionResults.h"
#include "ixvane/base/ixParserVal.h"

#include <cstdlib>

// Prices of a cent or less are no price: the store sends 0.01 for free items.
static constexpr double MIN_PRICE = 0.01;

// The fallback is a static, so the returned reference stays valid when "items" is missing or no
// dictionary.
static const IxParserVal::Dict &replyItems(const IxParserVal &root)
{
  static const IxParserVal::Dict empty;
  const IxParserVal &items = root.get("items");
  return items.isDict() ? items.dict() : empty;
}

// Walks to the entry in map order, so positions follow the sorted ids. Negative or too large
// positions give null, and the text belongs to the map.
template <class Map>
static const char *idAt(const Map &m, int32_t position)
{
  if (position < 0 || size_t(position) >= m.size())
    return nullptr;
  auto it = m.begin();
  std::advance(it, position);
  return it->first.c_str();
}

bool IxItemInfo::fill(const std::string &itemId, const IxParserVal &entry)
{
  id = itemId;
  flags = 0;
  price = entry.get("price").asFloat();
  // Written as a negated comparison so that NaN also ends up as 0. The float nearest 0.01 is
  // slightly below the double 0.01, so a price of 0.01 becomes 0.
  if (!(double(price) > MIN_PRICE))
    price = 0.f;
  title = entry.get("title").asString();
  url = entry.get("url").asString();
  shortDesc = entry.get("short_desc").asString();
  if (entry.get("multi_purch").asBool())
    flags |= MULTI_PURCHASE;
  return true;
}

IxItemsInfo::IxItemsInfo(const IxParserVal &root, const IxStringSet &requested)
{
  // Matching ignores case, but the entry is stored under the caller's spelling, which getItem()
  // then finds. Requested ids without a reply entry are left out.
  for (auto &entry : replyItems(root))
    for (auto &id : requested)
      if (IxStr::equalsNoCase(entry.first, id))
      {
        IxItemInfo info;
        info.fill(id, entry.second);
        items[id] = info;
      }
}

IIxvane2ItemInfo *IxItemsInfo::getItem(const char *id)
{
  if (!id)
    return nullptr;
  auto it = items.find(id);
  // The pointer leads into the map, which keeps ownership of the item.
  return it == items.end() ? nullptr : &it->second;
}

const char *IxItemsInfo::getId(int32_t position) { return idAt(items, position); }

IxItemPurchases::IxItemPurchases(const IxParserVal &root, const IxStringSet &requested)
{
  // Seeding with 0 gives each requested id an entry even when the reply omits it.
  for (auto &id : requested)
    counts[id] = 0;
  for (auto &entry : replyItems(root))
    for (auto &id : requested)
      if (IxStr::equalsNoCase(entry.first, id))
        counts[id] = int32_t(uint32_t(uint64_t(entry.second.asInt()))); // cut to 32 bits
}

int32_t IxItemPurchases::getPurchaseCount(const char *id)
{
  if (!id)
    return 0;
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

const char *IxItemPurchases::getId(int32_t position) { return idAt(counts, position); }

IxBasicUserInfo::IxBasicUserInfo(const std::string &userIdText, const std::string &nick, const std::string &token,
  const std::string &tagsText, const std::string &nickOrig) :
  userId(atoll(userIdText.c_str())),
  nick(nick), nickOrig(nickOrig), token(token), tags(IxStr::splitToSet(tagsText, ','))
{
  static const struct
  {
    const char *tag;
    uint32_t bit;
  } autopay[] = {{"autopay_qiwi", PAY_QIWI}, {"autopay_yam", PAY_YAM}, {"autopay_pp", PAY_PP}, {"autopay_wm", PAY_WM},
    {"autopay_amzn", PAY_AMZN}};
  // Tags "autopay_qiwi" and "autopay_pp" give 32 + 1 + 4 = 37.
  flags = PAY_MRV;
  for (auto &a : autopay)
    if (tags.count(a.tag))
      flags |= a.bit;
}
