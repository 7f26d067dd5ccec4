/*
 * Sorts a project's callbacks into three atomic counters: the polling question, onStatus, and one
 * shared total for the other notifications. Tests read the counters to prove how often the
 * callback was reached, whichever thread called it. The polling flag is the answer given to
 * wantsPolling.
 */
#pragma once
// A project callback that counts what reaches it.
#include "ixvane/downloader/ixvane2Downloader.h"

#include <atomic>

struct CountingCallback final : IIxvane2DownloaderProjectCB
{
  explicit CountingCallback(bool polling = false) : polling(polling) {}
  bool polling;
  std::atomic<int> pollingAsked{0}, statuses{0}, other{0};

  void onStatus(int32_t, int32_t) override { statuses++; }
  void onProgress(float) override { other++; }
  void onNetStatus(const IxdNetStatus *) override { other++; }
  void onPackComplete(const char *) override { other++; }
  void onTerminated() override { other++; }
  void onBrokenFiles(IIxvane2Strings *) override { other++; }
  void onCheckDone() override { other++; }
  void onDownloadDone() override { other++; }
  void onUninstallDone() override { other++; }
  void onPurifyDone() override { other++; }
  void onError(Ixvane2Error) override { other++; }
  void onTorrentPause(bool) override { other++; }
  void onFilesToDownload(IIxvane2Strings *) override { other++; }
  void onFilesToDownload(uint64_t, uint64_t) override { other++; }
  void onCompareDone(IIxvane2Strings *) override { other++; }
  // Not counted, unlike the notifications, so other stays unchanged when a section is requested;
  // the null result hands back no string.
  IIxvane2String *unpackSection(const char *, const char *, uint32_t) override { return nullptr; }
  bool wantsPolling() override
  {
    pollingAsked++;
    return polling;
  }
};
