/*
 * Puts a static sink into IxLog for the lifetime of an object and restores the former sink
 * afterwards. The lines go to one process-wide list behind a mutex, which the constructor empties
 * so that a test starts without older lines. The queries are static and search a copy of that
 * list.
 */
#pragma once
// Collects the library's log lines for assertions.
#include "ixvane/base/ixLog.h"
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class LogCapture
{
public:
  LogCapture()
  {
    IxLog::secondaryNewline = false;
    prev = IxLog::setSecondarySink(&LogCapture::sink);
    clear();
  }
  ~LogCapture()
  {
    IxLog::setSecondarySink(prev);
    IxLog::secondaryNewline = true;
  }
  // Copies under the lock, so callers can walk the result while other threads go on logging.
  static std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> l(m());
    return store();
  }
  static void clear()
  {
    std::lock_guard<std::mutex> l(m());
    store().clear();
  }
  static bool has(const std::string &line)
  {
    // lines() takes the lock itself; holding it here too would deadlock, as std::mutex is not
    // recursive.
    auto v = lines();
    return std::find(v.begin(), v.end(), line) != v.end();
  }
  static size_t count(const std::string &line)
  {
    auto v = lines();
    return size_t(std::count(v.begin(), v.end(), line));
  }
  static bool contains(const std::string &s)
  {
    for (auto &l : lines())
      if (l.find(s) != std::string::npos)
        return true;
    return false;
  }
  static bool hasPrefix(const std::string &p)
  {
    for (auto &l : lines())
      if (l.compare(0, p.size(), p) == 0)
        return true;
    return false;
  }

private:
  IxLogSink prev;
  // Never destroyed: a request thread a test left running may still log while the process exits.
  static std::mutex &m()
  {
    static auto *x = new std::mutex;
    return *x;
  }
  static std::vector<std::string> &store()
  {
    static auto *s = new std::vector<std::string>;
    return *s;
  }
  static void sink(const char *t)
  {
    std::lock_guard<std::mutex> l(m());
    store().push_back(t);
  }
};
