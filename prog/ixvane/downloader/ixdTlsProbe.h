#pragma once
// Why an https web seed is refused for its certificate. The engine tells only that a seed fails to
// connect; one handshake of our own, with the engine's trust (OpenSSL's default verify paths: the
// file SSL_CERT_FILE names, else the system's), names the TLS library's verify result and the host.
#include <set>
#include <string>

// The longest the probes of one no-source notice take together: a give-up waits as long for the notice.
constexpr int IXD_CERTIFICATE_PROBE_MS = 4000;

struct IxdCertificateAnswer
{
  enum Kind
  {
    NONE,       // not https, or no certificate matter: it cannot be connected to, or the handshake failed otherwise
    VERIFIED,   // the certificate verifies
    REFUSED,    // text: "the TLS certificate of HOST was refused: REASON (DETAIL)"
    UNANSWERED, // the handshake did not end in time: nothing is known of the certificate
  };
  Kind kind = NONE;
  std::string text;
};

// One handshake with URL's host, all of it done by DEADLINE_MS (a steady clock in milliseconds).
IxdCertificateAnswer ixdCertificateAnswer(const std::string &url, uint64_t deadlineMs);

struct IxdCertificateFindings
{
  std::string refused;            // the refusals' texts joined with "; "
  std::string unanswered;         // the HOST:PORTs whose handshake did not end in time, joined with ", "
  std::set<std::string> verified; // the HOST:PORTs whose certificate verifies
};

// Every distinct https host:port of the URLs asked once, side by side, all within TIMEOUT_MS; each
// refusal logged ("Couldn't use web seed %s: %s").
IxdCertificateFindings ixdCertificateRefusals(const std::set<std::string> &urls, int timeoutMs);

// A steady clock in milliseconds, the deadlines' clock.
uint64_t ixdSteadyMs();
