#pragma once
// Result objects that session operations hand out. Each is complete when handed over,
// never changed afterwards, and freed only through its own release().
#include "ixvane/base/ixStr.h"
#include "ixvane/session/ixvane2Interfaces.h"
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IxParserVal;

class IxSessionString final : public IIxvane2String
{
public:
  explicit IxSessionString(const std::string &text) : text(text) {}
  explicit IxSessionString(const char *text) : text(text ? text : "") {}
  void release() override { delete this; }
  uint32_t getLength() override { return uint32_t(text.size()); }
  const char *getText() override { return text.c_str(); }

private:
  ~IxSessionString() = default;
  std::string text;
};

class IxSessionStrings final : public IIxvane2Strings
{
public:
  IxSessionStrings() = default;
  template <class It>
  IxSessionStrings(It begin, It end) : texts(begin, end)
  {}
  void release() override { delete this; }
  uint32_t getCount() override { return uint32_t(texts.size()); }
  const char *getItem(uint32_t index) override { return index < texts.size() ? texts[index].c_str() : nullptr; }

private:
  ~IxSessionStrings() = default;
  std::vector<std::string> texts;
};

class IxBinary final : public IIxvane2Binary
{
public:
  IxBinary(const void *data, size_t size) : bytes((const uint8_t *)data, (const uint8_t *)data + size) {}
  void release() override { delete this; }
  uint32_t getSize() override { return uint32_t(bytes.size()); }
  const uint8_t *getData() override { return bytes.data(); }

private:
  ~IxBinary() = default;
  IxBytes bytes;
};

class IxItemInfo final : public IIxvane2ItemInfo
{
public:
  IxItemInfo() = default;
  ~IxItemInfo() = default; // public: descriptions also live by value inside IxItemsInfo
  IxItemInfo(const IxItemInfo &) = default;
  IxItemInfo &operator=(const IxItemInfo &) = default;

  // Fills every field from one reply entry of the "items" dictionary; cannot fail.
  bool fill(const std::string &itemId, const IxParserVal &entry);

  const char *getId() override { return id.c_str(); }
  const char *getTitle() override { return title.c_str(); }
  const char *getUrl() override { return url.c_str(); }
  const char *getShortDesc() override { return shortDesc.c_str(); }
  float getPrice() override { return price; }
  uint32_t getFlags() override { return flags; }
  void release() override { delete this; }

  static constexpr uint32_t MULTI_PURCHASE = 1;

  std::string id, title, url, shortDesc;
  float price = 0.f;
  uint32_t flags = 0;
};

// Ids compare as plain bytes, shorter first on a common prefix (std::string order).
class IxItemsInfo final : public IIxvane2ItemsInfo
{
public:
  IxItemsInfo(const IxParserVal &root, const IxStringSet &requested);
  void release() override { delete this; }
  IIxvane2ItemInfo *getItem(const char *id) override;
  uint32_t getCount() override { return uint32_t(items.size()); }
  const char *getId(int32_t position) override;

private:
  ~IxItemsInfo() = default;
  std::map<std::string, IxItemInfo> items;
};

class IxItemPurchases final : public IIxvane2ItemPurchases
{
public:
  IxItemPurchases(const IxParserVal &root, const IxStringSet &requested);
  void release() override { delete this; }
  int32_t getPurchaseCount(const char *id) override;
  uint32_t getCount() override { return uint32_t(counts.size()); }
  const char *getId(int32_t position) override;

private:
  ~IxItemPurchases() = default;
  std::map<std::string, int32_t> counts;
};

class IxBasicUserInfo final : public IIxvane2UserInfo
{
public:
  // From the stored user data: the texts of the last login reply's keys "user_id", "nick",
  // "token", "tags" and "nickorig".
  IxBasicUserInfo(const std::string &userId, const std::string &nick, const std::string &token, const std::string &tags,
    const std::string &nickOrig);

  int64_t getUserId() override { return userId; }
  const char *getNick() override { return nick.c_str(); }
  const char *getToken() override { return token.c_str(); }
  IIxvane2Strings *getTags() override { return new IxSessionStrings(tags.begin(), tags.end()); }
  uint32_t getFlags() override { return flags; }
  const char *getNickOrig() override { return nickOrig.c_str(); }
  void release() override { delete this; }

  // Automatic-payment bits, the values of the purchase operation's payment methods.
  enum : uint32_t
  {
    PAY_QIWI = 1,
    PAY_YAM = 2,
    PAY_PP = 4,
    PAY_WM = 8,
    PAY_AMZN = 16,
    PAY_MRV = 32, // always set
  };

private:
  ~IxBasicUserInfo() = default;
  int64_t userId = 0;
  std::string nick, nickOrig, token;
  IxStringSet tags;
  uint32_t flags = 0;
};
