// The tables from service words and transfer codes to IxStatus. Searched in order, the first match
// wins: a word must come before any word it is a prefix of.
#include "ixvane/session/ixSessionStatus.h"
#include "ixvane/base/ixParser.h"

namespace IxSessionStatus
{
const Word jsonWords[25] = {{"OK", IXS_OK}, {"ERROR", IXS_ERROR}, {"LOGINERROR", IXS_LOGINERROR}, {"EXPIRED", IXS_EXPIRED},
  {"NOMONEY", IXS_NOMONEY}, {"NOITEM", IXS_NOITEM}, {"FROZEN", IXS_FROZEN}, {"NOTOWNER", IXS_NOTOWNER}, {"ERASED", IXS_ERASED},
  {"PSNUNKNOWN", IXS_PSNUNKNOWN}, {"PSN_RESTRICTED", IXS_PSN_RESTRICTED}, {"NOEULA", IXS_NOEULA}, {"2STEP", IXS_2STEP},
  {"BADPAYMENT", IXS_BADPAYMENT}, {"2STEPERROR", IXS_2STEPERROR}, {"ALREADY", IXS_ALREADY}, {"PAYLIMIT", IXS_PAYLIMIT},
  {"NOTFOUND", IXS_NOTFOUND}, {"BADDOMAIN", IXS_BADDOMAIN}, {"WRONGEMAIL", IXS_WRONGEMAIL}, {"LOGININUSE", IXS_ALREADY},
  {"DOIINCOMPLETE", IXS_DOIINCOMPLETE}, {"NEED_2STEP", IXS_NEED_2STEP}, {"RETRY", IXS_RETRY}, {"UPDATE", IXS_UPDATE}};

// Prefix matches: "LOGINERROR" must come before any word it could be mistaken for.
const Word plainWords[9] = {{"DONE", IXS_OK}, {"ERROR", IXS_ERROR}, {"LOGINERROR", IXS_LOGINERROR}, {"WRONG", IXS_WRONG},
  {"EMPTY", IXS_NOITEM}, {"ALREADY", IXS_ALREADY}, {"FORBIDDEN", IXS_FORBIDDEN}, {"FROZEN", IXS_FROZEN}, {"NOITEM", IXS_NOITEM}};

// Transport codes are the HTTP library's (curl's CURLE_* values); this library does not include its header.
const TransportCode transportCodes[7] = {
  {60, IXS_BADCERT},     // CURLE_PEER_FAILED_VERIFICATION
  {28, IXS_TIMEOUT},     // CURLE_OPERATION_TIMEDOUT
  {35, IXS_TLSERROR},    // CURLE_SSL_CONNECT_ERROR
  {51, IXS_TLSERROR},    // CURLE_OBSOLETE51: what older libraries sent for a refused peer certificate
  {77, IXS_BADCABUNDLE}, // CURLE_SSL_CACERT_BADFILE
  {6, IXS_NORESOLVE},    // CURLE_COULDNT_RESOLVE_HOST
  {78, IXS_NOITEM},      // CURLE_REMOTE_FILE_NOT_FOUND
};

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

bool parseJson(const IxBytes &body, IxParserVal &root)
{
  IxJson json;
  if (!json.parse(body))
    return false;
  root = json.root;
  return true;
}

IxStatus statusOf(const IxParserVal &root) { return parseStatusWord(statusText(root)); }

IxStatus jsonReplyStatus(const IxBytes &body, IxParserVal &root) { return parseJson(body, root) ? statusOf(root) : IXS_ERROR; }
} // namespace IxSessionStatus
