// No silent stall. A download whose web seeds all fail (refused, 404, bytes that fail the piece
// hash until the engine drops the seed) and that has no peer to fetch from would otherwise wait
// for ever at the same percentage. The watch tells the host once per quiet spell, saying so when
// what came failed the piece hash, and keeps asking every web seed it took, so that one that comes
// back is used again. A seed dropped for a piece that failed the hash is taken up again at once while
// it still has other pieces to give, its damaged pieces set aside until then.
#include "ixvane/downloader/transfer/ixdLtDownload.h"

#include "ixvane/base/ixLog.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/ixdTlsProbe.h"

#include <libtorrent/download_priority.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/settings_pack.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace
{
uint64_t steadyMs() { return ixdSteadyMs(); }

// Slower than this, a source is a trickle that only keeps its connection open: a piece would take
// hours. A slow source still counts whenever a piece it sent is verified.
constexpr int MIN_SOURCE_BPS = 1024;

// A connection that fetches or can fetch what is missing: a web seed that delivers, or a peer
// that has pieces the torrent wants (or delivers). Connections still being made do not count, nor do
// those of a seed dropped for a reply that cannot be right (FAULTS): it delivers until it lies again.
bool usable(const lt::peer_info &p, const IxdWebSeedFaults &faults)
{
  if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake))
    return false;
  bool web = p.connection_type == lt::peer_info::web_seed || p.connection_type == lt::peer_info::http_seed;
  if (web && faults.droppedSeedAt(p.ip))
    return false;
  if (p.payload_down_speed >= MIN_SOURCE_BPS)
    return true;
  return !web && (p.flags & lt::peer_info::interesting);
}

// The pace at which web seeds are made anew while none of them has a connection.
constexpr uint64_t IDLE_SEEDS_RETRY_MS = 5000;

// The web seeds whose certificate verifies and whose engine connection (TCP or TLS) is still being made,
// and those that did not finish our handshake in time: neither has failed yet. Joined with ", ".
std::string webSeedsPending(const lt::torrent_handle &h, const IxdCertificateFindings &found)
{
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  std::set<std::string> out;
  for (const lt::peer_info &p : peers)
  {
    const std::string where = p.ip.address().to_string() + ":" + std::to_string(p.ip.port());
    if ((p.connection_type == lt::peer_info::web_seed || p.connection_type == lt::peer_info::http_seed) &&
        (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) && found.verified.count(where))
      out.insert(where);
  }
  std::string all = found.unanswered;
  for (const std::string &a : out)
    all += (all.empty() ? "" : ", ") + a;
  return all;
}

bool webSeedConnected(const lt::torrent_handle &h)
{
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  return std::any_of(peers.begin(), peers.end(), [](const lt::peer_info &p) {
    return p.connection_type == lt::peer_info::web_seed || p.connection_type == lt::peer_info::http_seed;
  });
}

// Bytes that sources not dropped for a lie must have brought between two looks at which a seed dropped
// for one also delivered, for the verified bytes to count as a source: more than the block or so that
// the count of a liar's connection may lag behind the engine's.
constexpr int64_t HONEST_BYTES = 2 * 16384;

// Doublings of the wait between take-backs after which nothing was verified are counted up to this (no
// shift overflows); the engine's retry time caps the wait long before.
constexpr uint32_t MAX_TAKE_BACK_DOUBLINGS = 20;
} // namespace

// ---------------------------------------------------------------- pieces that failed the hash

namespace
{
// Per piece, the priority the engine gives it from its files' priorities (the highest of them; pad
// files are never fetched).
std::vector<lt::download_priority_t> filesPriorities(const lt::file_storage &fs,
  const std::vector<lt::download_priority_t> &files)
{
  std::vector<lt::download_priority_t> out(size_t(fs.num_pieces()), lt::dont_download);
  const int64_t length = fs.piece_length();
  for (lt::file_index_t i : fs.file_range())
  {
    const size_t k = size_t(static_cast<int>(i));
    const int64_t size = fs.file_size(i), offset = fs.file_offset(i);
    if (fs.pad_file_at(i) || size <= 0 || k >= files.size())
      continue;
    for (int64_t p = offset / length; p <= (offset + size - 1) / length && size_t(p) < out.size(); p++)
      out[size_t(p)] = std::max(out[size_t(p)], files[k]);
  }
  return out;
}

// Gives the pieces whose priority is not WANTED theirs.
void applyPiecePriorities(const lt::torrent_handle &h, const std::vector<lt::download_priority_t> &wanted)
{
  const std::vector<lt::download_priority_t> now = h.get_piece_priorities();
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> change;
  for (size_t k = 0; k < wanted.size() && k < now.size(); k++)
    if (now[k] != wanted[k])
      change.emplace_back(lt::piece_index_t(int(k)), wanted[k]);
  if (!change.empty())
    h.prioritize_pieces(change);
}

// Pieces wanted at PRIORITIES, not had yet and not among FAILED.
int otherPiecesWanted(const std::vector<lt::download_priority_t> &priorities, const lt::torrent_status &st,
  const std::set<int> &failed)
{
  int n = 0;
  for (size_t k = 0; k < priorities.size(); k++)
    if (priorities[k] != lt::dont_download && !(int(k) < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t(int(k)))) &&
        !failed.count(int(k)))
      n++;
  return n;
}
} // namespace

void IxdProject::Download::onPieceFailed(int piece)
{
  hashFailures++;
  if (piece >= 0 && piece < t->layout.num_pieces())
    failedPieces.insert(piece);
}

void IxdProject::Download::followFailedPieces()
{
  if ((failedPieces.empty() && !piecesShifted) || !t->handle.is_valid())
    return;
  const bool hadFailed = !failedPieces.empty();
  const lt::torrent_status st = t->handle.status(lt::torrent_handle::query_pieces);
  auto have = [&](size_t k) { return int(k) < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t(int(k))); };
  // The files' priorities as they are now: a pack priority set since counts.
  std::vector<lt::download_priority_t> wanted = filesPriorities(t->layout, t->handle.get_file_priorities());
  for (auto it = failedPieces.begin(); it != failedPieces.end();)
  {
    // Verified, or no longer wanted (its pack set to 0): nothing to set aside.
    const size_t k = size_t(*it);
    if (have(k) || k >= wanted.size() || wanted[k] == lt::dont_download)
      it = failedPieces.erase(it);
    else
      ++it;
  }
  const bool others = otherPiecesWanted(wanted, st, failedPieces) > 0;
  // The engine asks a web seed for a piece that failed the hash before any other, whatever their
  // priorities above 0: only a failed piece set to 0 waits. The last other piece verified, the engine
  // calls the torrent finished, which holdFinishForFailedPieces() refuses.
  if (others)
    for (int k : failedPieces)
      wanted[size_t(k)] = lt::dont_download;
  {
    IxMutexLock l(prioritiesLock);
    applyPiecePriorities(t->handle, wanted);
  }
  // The engine may not show a file priority set a moment ago: the look after the last failed piece went
  // sets the files' priorities once more.
  piecesShifted = hadFailed;
  piecesAside = hadFailed;
}

bool IxdProject::Download::holdFinishForFailedPieces()
{
  if (failedPieces.empty() || !t->handle.is_valid())
    return false;
  const lt::torrent_status st = t->handle.status(lt::torrent_handle::query_pieces);
  const std::vector<lt::download_priority_t> wanted = filesPriorities(t->layout, t->handle.get_file_priorities());
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> back;
  for (int k : failedPieces)
    if (!(k < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t(k))) && size_t(k) < wanted.size() &&
        wanted[size_t(k)] != lt::dont_download)
      back.emplace_back(lt::piece_index_t(k), wanted[size_t(k)]);
  if (back.empty())
    return false;
  {
    IxMutexLock l(prioritiesLock);
    t->handle.prioritize_pieces(back);
  }
  piecesShifted = true;
  finishedTicks = 0;
  finishHeld = true;
  IxLog::printf("Torrent has every wanted piece but %zu that failed the hash: they are asked for again, the "
                "download is not done",
    back.size());
  return true;
}

int64_t IxdProject::Download::bytesSetAside()
{
  if (!piecesAside || !t->handle.is_valid())
    return 0;
  const lt::torrent_status st = t->handle.status(lt::torrent_handle::query_pieces);
  const std::vector<lt::download_priority_t> pieces = t->handle.get_piece_priorities();
  const std::vector<lt::download_priority_t> files = filesPriorities(t->layout, t->handle.get_file_priorities());
  int64_t aside = 0;
  for (size_t k = 0; k < pieces.size() && k < files.size(); k++)
    if (pieces[k] == lt::dont_download && files[k] != lt::dont_download &&
        !(int(k) < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t(int(k)))))
      aside += t->layout.piece_size(lt::piece_index_t(int(k)));
  return aside;
}

int64_t IxdProject::Download::bytesNotVerified()
{
  if (!t->handle.is_valid())
    return 0;
  const lt::torrent_status st = t->handle.status(lt::torrent_handle::query_pieces);
  const std::vector<lt::download_priority_t> files = filesPriorities(t->layout, t->handle.get_file_priorities());
  int64_t n = 0;
  for (size_t k = 0; k < files.size(); k++)
    if (files[k] != lt::dont_download && !(int(k) < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t(int(k)))))
      n += t->layout.piece_size(lt::piece_index_t(int(k)));
  return n;
}

void IxdProject::Download::restoreFailedPieces()
{
  failedPieces.clear();
  if (!piecesShifted || !t->handle.is_valid())
    return;
  IxMutexLock l(prioritiesLock);
  applyPiecePriorities(t->handle, filesPriorities(t->layout, t->handle.get_file_priorities()));
  // The engine may not show a file priority just set: the next look checks once more.
}

void IxdProject::Download::takeBackDroppedSeeds(int64_t wantedDone)
{
  if (hashFailures == 0)
    return;
  const std::set<std::string> wanted = seedsHeld();
  const std::set<std::string> present = t->handle.url_seeds();
  std::vector<std::string> dropped;
  for (const std::string &url : wanted)
    if (!present.count(ixdEngineSeedUrl(*t->info, url)) && seedTakeBacks[url].failures < hashFailures && !isBanned(url))
      dropped.push_back(url);
  if (dropped.empty())
    return;
  // Only the failed pieces left: the seed that sent them waits for the quiet spell and the engine's pace.
  const lt::torrent_status st = t->handle.status(lt::torrent_handle::query_pieces);
  const int others = otherPiecesWanted(t->handle.get_piece_priorities(), st, failedPieces);
  if (others == 0)
    return;
  const uint64_t now = steadyMs();
  lt::session &ses = ixdLtSession(project->loader->getSession());
  const uint64_t capMs = uint64_t(std::max(1, ses.get_settings().get_int(lt::settings_pack::urlseed_wait_retry))) * 1000;
  for (const std::string &url : dropped)
  {
    SeedTakeBack &b = seedTakeBacks[url];
    if (!b.dropCounted)
    {
      b.dropCounted = true;
      b.fruitless = b.wantedDone >= 0 && wantedDone <= b.wantedDone ? b.fruitless + 1 : 0;
    }
    const uint64_t waitMs = b.fruitless ? std::min(capMs, uint64_t(1000) << std::min(b.fruitless - 1, MAX_TAKE_BACK_DOUBLINGS))
                                        : 0;
    if (now < b.atMs + waitMs)
      continue;
    // A drop the engine has not ended yet would keep the seed's old state: it is made anew.
    t->handle.remove_url_seed(ixdEngineSeedUrl(*t->info, url));
    t->handle.add_url_seed(ixdEngineSeedUrl(*t->info, url));
    IxLog::printf("HTTP seed %s taken up again at once: it was dropped after a piece failed the hash (%zu failed pieces "
                  "set aside, %d other pieces wanted)",
      url.c_str(), failedPieces.size(), others);
    b.failures = hashFailures;
    b.wantedDone = wantedDone;
    b.atMs = now;
    b.dropCounted = false;
  }
}

void IxdProject::Download::sourceBack(uint64_t now)
{
  IxLog::printf("A usable source delivers again after %llu seconds without one",
    (unsigned long long)((now - sources.sinceMs) / 1000));
  project->clearError(IXV2_ERROR_NETWORK);
  sources.reported = false;
}

int64_t IxdProject::Download::secondsWithoutSource()
{
  int64_t quiet = sources.quietSeconds;
  // A look that is overdue (the loop waits for the engine) does not stop the clock.
  const uint64_t last = sources.lastLookMs, now = steadyMs();
  if (sources.watching && now > last + SourceWatch::OVERDUE_MS)
    quiet += int64_t((now - last) / 1000);
  return quiet;
}

std::string IxdProject::Download::lastSourceFault() { return t ? t->webFaults->last() : std::string(); }

namespace
{
// A web seed's URL as the engine has it, as its connections show it (a folder's with a "/" after it)
// and as the registry has it, in one form.
std::string seedKey(std::string url)
{
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}
} // namespace

bool IxdProject::Download::isBanned(const std::string &seedUrl) const
{
  return !bannedSeeds.empty() && bannedSeeds.count(seedKey(ixdEngineSeedUrl(*t->info, seedUrl))) > 0;
}

void IxdProject::Download::banLyingSeeds()
{
  for (const auto &[url, fault] : t->webFaults->droppedAtLeast(BAN_DROPS))
    if (bannedSeeds.insert(seedKey(url)).second)
      IxLog::printf("Couldn't use web seed %s any more: it was dropped %zu times for replies that cannot be right (the "
                    "last: %s); it is not asked again during this download",
        url.c_str(), BAN_DROPS, fault.c_str());
  if (bannedSeeds.empty())
    return;
  // The engine takes a dropped seed again by itself, and the balancer may give it back.
  for (const std::string &url : t->handle.url_seeds())
    if (bannedSeeds.count(seedKey(url)))
      t->handle.remove_url_seed(url);
}

void IxdProject::Download::watchSources()
{
  followFailedPieces();
  banLyingSeeds();
  lt::torrent_status st = t->handle.status({});
  const uint64_t now = steadyMs();
  sources.lastLookMs = now;
  // The clock runs only while the torrent is meant to transfer: checking, a user's pause and a
  // finished torrent are no stall.
  if (st.state != lt::torrent_status::downloading || (st.flags & lt::torrent_flags::paused))
  {
    // A seed that came back may deliver the rest between two looks.
    bool complete = st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding;
    if (sources.reported && complete)
      sourceBack(now);
    sources.sinceMs = now;
    sources.wantedDone = -1;
    sources.quietSeconds = 0;
    sources.watching = false;
    return;
  }
  sources.watching = true;
  bool source = sources.wantedDone >= 0 && st.total_wanted_done > sources.wantedDone;
  // A seed dropped for a reply that cannot be right is taken again, and lies again after some good
  // bytes: once one was dropped, verified bytes count only when the other sources brought some since
  // verified bytes last counted. Not look by look: a piece is verified a look or more after its bytes
  // came on a loaded machine, so a liar's bytes and their verification can fall in different looks.
  const size_t drops = t->webFaults->count();
  const int64_t honest = st.total_payload_download - t->webFaults->droppedSeedsBytes();
  // A seed's first drop makes liar's bytes of all it brought before.
  if (drops > sources.drops)
    sources.honestBytes = std::min(sources.honestBytes, honest);
  sources.drops = drops;
  if (source && drops > 0 && honest - sources.honestBytes < HONEST_BYTES)
    source = false;
  if (source)
    sources.honestBytes = honest;
  if (sources.sinceMs == 0)
    sources.sinceMs = now;
  // Before the spell is told: the seed dropped for a damaged piece still has the others to give.
  if (!sources.reported)
    takeBackDroppedSeeds(st.total_wanted_done);
  // Bytes that failed the piece hash since the last look, or pieces verified without any: a piece
  // verified and one failed between two looks leave the failure standing.
  if (st.total_failed_bytes > sources.failedBytes)
    sources.failedSeen = true;
  else if (source)
    sources.failedSeen = false;
  sources.failedBytes = st.total_failed_bytes;
  sources.wantedDone = st.total_wanted_done;
  // Once the spell is told, or when what came last failed the piece hash, only verified pieces
  // count: a seed that sends the damaged piece again and again delivers bytes, not a source.
  if (!sources.reported && !sources.failedSeen)
  {
    std::vector<lt::peer_info> peers;
    t->handle.get_peer_info(peers);
    for (const lt::peer_info &p : peers)
      source = source || usable(p, *t->webFaults);
  }

  const uint64_t quietS = (now - sources.sinceMs) / 1000;
  if (source)
  {
    if (sources.reported)
      sourceBack(now);
    sources.sinceMs = now;
    sources.quietSeconds = 0;
    return;
  }
  sources.quietSeconds = int64_t(quietS);

  const uint32_t limit = project->loader->noSourceLimitS();
  if (!sources.reported && quietS >= limit)
  {
    sources.telling = true;
    const long long left = (long long)(st.total_wanted - st.total_wanted_done);
    if (sources.failedSeen)
    {
      IxLog::printf("Couldn't find a usable source for %llu seconds: the data received failed the piece hash "
                    "(%lld bytes in all) and no other source has the missing pieces (%lld bytes left)",
        (unsigned long long)quietS, (long long)st.total_failed_bytes, left);
      project->setLastErrorText("no usable source for " + std::to_string(quietS) +
                                " seconds: the data received failed the piece hash (a source serves damaged files) "
                                "and no other source has the missing pieces; still trying");
    }
    else
    {
      IxLog::printf("Couldn't find a usable source for %llu seconds: no web seed delivers and no peer has the "
                    "missing pieces (%lld bytes left)",
        (unsigned long long)quietS, left);
      // The engine tells no reason for a seed it cannot connect to; a refused certificate is asked for.
      const IxdCertificateFindings found = ixdCertificateRefusals(seedsHeld(), IXD_CERTIFICATE_PROBE_MS);
      // A seed that did not finish our handshake, or whose certificate verifies while the engine's
      // connection to it is still being made, has not failed: nothing is known of it yet.
      const std::string pending = webSeedsPending(t->handle, found);
      // A seed dropped for a reply that cannot be right is named: its server needs mending.
      std::string fault = t->webFaults->last();
      std::string why;
      if (!found.refused.empty())
        why = "a web seed cannot be used, " + found.refused + "; check the computer's clock and network";
      else if (!pending.empty())
        why = "no web seed delivers and " + pending + " has not answered yet (its connection or TLS handshake is not done)" +
              " and no peer has the missing pieces";
      else
        why = "every web seed failed or was dropped" + (fault.empty() ? std::string() : " (the last dropped: " + fault + ")") +
              " and no peer has the missing pieces";
      project->setLastErrorText("no usable source for " + std::to_string(quietS) + " seconds: " + why + "; still trying");
    }
    sendError(IXV2_ERROR_NETWORK);
    sources.telling = false;
    sources.reported = true;
    // Nothing else is left to ask for first.
    restoreFailedPieces();
    sources.seedsRestoredMs = 0; // the seeds are asked again at once
    lt::session &ses = ixdLtSession(project->loader->getSession());
    sources.retryMs = uint64_t(std::max(1, ses.get_settings().get_int(lt::settings_pack::urlseed_wait_retry))) * 1000;
  }
  if (!sources.reported)
    return;

  // The engine gives up on a web seed for good once it lacks every file (404) or sent bad data;
  // made anew, such a seed is asked again, at the engine's own retry pace. While no web seed has a
  // connection at all (its server stopped: the engine waits that pace before it connects again), they
  // are made anew every few seconds, so that a server that is back delivers at once.
  if (sources.seedsRestoredMs && now - sources.seedsRestoredMs < sources.retryMs &&
      (now - sources.seedsRestoredMs < IDLE_SEEDS_RETRY_MS || webSeedConnected(t->handle)))
    return;
  sources.seedsRestoredMs = now;
  const std::set<std::string> wanted = seedsHeld();
  std::set<std::string> present = t->handle.url_seeds();
  for (const std::string &url : wanted)
  {
    if (isBanned(url))
      continue;
    // Handle calls run in order on the network thread: the old seed is gone before the new one.
    const std::string engineUrl = ixdEngineSeedUrl(*t->info, url);
    if (present.count(engineUrl))
      t->handle.remove_url_seed(engineUrl);
    t->handle.add_url_seed(engineUrl);
    seedTakeBacks[url].failures = hashFailures;
    IxLog::printf("HTTP seed %s tried again after %llu seconds without a usable source", url.c_str(), (unsigned long long)quietS);
  }
}
