// Polled notifications: each relay queues a message; poll replays the oldest without the lock,
// so a callback may call project operations that queue more.
#include "ixvane/downloader/ixdProjectPoll.h"
#include <cmath>

namespace
{
struct PollMessageStatus final : PollMessage
{
  int32_t newState, oldState;
  PollMessageStatus(int32_t n, int32_t o) : newState(n), oldState(o) {}
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onStatus(newState, oldState); }
};

// Answers castTo for POLL_PROGRESS, which is how notifyProgress finds a stale progress message
// among the queued ones.
struct PollMessageProgress final : PollMessage
{
  int32_t value;
  explicit PollMessageProgress(int32_t v) : value(v) {}
  IxdRtti *castTo(int kind) override { return kind == IxdRtti::POLL_PROGRESS ? this : nullptr; }
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onProgress(float(value)); }
};

struct PollMessageNetStatus final : PollMessage
{
  // A copy, because the message is replayed after the relay that received the pointer has
  // returned.
  IxdNetStatus status;
  explicit PollMessageNetStatus(const IxdNetStatus &s) : status(s) {}
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onNetStatus(&status); }
};

struct PollMessageTerminated final : PollMessage
{
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onTerminated(); }
};

// Owns the list it is given. A null list is a valid message and becomes onCheckDone; a list
// becomes onBrokenFiles instead, so the host gets one of the two.
struct PollMessageCheckDone final : PollMessage
{
  IIxvane2Strings *list;
  explicit PollMessageCheckDone(IIxvane2Strings *l) : list(l) {}
  // Covers a message deleted without being replayed, as clearQueue does; after dispatch the list
  // is already null here.
  ~PollMessageCheckDone() override
  {
    if (list)
      list->release();
  }
  void dispatch(IIxvane2DownloaderProjectCB *cb) override
  {
    if (list)
    {
      cb->onBrokenFiles(list);
      list->release();
      list = nullptr;
    }
    else
      cb->onCheckDone();
  }
};

struct PollMessageDownloadDone final : PollMessage
{
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onDownloadDone(); }
};

struct PollMessageUninstallDone final : PollMessage
{
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onUninstallDone(); }
};

struct PollMessagePurifyDone final : PollMessage
{
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onPurifyDone(); }
};

// One message makes two callbacks, first the list and then the totals. The list must not be null,
// since dispatch uses it unchecked; notifyFilesToDownload queues nothing without one.
struct PollMessageFilesToDownload final : PollMessage
{
  IIxvane2Strings *list;
  uint64_t missing, total;
  PollMessageFilesToDownload(IIxvane2Strings *l, uint64_t m, uint64_t t) : list(l), missing(m), total(t) {}
  ~PollMessageFilesToDownload() override
  {
    if (list)
      list->release();
  }
  void dispatch(IIxvane2DownloaderProjectCB *cb) override
  {
    cb->onFilesToDownload(list);
    list->release();
    // Keeps the destructor from releasing the list a second time.
    list = nullptr;
    cb->onFilesToDownload(missing, total);
  }
};

struct PollMessageError final : PollMessage
{
  int32_t code;
  explicit PollMessageError(int32_t c) : code(c) {}
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onError(Ixvane2Error(code)); }
};

struct PollMessagePackComplete final : PollMessage
{
  std::string pack;
  // The text is copied for the later replay, and a null name becomes an empty one.
  explicit PollMessagePackComplete(const char *p) : pack(p ? p : "") {}
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onPackComplete(pack.c_str()); }
};

struct PollMessageTorrentPause final : PollMessage
{
  int32_t flag;
  explicit PollMessageTorrentPause(bool f) : flag(f ? 1 : 0) {}
  void dispatch(IIxvane2DownloaderProjectCB *cb) override { cb->onTorrentPause(flag != 0); }
};
} // namespace

IxdProjectPoll::IxdProjectPoll(IxdLoader *loader, const std::string &name, const std::string &folder,
  IIxvane2DownloaderProjectCB *cb) :
  IxdProject(loader, name, folder, cb)
{}

IxdProjectPoll::~IxdProjectPoll()
{
  destroying = true;
  clearQueue();
  // What the stopping action still sends goes direct, as from a plain project.
  shutdownThreads();
}

// Records the sending action's number at queueing time, because another action may be running by
// the replay. A message queued by action 3 still reports 3 when action 4 has started.
PollMessage *IxdProjectPoll::stamped(PollMessage *m)
{
  m->action = sendingAction.load();
  return m;
}

// Takes over the message; poll or clearQueue deletes it.
void IxdProjectPoll::push(PollMessage *m)
{
  IxdProjectLockHold l(queueLock);
  queue.push_back(stamped(m));
}

// While messages are queued, the host is told the number stamped on the message being replayed,
// not that of the action running now.
uint32_t IxdProjectPoll::notifyingAction() { return direct() ? IxdProject::notifyingAction() : replaying.load(); }

// Replays at most one message and tells whether more wait. False can also follow a delivered
// message, when it was the last.
bool IxdProjectPoll::poll()
{
  PollMessage *m;
  {
    IxdProjectLockHold l(queueLock);
    if (queue.empty())
      return false;
    // The message leaves the queue before its callback, so a poll made from inside that callback
    // takes the next message, not this one again.
    m = queue.front();
    queue.pop_front();
  }
  // The previous number is kept for nested polls: if the callback for action 3 polls a message of
  // action 4, the number returns to 3 afterwards. The queue lock must be free by now, as a
  // callback that takes the manager's or package lock under it would break the lock order.
  uint32_t outer = replaying.exchange(m->action);
  m->dispatch(callback);
  replaying = outer;
  delete m;
  // Looks again, since the callback or the action thread may have queued messages meanwhile.
  IxdProjectLockHold l(queueLock);
  return !queue.empty();
}

void IxdProjectPoll::clearQueue()
{
  IxdProjectLockHold l(queueLock);
  for (PollMessage *m : queue)
    delete m;
  queue.clear();
}

size_t IxdProjectPoll::queuedCount()
{
  IxdProjectLockHold l(queueLock);
  return queue.size();
}

void IxdProjectPoll::notifyStatus(int32_t n, int32_t o)
{
  if (direct())
    return IxdProject::notifyStatus(n, o);
  push(new PollMessageStatus(n, o));
}

// Keeps at most one progress message queued, so a host that polls slowly gets the latest value and
// no backlog. The new one goes to the end, behind messages queued after the old one. Removal and
// append share one lock hold, so poll can't run between them.
void IxdProjectPoll::notifyProgress(float percent)
{
  if (direct())
    return IxdProject::notifyProgress(percent);
  IxdProjectLockHold l(queueLock);
  for (auto it = queue.begin(); it != queue.end();)
    if ((*it)->castTo(IxdRtti::POLL_PROGRESS))
    {
      delete *it;
      it = queue.erase(it);
    }
    else
      ++it;
  // The fraction is cut, not rounded: 99.7 is queued as 99, so 100 appears only once it is
  // reached.
  queue.push_back(stamped(new PollMessageProgress(int32_t(std::trunc(percent)))));
}

void IxdProjectPoll::notifyError(int32_t code)
{
  if (direct())
    return IxdProject::notifyError(code);
  push(new PollMessageError(code));
}

void IxdProjectPoll::notifyNetStatus(const IxdNetStatus *status)
{
  if (direct())
    return IxdProject::notifyNetStatus(status);
  if (status)
    push(new PollMessageNetStatus(*status));
}

void IxdProjectPoll::notifyTerminated()
{
  if (direct())
    return IxdProject::notifyTerminated();
  // Under the queue lock, so the state change lands right behind the terminated message.
  IxdProjectLockHold l(queueLock);
  queue.push_back(stamped(new PollMessageTerminated));
  // If this comes back through notifyStatus, push takes the queue lock again on the same thread,
  // which the lock order allows.
  setState(IXV2_STATE_UNKNOWN, true);
}

void IxdProjectPoll::notifyCheckDone(IIxvane2Strings *list)
{
  if (direct())
    return IxdProject::notifyCheckDone(list);
  // Null is passed on here, as it selects onCheckDone at replay.
  push(new PollMessageCheckDone(list));
}

void IxdProjectPoll::notifyDownloadDone()
{
  if (direct())
    return IxdProject::notifyDownloadDone();
  push(new PollMessageDownloadDone);
}

void IxdProjectPoll::notifyUninstallDone()
{
  if (direct())
    return IxdProject::notifyUninstallDone();
  push(new PollMessageUninstallDone);
}

void IxdProjectPoll::notifyPurifyDone()
{
  if (direct())
    return IxdProject::notifyPurifyDone();
  push(new PollMessagePurifyDone);
}

void IxdProjectPoll::notifyFilesToDownload(IIxvane2Strings *list, uint64_t missing, uint64_t total)
{
  if (direct())
    return IxdProject::notifyFilesToDownload(list, missing, total);
  // Without a list the totals aren't sent either.
  if (list)
    push(new PollMessageFilesToDownload(list, missing, total));
}

void IxdProjectPoll::notifyPackComplete(const char *pack)
{
  if (direct())
    return IxdProject::notifyPackComplete(pack);
  push(new PollMessagePackComplete(pack));
}

void IxdProjectPoll::notifyTorrentPause(bool paused)
{
  if (direct())
    return IxdProject::notifyTorrentPause(paused);
  push(new PollMessageTorrentPause(paused));
}
