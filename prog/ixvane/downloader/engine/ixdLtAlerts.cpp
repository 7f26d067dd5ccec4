// The session's alerts, copied out for the download whose torrent each one carries.
#include "ixvane/downloader/engine/ixdLtAlerts.h"

#include "ixvane/base/ixLog.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/write_resume_data.hpp>

// Moves the engine's alerts from the session to the downloads that wait for them. A download
// enrolls a queue under its torrent's info-hash; each pump then pops what the session has pending,
// logs all but the progress alerts, and appends a copy to the queue enrolled for that torrent.
// Session-wide alerts and those of torrents with no queue end at the log, so a download must
// enroll before the pump that should serve it. The router's lock covers the map and the whole
// pump, and each queue's own lock covers its items.
IxdAlertRouter *ixdNewAlertRouter(lt::session &s) { return new IxdAlertRouter(s); }

void ixdDeleteAlertRouter(IxdAlertRouter *r) { delete r; }

IxdAlertRouter &ixdAlertRouter(IxdSession &s) { return *s.impl().alerts; }

bool IxdAlertRouter::enroll(const std::string &infoHash, const std::shared_ptr<IxdAlertQueue> &queue)
{
  std::lock_guard<std::mutex> l(lock);
  // emplace leaves an existing entry alone, so the first download keeps the hash and its queue.
  return queues.emplace(infoHash, queue).second;
}

void IxdAlertRouter::withdraw(const std::string &infoHash, const std::shared_ptr<IxdAlertQueue> &queue)
{
  std::lock_guard<std::mutex> l(lock);
  auto it = queues.find(infoHash);
  // Comparing the queue as well as the hash keeps a download whose enroll failed from removing the
  // holder's entry.
  if (it != queues.end() && it->second == queue)
    queues.erase(it);
}

namespace
{
// The engine's old progress category (bit 7): its alerts are not logged, like the piece and block ones.
constexpr lt::alert_category_t OLD_PROGRESS_CATEGORY{0x80};

// The copy a download handles, or OTHER for alerts it ignores.
IxdAlert copyOf(lt::alert *a)
{
  // A type not matched below stays OTHER and is still queued, so readers must expect it.
  IxdAlert c;
  if (lt::alert_cast<lt::torrent_removed_alert>(a))
    c.kind = IxdAlert::TORRENT_REMOVED;
  else if (auto *r = lt::alert_cast<lt::save_resume_data_alert>(a))
  {
    c.kind = IxdAlert::SAVE_RESUME_DATA;
    c.params = std::make_shared<lt::add_torrent_params>(r->params);
  }
  else if (lt::alert_cast<lt::torrent_paused_alert>(a))
    c.kind = IxdAlert::TORRENT_PAUSED;
  else if (auto *s = lt::alert_cast<lt::state_changed_alert>(a))
  {
    c.kind = IxdAlert::STATE_CHANGED;
    c.newState = s->state;
    c.prevState = s->prev_state;
  }
  else if (lt::alert_cast<lt::cache_flushed_alert>(a))
    c.kind = IxdAlert::CACHE_FLUSHED;
  else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a))
    c.kind = IxdAlert::SAVE_RESUME_DATA_FAILED;
  else if (auto *f = lt::alert_cast<lt::fastresume_rejected_alert>(a))
  {
    c.kind = IxdAlert::FASTRESUME_REJECTED;
    c.text = f->error.message();
  }
  else if (lt::alert_cast<lt::torrent_resumed_alert>(a))
    c.kind = IxdAlert::TORRENT_RESUMED;
  else if (auto *fc = lt::alert_cast<lt::file_completed_alert>(a))
  {
    c.kind = IxdAlert::FILE_COMPLETED;
    c.fileIndex = int(static_cast<int>(fc->index));
  }
  else if (lt::alert_cast<lt::tracker_reply_alert>(a) || lt::alert_cast<lt::tracker_error_alert>(a) ||
           lt::alert_cast<lt::tracker_warning_alert>(a))
    c.kind = IxdAlert::TRACKER_REPLY;
  else if (auto *e = lt::alert_cast<lt::file_error_alert>(a))
  {
    c.kind = IxdAlert::FILE_ERROR;
    c.error = e->error.value();
    c.text = e->filename();
  }
  else if (auto *h = lt::alert_cast<lt::hash_failed_alert>(a))
  {
    c.kind = IxdAlert::HASH_FAILED;
    c.pieceIndex = int(static_cast<int>(h->piece_index));
  }
  return c;
}

std::string hashOf(lt::torrent_alert *ta)
{
  // A removed torrent's handle may have expired, so the hash comes from the alert itself. Either
  // way the key is the raw 20 bytes, not 40 hex digits, and enroll needs the same form.
  if (auto *r = lt::alert_cast<lt::torrent_removed_alert>(ta))
    return r->info_hashes.v1.to_string();
  return ta->handle.info_hashes().v1.to_string();
}
} // namespace

void IxdAlertRouter::pump()
{
  // Held to the end because another pump's pop would free the alerts still being read here. Queue
  // locks are taken inside this one, so code holding a queue's lock must not call the router.
  std::lock_guard<std::mutex> l(lock);
  std::vector<lt::alert *> alerts;
  ses.pop_alerts(&alerts);
  for (lt::alert *a : alerts)
  {
    auto *ta = dynamic_cast<lt::torrent_alert *>(a);
    if (!(a->category() & (OLD_PROGRESS_CATEGORY | lt::alert_category::piece_progress | lt::alert_category::block_progress)))
    {
      // some alerts tell only the torrent's name: their kind says what happened
      std::string text = a->message();
      if (ta && text == ta->torrent_name())
        text += std::string(": ") + a->what();
      // A seed's HTTP answer comes without an error code: the engine's text then ends in "Success".
      if (auto *u = lt::alert_cast<lt::url_seed_alert>(a); u && !u->error && u->error_message()[0])
        text = std::string(u->torrent_name()) + " url seed (" + u->server_url() + ") failed: " + u->error_message();
      if (!text.empty())
        IxLog::printf("LT: %s", text.c_str());
    }
    if (!ta)
      continue;
    auto it = queues.find(hashOf(ta));
    if (it == queues.end())
      continue;
    IxdAlert c = copyOf(a);
    std::lock_guard<std::mutex> q(it->second->lock);
    it->second->items.push_back(std::move(c));
  }
}
