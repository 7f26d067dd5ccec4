/*
 * Implements the downloader's project callback interface with empty bodies, so a fuzz target can
 * run a project without reacting to it; the two methods that must answer give fixed results.
 */
#pragma once
// A project host for fuzz targets: takes every notification and says nothing (lists stay the
// project's to release).
#include "ixvane/downloader/ixvane2Downloader.h"

// It holds no state and needs no set-up. World in fuzzResume.cpp declares its instance ahead of
// the project that gets its address, so the callback is built first.
class QuietProjectCb : public IIxvane2DownloaderProjectCB
{
public:
  void onStatus(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetStatus(const IxdNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onTerminated() override {}
  void onBrokenFiles(IIxvane2Strings *) override {}
  void onCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(Ixvane2Error) override {}
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IIxvane2Strings *) override {}
  void onFilesToDownload(uint64_t, uint64_t) override {}
  void onCompareDone(IIxvane2Strings *) override {}
  IIxvane2String *unpackSection(const char *, const char *, uint32_t) override { return nullptr; }
  bool wantsPolling() override { return false; }
};
