#pragma once
// A project whose notifications wait in a queue until the host replays them with poll on its
// own thread. Only the newest progress value is kept while queued.
#include "ixvane/downloader/project/ixdProject.h"
#include <deque>

class PollMessage : public IxdRtti
{
public:
  virtual void dispatch(IIxvane2DownloaderProjectCB *cb) = 0;
  // The action that sent it (0: none).
  uint32_t action = 0;
};

class IxdProjectPoll : public IxdProject
{
public:
  IxdProjectPoll(IxdLoader *loader, const std::string &name, const std::string &folder, IIxvane2DownloaderProjectCB *cb);
  ~IxdProjectPoll() override;

  bool poll() override;
  // The sender of the message poll is replaying (a callback may poll again: the inner one's meanwhile).
  uint32_t notifyingAction() override;
  void clearQueue();
  size_t queuedCount();

  void notifyStatus(int32_t newState, int32_t oldState) override;
  void notifyProgress(float percent) override;
  void notifyError(int32_t code) override;
  void notifyNetStatus(const IxdNetStatus *status) override;
  void notifyTerminated() override;
  void notifyCheckDone(IIxvane2Strings *list) override;
  void notifyDownloadDone() override;
  void notifyUninstallDone() override;
  void notifyPurifyDone() override;
  void notifyFilesToDownload(IIxvane2Strings *list, uint64_t missing, uint64_t total) override;
  void notifyPackComplete(const char *pack) override;
  void notifyTorrentPause(bool paused) override;

private:
  void push(PollMessage *m);
  // M marked with the action sending now.
  PollMessage *stamped(PollMessage *m);
  // From destruction on, notifications go straight to the callback, as in a plain project.
  bool direct() const { return destroying; }

  IxdProjectMutex queueLock{IxdProjectMutex::QUEUE};
  std::deque<PollMessage *> queue;
  std::atomic<bool> destroying{false};
  std::atomic<uint32_t> replaying{0};
};
