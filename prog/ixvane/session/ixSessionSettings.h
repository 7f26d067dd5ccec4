#pragma once
// Process-wide settings of the session: service hosts and fail-back addresses. A session
// copies them when it is constructed; later changes apply to sessions created afterwards.
#include <string>

struct IxSessionSettings
{
  std::string authHost;     // authentication service
  std::string apiHost;      // API service
  std::string ssoHost;      // single sign-on service
  std::string masterHost;   // package master service
  std::string purchaseHost; // purchase service
  std::string webHost;      // web site
  std::string failbackIp;       // fail-back of the account services
  std::string masterFailbackIp; // fail-back of the package master service

  // The build-time defaults.
  static IxSessionSettings defaults();
  static IxSessionSettings current();
  static void set(const IxSessionSettings &s);
};
