// Pre-resolution of request hosts through the configured DNS servers, as "host:port:address" entries
// for the transfer. The resolver library's global set-up and clean-up run under one lock.
#include "ixvane/http/ixHttp.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cstring>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/select.h>

namespace
{
std::mutex &aresLock()
{
  static std::mutex *m = new std::mutex;
  return *m;
}

// Takes what lies between "://" and the next '/' or ':'. After "https" the separator is at 5, so
// the host starts at 8; with no separator it starts at 0, and with no end mark it runs to the end.
std::string hostOf(const std::string &url)
{
  size_t s = url.find("://");
  s = s == std::string::npos ? 0 : s + 3;
  size_t e = url.find_first_of("/:", s);
  std::string h = url.substr(s, e == std::string::npos ? std::string::npos : e - s);
  if (h.size() > 255)
    h.resize(255);
  return h;
}

struct Lookup
{
  std::string url;
  // Points to the head shared by all look-ups of one call, as the first append changes it from
  // null.
  curl_slist **list;
};

// Runs inside the c-ares calls of preResolve, on the same thread, so the list needs no lock. A
// failed host is logged and adds no entry.
void onResolved(void *arg, int status, int, struct hostent *he)
{
  Lookup *l = static_cast<Lookup *>(arg);
  if (status != ARES_SUCCESS || !he)
  {
    IxLog::printf("%s: %s", l->url.c_str(), ares_strerror(status));
    return;
  }
  size_t sep = l->url.find("://");
  std::string scheme = sep == std::string::npos ? "https" : l->url.substr(0, sep);
  if (scheme.size() > 15)
    scheme.resize(15);
  int port = 443;
  struct servent se, *res = nullptr;
  char buf[1024];
  // The port comes from the scheme in network byte order: "http" gives 80. An unknown scheme keeps
  // 443.
  if (getservbyname_r(scheme.c_str(), "tcp", &se, buf, sizeof(buf), &res) == 0 && res)
    port = ntohs(uint16_t(res->s_port));
  std::string host = hostOf(l->url);
  for (char **a = he->h_addr_list; a && *a; a++)
  {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, *a, text, sizeof(text));
    std::string entry = IxStr::format("%s:%d:%s", host.c_str(), port, text);
    *l->list = curl_slist_append(*l->list, entry.c_str());
  }
}
} // namespace

// Blocks until every query has ended. The caller frees the list with curl_slist_free_all; null
// means there is nothing to add.
curl_slist *IxHttp::preResolve(const std::set<std::string> &urls, const std::set<std::string> &servers)
{
  if (urls.empty() || servers.empty())
    return nullptr;
  {
    std::lock_guard<std::mutex> l(aresLock());
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
      return nullptr;
  }
  curl_slist *list = nullptr;
  std::string joined = IxStr::join(IxStringSet(servers.begin(), servers.end()), ',');
  ares_channel channel = nullptr;
  std::vector<Lookup> lookups;
  // c-ares keeps the address of each Lookup, so the vector must not reallocate while queries run.
  lookups.reserve(urls.size());
  if (ares_init(&channel) == ARES_SUCCESS)
  {
    if (ares_set_servers_ports_csv(channel, joined.c_str()) == ARES_SUCCESS)
    {
      for (auto &u : urls)
      {
        lookups.push_back(Lookup{u, &list});
        ares_gethostbyname(channel, hostOf(u).c_str(), AF_INET, onResolved, &lookups.back());
      }
      for (;;)
      {
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        int nfds = ares_fds(channel, &readers, &writers);
        // No descriptors means no query is pending.
        if (nfds == 0)
          break;
        struct timeval tv, *tvp = ares_timeout(channel, nullptr, &tv);
        // Also wakes for the next query time-out, which ares_process then handles.
        select(nfds, &readers, &writers, nullptr, tvp);
        ares_process(channel, &readers, &writers);
      }
    }
    ares_destroy(channel);
  }
  {
    std::lock_guard<std::mutex> l(aresLock());
    // Pairs with the ares_library_init above, also when the channel could not be set up.
    ares_library_cleanup();
  }
  return list;
}
