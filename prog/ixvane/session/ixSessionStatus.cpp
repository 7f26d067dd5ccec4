#include "ixvane/session/ixSessionStatus.h"
#include "ixvane/base/ixParser.h"

namespace IxSessionStatus
{
const Word jsonWords[25] = {{"OK", 0}, {"ERROR", 65535}, {"LOGINERROR", 3}, {"EXPIRED", 9}, {"NOMONEY", 10}, {"NOITEM", 5},
  {"FROZEN", 11}, {"NOTOWNER", 13}, {"ERASED", 14}, {"PSNUNKNOWN", 15}, {"PSN_RESTRICTED", 16}, {"NOEULA", 17}, {"2STEP", 18},
  {"BADPAYMENT", 19}, {"2STEPERROR", 22}, {"ALREADY", 6}, {"PAYLIMIT", 28}, {"NOTFOUND", 7}, {"BADDOMAIN", 29},
  {"WRONGEMAIL", 30}, {"LOGININUSE", 6}, {"DOIINCOMPLETE", 31}, {"NEED_2STEP", 32}, {"RETRY", 33}, {"UPDATE", 34}};

// Prefix matches: "LOGINERROR" must come before any word it could be mistaken for.
const Word plainWords[9] = {{"DONE", 0}, {"ERROR", 65535}, {"LOGINERROR", 3}, {"WRONG", 2}, {"EMPTY", 5}, {"ALREADY", 6},
  {"FORBIDDEN", 8}, {"FROZEN", 11}, {"NOITEM", 5}};

const TransportCode transportCodes[7] = {{60, 25}, {28, 23}, {35, 27}, {51, 27}, {77, 26}, {6, 24}, {78, 5}};

IxStatus parseStatusWord(const std::string &text)
{
  for (auto &w : jsonWords)
    if (text == w.word)
      return w.value;
  return IXS_ERROR;
}

IxStatus parsePlainStatusWord(const IxBytes &body)
{
  if (body.empty())
    return NO_WORD;
  for (auto &w : plainWords)
    if (IxStr::startsWith(body.data(), body.size(), w.word))
      return w.value;
  return NO_WORD;
}

IxStatus parsePlainReply(const IxBytes &body, std::string &text)
{
  IxStatus s = parsePlainStatusWord(body);
  if (s != NO_WORD)
    return s;
  text.assign(body.begin(), body.end());
  return IXS_OK;
}

IxStatus mapTransportCode(int32_t code)
{
  for (auto &t : transportCodes)
    if (t.code == code)
      return t.value;
  return IXS_ERROR;
}

std::string statusText(const IxParserVal &root)
{
  const IxParserVal &s = root.get("status");
  if (s.isString() || ((s.isInt() || s.isFloat()) && !s.isBool()))
    return s.asString();
  return std::string();
}

IxStatus jsonReplyStatus(const IxBytes &body, IxParserVal &root)
{
  IxJson json;
  if (!json.parse(body))
    return IXS_ERROR;
  root = json.root;
  return parseStatusWord(statusText(root));
}
} // namespace IxSessionStatus
