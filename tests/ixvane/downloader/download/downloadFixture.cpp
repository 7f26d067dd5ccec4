// The parts of the download fixture that reach into the engine, compiled once.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include "ixvane/downloader/transfer/ixdLtDownloadSeam.h"

#include <libtorrent/settings_pack.hpp>

namespace dltest
{
void retryWebSeedsSoon(IxdLoader *loader)
{
  lt::settings_pack p;
  p.set_int(lt::settings_pack::urlseed_wait_retry, 1);
  ixdLtSession(loader->getSession()).apply_settings(std::move(p));
}
} // namespace dltest
