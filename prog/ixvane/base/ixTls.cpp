// The wording of a refused certificate, from the TLS library's verify result (see ixTls.h).
#include "ixvane/base/ixTls.h"

#include <cstring>
#include <openssl/x509_vfy.h>

namespace
{
std::string withoutPrefix(const std::string &text, const char *prefix)
{
  size_t n = strlen(prefix);
  return text.compare(0, n, prefix) == 0 ? text.substr(n) : text;
}
} // namespace

std::string IxTls::certificateFault(long verifyResult, const std::string &detail)
{
  switch (verifyResult)
  {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "it is not signed by a trusted CA";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "it has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "it is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "it is made out for another host";
    default: break;
  }
  // A client may check the name itself, after a chain the TLS library accepted.
  if (detail.find("subject name") != std::string::npos || detail.find("host name") != std::string::npos)
    return "it is made out for another host";
  return std::string();
}

std::string IxTls::refusalText(const std::string &host, long verifyResult, const std::string &detail)
{
  // A result the TLS library leaves unspecified (a client's own name check failed) tells less than the text.
  bool told = verifyResult != X509_V_OK && verifyResult != X509_V_ERR_UNSPECIFIED;
  std::string why = told ? X509_verify_cert_error_string(verifyResult) : detail;
  why = withoutPrefix(withoutPrefix(why, "SSL certificate problem: "), "SSL: ");
  std::string fault = certificateFault(verifyResult, why);
  std::string text = "the TLS certificate of " + host + " was refused: ";
  if (fault.empty())
    return text + (why.empty() ? "its verification failed" : why);
  return text + fault + (why.empty() ? "" : " (" + why + ")");
}
