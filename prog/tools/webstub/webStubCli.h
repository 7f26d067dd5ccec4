#pragma once
// Helpers of the webstub command line: test PKI, request log, body files and body placeholders.
#include "tools/webstub/webStub.h"
#include <string>

namespace webstub
{
// Makes the test certificates in dir and names the server's pair; reports a failure on stderr.
bool cliMakePki(const std::string &dir, std::string &cert, std::string &key);
// Appends one JSON line per request (method, target, body) to path.
bool cliLogRequests(Server &srv, const std::string &path);
// The reply body becomes the bytes of the file; reports a failure on stderr.
bool cliReadBodyFile(const std::string &path, Reply &rep);
// "{port}" and "{base}" in the body and the header values become the bound port and the base URL when served.
Handler cliExpandBody(const Server &srv, const Reply &rep);
// Replies with the request as it arrived, as JSON: {"method", "target", "headers": [[name,
// value], ...] in wire order, "body"}; REP gives the status and the other headers.
Handler cliEchoRequest(const Reply &rep);
} // namespace webstub
