// What the HTTP client's log lines may show of a transfer: no credentials, user names, queries or
// fragments. Bodies never reach these functions.
#pragma once

#include <string>
#include <string_view>

namespace httprequests
{
// URL for a log line: no user name, password, query or fragment.
std::string url_for_log(const char *url);
// One line as libcurl or the client writes it (a header, a request or status line, a text
// line, a bracketed header of a newer protocol), without its line end. Never throws for any input.
std::string redact_trace_line(std::string_view line);
// Every line of TEXT through redact_trace_line, line ends kept.
std::string redact_trace_text(std::string_view text);
} // namespace httprequests
