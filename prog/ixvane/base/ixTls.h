#pragma once
// How a refused TLS certificate is told: one wording for the HTTP client and the web seeds, so a
// player reads the same reason whichever of them met the server.
#include <string>

namespace IxTls
{
// The fault in a player's words ("it has expired", "it is not signed by a trusted CA", ...) from
// the TLS library's verify result, or from the checker's text when the result names none (a host
// name checked after the chain); empty when neither names a known fault.
std::string certificateFault(long verifyResult, const std::string &detail);
// "the TLS certificate of HOST was refused: FAULT (DETAIL)", or with the detail alone.
std::string refusalText(const std::string &host, long verifyResult, const std::string &detail);
} // namespace IxTls
