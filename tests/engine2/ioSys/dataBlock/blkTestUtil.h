/*
 * Helpers for DataBlock tests that change a setting when built and put it back when destroyed: the
 * error reporter, the strictness switches and the log hook. Nested helpers must end in reverse
 * order, and only one LogCapture may be alive at a time because all share one sink.
 */
#pragma once

#include <string>
#include <vector>

#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/base/debugLog.h"

// Collects error-pipe messages of the current thread while alive.
struct RecordingPipe : DataBlock::IErrorReporterPipe
{
  struct Msg
  {
    std::string text;
    bool serious;
  };
  std::vector<Msg> msgs;
  // Declared after msgs, so the vector exists before reports can arrive and outlives the scope.
  DataBlock::ErrorReporterScope scope{this};
  void reportError(const char *text, bool serious) override { msgs.push_back({text, serious}); }
  bool has(const std::string &t) const
  {
    for (const Msg &m : msgs)
      if (m.text == t)
        return true;
    return false;
  }
};

// Clears the four switches that start true (as the launcher does) while alive.
struct LenientSwitches
{
  // Member initializers run before the constructor body, so the old values are saved before being
  // cleared.
  bool saved[4] = {DataBlock::seriousReadErrors, DataBlock::seriousParseErrors, DataBlock::seriousTypeConflicts,
    DataBlock::seriousMissingParams};
  LenientSwitches()
  {
    DataBlock::seriousReadErrors = DataBlock::seriousParseErrors = DataBlock::seriousTypeConflicts =
      DataBlock::seriousMissingParams = false;
  }
  ~LenientSwitches()
  {
    DataBlock::seriousReadErrors = saved[0];
    DataBlock::seriousParseErrors = saved[1];
    DataBlock::seriousTypeConflicts = saved[2];
    DataBlock::seriousMissingParams = saved[3];
  }
};

// Records formatted log lines (level, text) while alive.
struct LogCapture
{
  struct Line
  {
    int level;
    std::string text;
  };
  // Static because the hook is a plain function without an object pointer.
  static inline std::vector<Line> *sink = nullptr;
  std::vector<Line> lines;
  log_hook_t prev;
  LogCapture();
  ~LogCapture();
  bool has(int level, const std::string &t) const
  {
    for (const Line &l : lines)
      if (l.level == level && l.text == t)
        return true;
    return false;
  }
  bool contains(const std::string &part) const
  {
    for (const Line &l : lines)
      if (l.text.find(part) != std::string::npos)
        return true;
    return false;
  }
};
