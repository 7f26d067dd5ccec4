// Downloader settings natives.
#include "launcher/content/downloaderSettings.h"

#include "ixvane/downloader/ixvane2Downloader.h"
#include "launcher/base/launcherContext.h"

namespace
{
// Calls F at once on the caller's thread, so the setters' lambdas can capture their parameters by
// reference. With no downloader in the launcher context F is skipped, and the value is not kept
// for a later one.
template <class F>
void withDownloader(F &&f)
{
  if (launcher().process.downloader)
    f(*launcher().process.downloader);
}
} // namespace

// Values reach the downloader as given: a negative limit is passed as that integer's bits.
void setForeignCdnTimeout(int s)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setForeignCdnTimeout(s); });
}
void setDownloadLimit(int b)
{
  // The cast wraps modulo 2^32: -1 arrives as 4294967295, while zero and positive values are
  // unchanged.
  withDownloader([&](IIxvane2Downloader &d) { d.setDownloadLimit(uint32_t(b)); });
}
void setUploadLimit(int b)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setUploadLimit(uint32_t(b)); });
}
void setDHT(bool on)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setDht(on); });
}
void setPeerExchange(bool on)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setPeerExchange(on); });
}
void setUTP(bool on)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setUtp(on); });
}
void setIncomingEncryption(bool f)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setIncomingEncryption(f); });
}
void setOutcomingEncryption(bool f)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setOutgoingEncryption(f); });
}
void setEncryptionLevel(int l)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setEncryptionLevel(l); });
}
void setPreferRc4(bool on)
{
  withDownloader([&](IIxvane2Downloader &d) { d.setPreferRc4(on); });
}

void forceHttpSeed(const LorrowObject &seeds)
{
  // Null, a number or another type matches neither branch and forwards nothing; an empty array
  // makes no calls either.
  withDownloader([&](IIxvane2Downloader &d) {
    if (seeds.GetType() == OT_STRING)
      d.forceHttpSeed(seeds.ToString());
    else if (seeds.GetType() == OT_ARRAY)
      for (SQInteger i = 0, n = seeds.Len(); i < n; i++)
      {
        LorrowObject item = seeds.GetValue(i);
        // One call per element, so ["a", 5] gives "a" and then null.
        d.forceHttpSeed(item.GetType() == OT_STRING ? item.ToString() : nullptr);
      }
  });
}

bool forceAddPeer(const char *host, int port)
{
  if (!host || !*host || port == 0)
    return false;
  withDownloader([&](IIxvane2Downloader &d) { d.forceAddPeer(host, port); });
  // Also returned when there is no downloader and the peer went nowhere: true only says that the
  // arguments passed the test above.
  return true;
}
