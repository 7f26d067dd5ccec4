#pragma once
// Helpers of the webstub command line: test PKI, request log, body files and body placeholders.
#include "tools/webstub/webStub.h"
#include <string>

namespace webstub
{
// The longest routes file read: routes are small, large bodies come from body files.
constexpr long long ROUTES_FILE_LIMIT = 64ll << 20;
// Why PATH cannot be read as a file of at most LIMIT bytes (-1: any size), or empty. A folder, a FIFO
// (which would hold the reader) or a device is refused before it is opened.
std::string cliFileProblem(const std::string &path, long long limit = -1);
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
