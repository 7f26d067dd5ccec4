#pragma once
// Process-wide settings of the session: service hosts and fail-back addresses. A session
// copies them when it is constructed; later changes apply to sessions created afterwards.
#include <cstdint>
#include <string>

struct IxSessionSettings
{
  std::string authHost;         // authentication service
  std::string apiHost;          // API service
  std::string ssoHost;          // single sign-on service
  std::string masterHost;       // package master service
  std::string purchaseHost;     // purchase service
  std::string webHost;          // web site
  std::string failbackIp;       // fail-back of the account services
  std::string masterFailbackIp; // fail-back of the package master service

  // Seconds since 1970 for token expiry and signed addresses; null: the system clock.
  int64_t (*clock)() = nullptr;
  // Signing key of the partner address (64 letters and digits); never logged.
  std::string partnerSignKey;
  // Sites a logged-in web address may go to: these domains and their subdomains.
  std::string webDomains;
  // Opens an address in the browser (the item page); null: the platform shell.
  bool (*opener)(const char *url) = nullptr;

  int64_t now() const;

  // The build-time defaults.
  static IxSessionSettings defaults();
  static IxSessionSettings current();
  static void set(const IxSessionSettings &s);
};
