#pragma once
// The three mappings into IxStatus: JSON status words, plain-text reply words and
// transfer failure codes. Tables are searched in order; the first match wins.
#include "ixvane/base/ixStr.h"
#include "ixvane/session/ixvane2Interfaces.h"
#include <string>

class IxParserVal;

namespace IxSessionStatus
{
// Internal to the plain-text reading: the body holds no status word. Never returned.
constexpr IxStatus NO_WORD = 0xfffe;

struct Word
{
  const char *word;
  IxStatus value;
};
extern const Word jsonWords[25];
extern const Word plainWords[9];
struct TransportCode
{
  int32_t code;
  IxStatus value;
};
extern const TransportCode transportCodes[7];

// Exact, case-sensitive match; 0xffff when no row matches.
IxStatus parseStatusWord(const std::string &text);
// NO_WORD for an empty body or one that begins with no word of the table.
IxStatus parsePlainStatusWord(const IxBytes &body);
// A status word gives its code (text untouched); otherwise 0 and the whole body as text.
IxStatus parsePlainReply(const IxBytes &body, std::string &text);
// Transfer code delivered by IHttpCallback::onError; unmapped codes give 0xffff.
IxStatus mapTransportCode(int32_t code);
// Parses a JSON reply into root; false, root untouched, when the body is no JSON.
bool parseJson(const IxBytes &body, IxParserVal &root);
// The "status" entry mapped by the JSON words.
IxStatus statusOf(const IxParserVal &root);
// Parses a JSON reply into root and maps its "status"; 0xffff when it does not parse.
IxStatus jsonReplyStatus(const IxBytes &body, IxParserVal &root);
// The "status" entry as text: a string's bytes, a number's text form, else empty.
std::string statusText(const IxParserVal &root);
} // namespace IxSessionStatus
