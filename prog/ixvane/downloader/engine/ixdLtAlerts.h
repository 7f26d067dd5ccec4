#pragma once
// Private to the downloader's ixdLt*.cpp files: the copies of the engine's alerts that reach a
// download, and the router that hands each alert to the download whose torrent it carries.
#include "ixvane/downloader/engine/ixdLt.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// What a download needs of one engine alert; the engine's alert objects die at the next pop.
struct IxdAlert
{
  enum Kind
  {
    OTHER,
    TORRENT_REMOVED,
    SAVE_RESUME_DATA,
    TORRENT_PAUSED,
    STATE_CHANGED,
    CACHE_FLUSHED,
    SAVE_RESUME_DATA_FAILED,
    FASTRESUME_REJECTED,
    TORRENT_RESUMED,
    FILE_COMPLETED,
    TRACKER_REPLY,
    FILE_ERROR,
    HASH_FAILED,
  };
  Kind kind = OTHER;
  lt::torrent_status::state_t newState{}, prevState{}; // STATE_CHANGED
  int fileIndex = -1;                                  // FILE_COMPLETED
  int pieceIndex = -1;                                 // HASH_FAILED
  int error = 0;                                       // FILE_ERROR: the error value
  std::string text;                                    // FILE_ERROR: file; FASTRESUME_REJECTED: message
  std::shared_ptr<lt::add_torrent_params> params;      // SAVE_RESUME_DATA
};

struct IxdAlertQueue
{
  std::mutex lock;
  std::deque<IxdAlert> items;
};

// One per session: the one pump takes the session's alerts under its lock, logs each once and
// queues a copy for the download registered under the torrent's info-hash.
class IxdAlertRouter
{
public:
  explicit IxdAlertRouter(lt::session &s) : ses(s) {}
  // False when another download holds the info-hash.
  bool enroll(const std::string &infoHash, const std::shared_ptr<IxdAlertQueue> &queue);
  void withdraw(const std::string &infoHash, const std::shared_ptr<IxdAlertQueue> &queue);
  void pump();

private:
  lt::session &ses;
  std::mutex lock;
  std::map<std::string, std::shared_ptr<IxdAlertQueue>> queues;
};

IxdAlertRouter &ixdAlertRouter(IxdSession &s);
