#pragma once
// Why an https web seed is refused for its certificate. The engine tells only that a seed fails to
// connect; one handshake of our own, with the engine's trust (OpenSSL's default verify paths: the
// file SSL_CERT_FILE names, else the system's), names the TLS library's verify result and the host.
#include <set>
#include <string>

// "the TLS certificate of HOST was refused: REASON (DETAIL)"; empty for a URL that is not https, a
// certificate that verifies, or a server that cannot be reached in timeoutMs (no certificate matter).
std::string ixdCertificateRefusal(const std::string &url, int timeoutMs);

// Every distinct https host:port of the URLs asked once; each refusal logged ("Couldn't use web
// seed %s: %s") and their texts joined with "; ". Empty when no seed is refused for its certificate.
std::string ixdCertificateRefusals(const std::set<std::string> &urls, int timeoutMs);
