/*
 * Gives each test a folder of its own under /tmp and keeps in memory what the code under test logs
 * and tells its progress bar. LevelLog puts level_hook in place of the current log hook; from then
 * on lines land in g_log, which LevelLog's queries search. That list is shared, so creating a
 * LevelLog empties it for any other still alive. RecordingBar keeps calls in the order they came
 * and answers skip and cancel questions from fields the test fills in beforehand.
 */
#pragma once
// Shared pieces of the resource pack tests: a temporary folder, log lines with their levels, a recording bar.
#include "ixvane/gameResPatch/gameResPatchProgressBar.h"
#include "tests/testUtil/readFile.h"
#include "tools/respackbuild/resPackBuild.h"

#include "engine2/base/typedFormat.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/base/debugLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace respatch_test
{
struct LogLine
{
  int level;
  std::string text;
};
inline std::vector<LogLine> g_log;

inline int level_hook(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  char buf[8192];
  format_typed(buf, sizeof(buf), fmt, args, count);
  g_log.push_back({level, buf});
  return 1;
}

struct LevelLog
{
  // The hook found at construction, put back by the destructor; nested LevelLogs must therefore
  // end in reverse order, as scopes do.
  log_hook_t prev;
  LevelLog()
  {
    g_log.clear();
    prev = set_log_hook(level_hook);
  }
  ~LevelLog() { set_log_hook(prev); }
  // Counts lines holding S, not occurrences within a line; a negative level accepts every level.
  int count(const std::string &s, int level = -1) const
  {
    int n = 0;
    for (auto &l : g_log)
      if (l.text.find(s) != std::string::npos && (level < 0 || l.level == level))
        n++;
    return n;
  }
  bool has(const std::string &s, int level = -1) const { return count(s, level) > 0; }
  // lines at error or warning level
  int problems() const
  {
    int n = 0;
    for (auto &l : g_log)
      n += l.level == LOGLEVEL_ERR || l.level == LOGLEVEL_WARN;
    return n;
  }
  void clear() { g_log.clear(); }
  std::string dump() const
  {
    std::string s;
    for (auto &l : g_log)
      s += std::to_string(l.level) + ": " + l.text + "\n";
    return s;
  }
};

struct RecordingBar : IGameResPatchProgressBar
{
  std::vector<int> stages;
  std::vector<std::pair<int, int>> progress; // (stage, value)
  std::vector<std::string> asked;            // paths given to shouldSkip
  std::set<std::string> skip;
  std::function<bool()> cancel;

  void setStage(int s) override { stages.push_back(s); }
  // A value that comes before any stage is filed under stage -1.
  void setProgress(int v) override { progress.push_back({stages.empty() ? -1 : stages.back(), v}); }
  // With no function set, the bar never cancels.
  bool isCancelled() override { return cancel && cancel(); }
  bool shouldSkip(const char *p) override
  {
    // Noted before the answer is worked out, so asked lists the skipped paths too.
    asked.push_back(p);
    return skip.count(p) > 0;
  }
};

// The bytes of PATH, "<missing>" when it cannot be opened: a missing file never equals an empty one.
inline std::string read_file(const std::string &path)
{
  std::string s;
  return testutil::readFile(path, s) ? s : "<missing>";
}

inline bool exists(const std::string &path) { return read_file(path) != "<missing>"; }

class TempFolderTest : public ::testing::Test
{
protected:
  std::string dir;
  void SetUp() override
  {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // literal.
    char t[] = "/tmp/sk_respatch_XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    dir = t;
    // Leaves the empty base path as the only one, whatever was registered before.
    clear_base_paths();
    add_base_path("");
  }
  void TearDown() override
  {
    clear_base_paths();
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string write(const std::string &rel, const std::string &bytes)
  {
    std::string p = dir + "/" + rel;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return p;
  }
};

inline GrpBuildRes res(const std::string &name, const std::string &data) { return GrpBuildRes{name, data, -1}; }
inline DxpBuildTex tex(const std::string &name, uint16_t w, uint16_t h, uint32_t fmt, const std::string &data)
{
  return DxpBuildTex{name, w, h, fmt, data};
}
} // namespace respatch_test
