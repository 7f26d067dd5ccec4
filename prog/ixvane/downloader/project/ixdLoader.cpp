// Downloader root. The lock guards the project map, the tracker sets, the forced peers and the session's
// creation, so two projects starting downloads at once share the one session.
#include "ixvane/downloader/ixdLoader.h"

#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/downloader/ixdProjectPoll.h"
#include "ixvane/downloader/engine/ixdSession.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Keeps the download settings and the one session that the opened projects share. Setters store a
// value under the lock; some also push it into a live session, while others count only when the
// session is built or a project asks for them. The first getSession call copies the stored
// settings into the new session's config, so whatever was set earlier is picked up there.
// openProject hands out one project per name and folder, and the destructor deletes these before
// it stops the storage and drops the session.
const char *const IXD_DEFAULT_DHT_BOOTSTRAP = "router.bittorrent.com:6881";

namespace
{
constexpr int32_t NORMAL_CONNECTIONS_LIMIT = 50;
constexpr int32_t DEFAULT_HIGHBAND_CHECK_S = 60;
constexpr auto RESOLVE_WAIT = std::chrono::seconds(5);

// Steady milliseconds cut to 32 bits, so the value wraps after about 49.7 days. A difference taken
// in uint32_t stays right across one wrap: 100 - 4294967290 gives 106.
uint32_t now_ms()
{
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The first IPv4 address of HOST. A name goes to the resolver on a helper thread so that a dead resolver
// never holds the caller longer than RESOLVE_WAIT; the helper owns its share of the result.
bool resolve_ipv4(const std::string &host, uint32_t &address)
{
  in_addr a;
  if (inet_pton(AF_INET, host.c_str(), &a) == 1)
  {
    address = ntohl(a.s_addr);
    return true;
  }
  struct Result
  {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ok = false;
    uint32_t address = 0;
  };
  // Shared because the caller may time out and return first; the helper's copy then keeps the
  // mutex and the condition variable alive. The host is captured by value for the same reason.
  auto r = std::make_shared<Result>();
  try
  {
    std::thread([r, host] {
      addrinfo hints{}, *res = nullptr;
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      bool ok = getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res;
      // The hints ask for AF_INET alone, which is what makes the cast to sockaddr_in valid.
      uint32_t addr = ok ? ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr) : 0;
      if (res)
        freeaddrinfo(res);
      // Locked only after the lookup. Holding it during getaddrinfo would keep the waiter from
      // returning at its timeout.
      std::lock_guard<std::mutex> l(r->m);
      r->done = true;
      r->ok = ok;
      r->address = addr;
      r->cv.notify_all();
    }).detach();
  }
  catch (const std::system_error &)
  {
    // std::thread throws this when no thread can be started; the host then counts as unresolved.
    return false;
  }
  std::unique_lock<std::mutex> l(r->m);
  // The predicate covers a helper that finished before the wait began, as well as spurious
  // wakeups. A timeout and a failed lookup both leave the caller's address untouched.
  if (!r->cv.wait_for(l, RESOLVE_WAIT, [&] { return r->done; }) || !r->ok)
    return false;
  address = r->address;
  return true;
}

// Adds to what the set already holds. A null array or a null item is skipped and duplicates
// collapse.
void insert_texts(std::set<std::string> &set, const char *const *urls, uint32_t count)
{
  for (uint32_t i = 0; urls && i < count; i++)
    if (urls[i])
      set.insert(urls[i]);
}
} // namespace

// Names compare exactly and come first: "Game" in "/opt/A" and in "/opt/a" is one project, while
// "game" is another.
bool IxdLoader::ProjectKey::operator<(const ProjectKey &o) const
{
  if (name != o.name)
    return name < o.name;
  // folders that differ only in letter case are one key, on every platform
  return IxStr::lessNoCase(folder.str(), o.folder.str());
}

IxdLoader *IxdLoader::create() { return new IxdLoader(Options{}); }
IxdLoader *IxdLoader::create(const Options &options) { return new IxdLoader(options); }

IxdLoader::IxdLoader(const Options &options) :
  opts(options), startTime(now_ms()), sharedStorage(std::make_unique<IxdStorage>(options.registryRoot))
{}

IxdLoader::~IxdLoader()
{
  for (auto &p : projects)
    delete p.second; // each stops its action and joins its threads before the session goes
  projects.clear();
  sharedStorage->stop();
  if (session)
  {
    session->shortenTrackerTimeouts();
    IxLog::printf("Releasing LT session...");
    session.reset();
    IxLog::printf("LT session deleted");
  }
}

// The loader must come from create(), since it deletes itself here. Its projects go with it, so
// their pointers are dead afterwards too.
void IxdLoader::release() { delete this; }

// The caller holds the lock. Silent mode can only lower the connection count: a silent limit of
// 200 still gives 50, one of 20 gives 20.
void IxdLoader::silentRule(int32_t &connections, int32_t &download)
{
  if (silent)
  {
    connections = silentConnectionsLimit < NORMAL_CONNECTIONS_LIMIT ? silentConnectionsLimit : NORMAL_CONNECTIONS_LIMIT;
    // A silent rate of 0 means none was chosen, so the ordinary download limit stays in force.
    download = silentRateLimit != 0 ? silentRateLimit : downloadLimitBps;
  }
  else
  {
    connections = NORMAL_CONNECTIONS_LIMIT;
    download = downloadLimitBps;
  }
}

// The reference outlives the lock because the session, once made, is reset only in the destructor.
IxdSession &IxdLoader::getSession()
{
  IxMutexLock l(lock);
  if (!session)
  {
    IxdSessionConfig c;
    c.listenPortFirst = listenPortFirst;
    c.listenPortLast = listenPortLast;
    c.dht = dht;
    c.lsd = lsd;
    c.portMapping = opts.portMapping;
    c.dhtBootstrap = opts.dhtBootstrap;
    c.mappedStorage = opts.mappedStorage;
    c.peerExchange = peerExchange;
    c.metadataExchange = metadataExchange;
    c.trackerExchange = trackerExchangeOn;
    c.utp = utp;
    c.incomingEncryptionRequired = incomingEncryptionRequired;
    c.outgoingEncryptionRequired = outgoingEncryptionRequired;
    c.encryptionLevel = encryptionLevel;
    c.preferRc4 = preferRc4;
    c.uploadLimit = uploadLimitBps;
    silentRule(c.connectionsLimit, c.downloadLimit);
    session = std::make_unique<IxdSession>(c);
    // Restarted here so that getStats counts seconds from the session's creation, not the
    // loader's.
    startTime = now_ms();
  }
  return *session;
}

bool IxdLoader::hasSession()
{
  IxMutexLock l(lock);
  return session != nullptr;
}

// Asking does not create a session; without one the port is 0.
int IxdLoader::listenPort()
{
  IxMutexLock l(lock);
  return session ? session->listenPort() : 0;
}

bool IxdLoader::getStats(IxdDownloadStats *stats)
{
  IxMutexLock l(lock);
  if (!stats || !session)
    return false;
  int64_t down = 0, up = 0;
  session->totals(down, up);
  stats->downloaded = down;
  stats->uploaded = up;
  // Subtracted in 32 bits before the division, so a clock wrap does no harm: 90500 ms gives 90.
  stats->seconds = int64_t(uint32_t(now_ms() - startTime) / 1000);
  return true;
}

void IxdLoader::enableStatsd(const char *prefix)
{
  if (!prefix || !*prefix)
    return;
  {
    IxMutexLock l(lock);
    statsdPrefixText = prefix;
  }
  IxLog::printf("Enabled statsd with prefix %s", prefix);
}

void IxdLoader::addHttpSeed(const char *url, int tier)
{
  if (url && *url)
    seeds.addCasual(url, tier);
}

void IxdLoader::addHighbandHttpSeed(const char *url)
{
  if (url && *url)
    seeds.addHighband(url);
}

void IxdLoader::forceHttpSeed(const char *url)
{
  if (url && *url)
    seeds.add(url, IxdHttpSeeds::TIER_FORCED);
}

// Read when the session is built, so call it before the first getSession.
void IxdLoader::setListenPorts(uint16_t first, uint16_t last)
{
  IxMutexLock l(lock);
  listenPortFirst = first;
  listenPortLast = last;
}

void IxdLoader::addTrackers(const char *const *urls, uint32_t count)
{
  IxMutexLock l(lock);
  insert_texts(trackerSet, urls, count);
}

void IxdLoader::addLocalTrackers(const char *const *urls, uint32_t count)
{
  IxMutexLock l(lock);
  insert_texts(localTrackerSet, urls, count);
}

void IxdLoader::addSeedTrackers(const char *const *urls, uint32_t count)
{
  IxMutexLock l(lock);
  insert_texts(seedTrackerSet, urls, count);
}

void IxdLoader::setBalancerSpeeds(int32_t minimal, int32_t desired)
{
  IxMutexLock l(lock);
  balancerMinSpeed = minimal;
  balancerDesiredSpeed = desired;
}

void IxdLoader::setForeignCdnTimeout(int32_t seconds)
{
  IxMutexLock l(lock);
  foreignCdnTimeoutS = seconds;
}

void IxdLoader::setHighbandCheckInterval(uint32_t seconds)
{
  IxMutexLock l(lock);
  // 0 selects the default of 60 seconds.
  highbandCheckIntervalS = seconds == 0 ? DEFAULT_HIGHBAND_CHECK_S : int32_t(seconds);
}

void IxdLoader::setSilentMode(bool on)
{
  IxMutexLock l(lock);
  silent = on;
  IxLog::printf("Silent mode %s", on ? "on" : "off");
  // A live session gets the new limits at once; otherwise getSession runs the same rule when it
  // builds one.
  if (session)
  {
    int32_t connections, download;
    silentRule(connections, download);
    session->setLimits(connections, download);
  }
}

// Stored only. silentRule reads these at the next setSilentMode or when the session is built, so
// set the limits before turning the mode on.
void IxdLoader::setSilentLimits(int32_t rateLimit, int32_t connectionLimit)
{
  IxMutexLock l(lock);
  silentRateLimit = rateLimit;
  silentConnectionsLimit = connectionLimit;
}

void IxdLoader::forceAddPeer(const char *host, int port)
{
  if (!host || !*host)
    return;
  uint32_t address = 0;
  // Resolved before the lock is taken, as it can last the full 5 seconds and would block the other
  // loader calls.
  if (!resolve_ipv4(host, address))
  {
    IxLog::printf("Couldn't resolve peer %s", host);
    return;
  }
  IxdPeerEndpointSet all;
  std::vector<IxdProject *> open;
  {
    IxMutexLock l(lock);
    IxdPeerEndpoint e;
    e.address = address;
    e.port = uint16_t(port);
    peers.insert(e);
    // Copies taken under the lock for use after it. The project pointers stay good because
    // projects are deleted only in the destructor.
    all = peers;
    for (auto &p : projects)
      open.push_back(p.second);
  }
  // outside the loader's lock: a project takes its action manager's lock, and no thread holds two
  for (IxdProject *p : open)
    p->addForcedPeers(all);
}

void IxdLoader::setDht(bool on)
{
  IxMutexLock l(lock);
  dht = on;
  if (session)
    session->setDht(on, opts.dhtBootstrap);
}

void IxdLoader::setLsd(bool on)
{
  IxMutexLock l(lock);
  lsd = on;
  if (session)
    session->setLsd(on);
}

// Not pushed into a live session: the value is read when the session is built, as with metadata
// exchange below.
void IxdLoader::setPeerExchange(bool on)
{
  IxMutexLock l(lock);
  peerExchange = on;
}

void IxdLoader::setMetadataExchange(bool on)
{
  IxMutexLock l(lock);
  metadataExchange = on;
}

void IxdLoader::setTrackerExchange(bool on)
{
  IxMutexLock l(lock);
  trackerExchangeOn = on;
}

void IxdLoader::setUtp(bool on)
{
  IxMutexLock l(lock);
  utp = on;
  if (session)
    session->setUtp(on);
}

// The caller holds the lock. The four values go together, so changing one resends the others as
// they stand; without a session they wait for getSession.
void IxdLoader::applyEncryption()
{
  if (session)
    session->setEncryption(outgoingEncryptionRequired, incomingEncryptionRequired, encryptionLevel, preferRc4);
}

void IxdLoader::setIncomingEncryption(bool required)
{
  IxMutexLock l(lock);
  incomingEncryptionRequired = required;
  applyEncryption();
}

void IxdLoader::setOutgoingEncryption(bool required)
{
  IxMutexLock l(lock);
  outgoingEncryptionRequired = required;
  applyEncryption();
}

void IxdLoader::setEncryptionLevel(int32_t level)
{
  IxMutexLock l(lock);
  encryptionLevel = level;
  applyEncryption();
}

void IxdLoader::setPreferRc4(bool on)
{
  IxMutexLock l(lock);
  preferRc4 = on;
  applyEncryption();
}

void IxdLoader::setDownloadLimit(uint32_t bytesPerSecond)
{
  IxMutexLock l(lock);
  downloadLimitBps = int32_t(bytesPerSecond);
  IxLog::printf("Set download limit to %u (%.2f MB/sec)", bytesPerSecond, double(bytesPerSecond) / 1048576.0);
  if (session)
    session->setDownloadLimit(downloadLimitBps);
}

void IxdLoader::setUploadLimit(uint32_t bytesPerSecond)
{
  IxMutexLock l(lock);
  uploadLimitBps = int32_t(bytesPerSecond);
  IxLog::printf("Set upload limit to %u (%.2f MB/sec)", bytesPerSecond, double(bytesPerSecond) / 1048576.0);
  if (session)
    session->setUploadLimit(uploadLimitBps);
}

// The loader owns the returned project. The lock is held throughout, so two threads opening the
// same key cannot build it twice.
IIxvane2DownloaderProject *IxdLoader::openProject(const char *name, const char *folder, IIxvane2DownloaderProjectCB *cb)
{
  // The callback is required because the project's constructor already reports a status through
  // it.
  if (!name || !*name || !folder || !*folder || !cb)
    return nullptr;
  IxMutexLock l(lock);
  ProjectKey key{name, IxPath(folder)};
  auto it = projects.find(key);
  if (it != projects.end())
    return it->second; // the new callback is ignored
  // registered first: the scan must find the folder's own entry whole
  sharedStorage->registerProject(key.folder.str(), name);
  sharedStorage->queueScan(name);
  // Asked once, here: the answer fixes the project's class for its whole life.
  IxdProject *p = cb->wantsPolling() ? new IxdProjectPoll(this, name, key.folder.str(), cb)
                                     : new IxdProject(this, name, key.folder.str(), cb);
  // The key is moved last, since its folder is still read by the lines above.
  projects.emplace(std::move(key), p);
  return p;
}

int32_t IxdLoader::downloadLimit()
{
  IxMutexLock l(lock);
  return downloadLimitBps;
}

int32_t IxdLoader::uploadLimit()
{
  IxMutexLock l(lock);
  return uploadLimitBps;
}

std::string IxdLoader::statsdPrefix()
{
  IxMutexLock l(lock);
  return statsdPrefixText;
}

// Returned by value, so the caller can walk the set without the lock while others add to it.
std::set<std::string> IxdLoader::trackers()
{
  IxMutexLock l(lock);
  return trackerSet;
}

std::set<std::string> IxdLoader::localTrackers()
{
  IxMutexLock l(lock);
  return localTrackerSet;
}

std::set<std::string> IxdLoader::seedTrackers()
{
  IxMutexLock l(lock);
  return seedTrackerSet;
}

IxdPeerEndpointSet IxdLoader::forcedPeers()
{
  IxMutexLock l(lock);
  return peers;
}

// All five values are read under one lock, so they belong together even while setters run.
IxdBalancerSettings IxdLoader::balancerSettings()
{
  IxMutexLock l(lock);
  return IxdBalancerSettings::make(balancerMinSpeed, balancerDesiredSpeed, downloadLimitBps, foreignCdnTimeoutS,
    highbandCheckIntervalS);
}

bool IxdLoader::silentMode()
{
  IxMutexLock l(lock);
  return silent;
}

int32_t IxdLoader::highbandCheckInterval()
{
  IxMutexLock l(lock);
  return highbandCheckIntervalS;
}

int32_t IxdLoader::foreignCdnTimeout()
{
  IxMutexLock l(lock);
  return foreignCdnTimeoutS;
}

bool IxdLoader::trackerExchange()
{
  IxMutexLock l(lock);
  return trackerExchangeOn;
}
