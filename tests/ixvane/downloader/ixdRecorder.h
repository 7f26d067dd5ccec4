/*
 * Turns the downloader's notifications into text lines, so that a test can compare strings or wait
 * for one. Notifications and test code may run on different threads: the handlers go through
 * add(), which stores the line and its thread under one mutex and then wakes waiters, while
 * readers get copies. The public fields polling, replace and suffix are read without that mutex,
 * so set them before notifications can arrive.
 */
#pragma once
// A project callback that records every notification as one line, with the calling thread.
#include "ixvane/downloader/ixvane2Downloader.h"
#include "ixvane/session/ixSessionResults.h"
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ixdtest
{
class Recorder : public IIxvane2DownloaderProjectCB
{
public:
  explicit Recorder(bool polling = false) : polling(polling) {}

  std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> l(m);
    return events;
  }
  // Entry k belongs to entry k of lines(), provided nothing was recorded or cleared between the
  // two calls.
  std::vector<std::thread::id> threadsOf()
  {
    std::lock_guard<std::mutex> l(m);
    return threads;
  }
  void clear()
  {
    std::lock_guard<std::mutex> l(m);
    events.clear();
    threads.clear();
  }
  size_t count(const std::string &line)
  {
    std::lock_guard<std::mutex> l(m);
    size_t n = 0;
    for (auto &e : events)
      n += e == line;
    return n;
  }
  // Waits until a line equal to `line` was recorded.
  bool waitFor(const std::string &line, int ms = 30000)
  {
    std::unique_lock<std::mutex> l(m);
    // The whole record is searched before any sleep, so a line recorded earlier answers at once;
    // call clear() first to wait for a new one. False means the time ran out.
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto &e : events)
        if (e == line)
          return true;
      return false;
    });
  }

  void onStatus(int32_t n, int32_t o) override { add("status " + std::to_string(n) + " " + std::to_string(o)); }
  void onProgress(float p) override
  {
    char b[32];
    snprintf(b, sizeof(b), "progress %.1f", p);
    add(b);
  }
  void onNetStatus(const IxdNetStatus *s) override { add("net " + std::to_string(s ? s->peers : -1)); }
  void onPackComplete(const char *p) override { add(std::string("pack ") + (p ? p : "")); }
  void onTerminated() override { add("terminated"); }
  void onBrokenFiles(IIxvane2Strings *f) override { add("broken" + list(f)); }
  void onCheckDone() override { add("done check"); }
  void onDownloadDone() override { add("done download"); }
  void onUninstallDone() override { add("done uninstall"); }
  void onPurifyDone() override { add("done purify"); }
  void onError(Ixvane2Error c) override { add("error " + std::to_string(int(c))); }
  void onTorrentPause(bool p) override { add(std::string("pause ") + (p ? "1" : "0")); }
  void onFilesToDownload(IIxvane2Strings *f) override { add("to-download" + list(f)); }
  void onFilesToDownload(uint64_t missing, uint64_t total) override
  {
    add("files-to-download " + std::to_string(missing) + " " + std::to_string(total));
  }
  // A null list gives "compare none", while an empty one gives "compare 0".
  void onCompareDone(IIxvane2Strings *f) override { add(f ? "compare" + list(f) : "compare none"); }
  IIxvane2String *unpackSection(const char *target, const char *entry, uint32_t kind) override
  {
    add(std::string("unpack ") + std::to_string(kind) + " " + target);
    // Runs after the line is recorded and with the mutex free. Without replace, or when it answers
    // an empty string, the result is null.
    std::string r = replace ? replace(target, entry, kind) : std::string();
    return r.empty() ? nullptr : new IxSessionString(r);
  }
  bool wantsPolling() override { return polling; }

  bool polling;
  std::function<std::string(const char *, const char *, uint32_t)> replace;
  // Appended to each line as it is recorded (e.g. what the project says about the notification).
  std::function<std::string()> suffix;

private:
  // Count first, then the items: files a and b give " 2|a|b", and a null list gives " 0".
  static std::string list(IIxvane2Strings *f)
  {
    std::string s = " " + std::to_string(f ? f->getCount() : 0);
    for (uint32_t i = 0; f && i < f->getCount(); i++)
      s += std::string("|") + f->getItem(i);
    return s;
  }
  void add(const std::string &e)
  {
    // suffix runs before the mutex is taken, so it may itself call lines() or count() without a
    // deadlock.
    std::string line = suffix ? e + suffix() : e;
    {
      std::lock_guard<std::mutex> l(m);
      events.push_back(line);
      threads.push_back(std::this_thread::get_id());
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
};
} // namespace ixdtest
