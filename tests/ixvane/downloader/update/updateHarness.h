#pragma once
// Updates run as a player's machine runs them: packages made by ixpbuild from generated trees, a
// web seed serving every generation, ixd as the program under test in a child process, and the
// folder afterwards compared with the target generation byte for byte, with nothing left that the
// target does not list but the downloader's own files, ".obsolete" and the player's own files.
#include "tests/ixvane/downloader/realPrograms.h"
#include "tests/ixvane/downloader/update/updateTrees.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace uptest
{
namespace fs = std::filesystem;
using realprog::Program;

// A run of ixd that takes longer is a fault: generous, as CI runs the tests sanitized on two loaded cores.
constexpr int RUN_MS = 120000;

inline std::string bin(const std::string &tool) { return std::string(SK_BIN_DIR) + "/" + tool; }

inline bool makeParents(const std::string &path)
{
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  return !ec;
}

inline bool writeBytes(const std::string &path, const std::string &bytes)
{
  makeParents(path);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

inline void setTime(const std::string &path, long long t)
{
  struct timeval tv[2] = {};
  tv[0].tv_sec = tv[1].tv_sec = time_t(t);
  lutimes(path.c_str(), tv);
}

inline long long timeOf(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_mtime : -1;
}

// Writes T under ROOT with its times.
inline void writeTree(const std::string &root, const Tree &t)
{
  for (auto &[path, f] : t)
  {
    EXPECT_TRUE(writeBytes(root + "/" + path, f.bytes)) << root << "/" << path;
    setTime(root + "/" + path, f.mtime);
  }
}

// The generations of one game, built as packages, and a web seed folder serving each at
// <project>/<version>/game/ (the project "game").
class Packages
{
public:
  explicit Packages(const std::string &top) : top(top) { fs::create_directories(www()); }
  std::string www() const { return top + "/www"; }
  // Builds T as VERSION with pieces of PIECE_SIZE bytes; answers the package file, "" on failure.
  std::string build(const std::string &version, const Tree &t, int pieceSize)
  {
    const std::string src = top + "/src-" + version + "/game";
    writeTree(src, t);
    const std::string out = top + "/" + version + ".ixp";
    Program ixpbuild("ixpbuild",
      {bin("ixpbuild"), src, out, "--project", "game", "--version", version, "--piece-size", std::to_string(pieceSize)});
    const int code = ixpbuild.waitExit(RUN_MS);
    EXPECT_EQ(code, 0) << ixpbuild.report();
    if (code != 0)
      return "";
    const std::string served = www() + "/game/" + version + "/game";
    fs::create_directories(served);
    fs::copy(src, served, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return out;
  }

private:
  std::string top;
};

// Our web stub serving FOLDER, at most RATE bytes a second when RATE is not 0.
class WebStub
{
public:
  explicit WebStub(const std::string &folder, long rate = 0)
  {
    std::vector<std::string> args = {bin("webstub"), "--serve", folder};
    if (rate > 0)
      args.insert(args.end(), {"--rate", std::to_string(rate)});
    server = std::make_unique<Program>("webstub", args);
    const std::string l = server->waitLine("PORT ", realprog::START_MS);
    port = l.empty() ? 0 : atoi(l.c_str() + 5);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  int port = 0;

private:
  std::unique_ptr<Program> server;
};

// One ixd run: its exit code (-1 on a signal, -2 not ended within RUN_MS, -3 killed on purpose), its
// output and its log.
struct Run
{
  int code = 0;
  std::string out, err, report;
  bool has(const std::string &line) const { return ("\n" + out).find("\n" + line + "\n") != std::string::npos; }
  // The "error" lines.
  std::string errors() const
  {
    std::string e;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("error ", 0) == 0)
        e += l + "\n";
    return e;
  }
};

// ixd with a registry of REGISTRY, on 127.0.0.1 only, with ARGS after the session options. When
// KILL_AFTER_MS is 0 or more, the run is ended that long after its start with SIG (SIGKILL: at
// once; another: that long after its first line, then waited for).
inline Run ixd(const std::string &registry, const std::vector<std::string> &args, int killAfterMs = -1, int sig = SIGKILL)
{
  std::vector<std::string> a = {bin("ixd"), "--registry", registry, "--local", "--no-utp", "--ports",
    realprog::portRange(testutil::freeLoopbackPort()), "--give-up", "60"};
  a.insert(a.end(), args.begin(), args.end());
  Run r;
  Program p("ixd", a);
  if (killAfterMs >= 0)
  {
    // A stop is asked of a running ixd: before its first line it has no handler yet, and the signal's
    // default ends it as a kill would.
    if (sig != SIGKILL)
      p.waitLine("status ", RUN_MS);
    if (!realprog::waitUntil([&] { return !p.running(); }, killAfterMs, 5))
    {
      if (sig == SIGKILL)
      {
        p.stop();
        r.code = -3;
      }
      else
      {
        p.signal(sig);
        r.code = p.waitExit(RUN_MS);
      }
      r.out = p.out();
      r.err = p.err();
      r.report = p.report();
      return r;
    }
  }
  r.code = p.waitExit(RUN_MS);
  r.out = p.out();
  r.err = p.err();
  r.report = p.report();
  return r;
}

// What a folder must hold after an action that brought it to a generation.
struct Expected
{
  const Tree *target = nullptr;
  // Files that must keep their bytes: the player's own in the folder (relative) and others
  // elsewhere (absolute), such as another installation's.
  std::map<std::string, std::string> playerFiles, outsideFiles;
};

// The downloader's own files, which may stay in the folder (an update list left behind is caught by
// the check that follows a finished action).
inline bool downloadersOwn(const std::string &rel)
{
  return rel == "game.ixp" || rel == "game_old.ixp" || rel == "game.ixp.resume" || rel == "game.ixp.update" ||
         rel == ".obsolete" || rel.rfind(".obsolete/", 0) == 0;
}

// Each way FOLDER differs from E, one line each: a file missing, of other bytes or time, a link
// where a file must be whose bytes differ, a file, link or folder the target does not list, a player's
// file or an outside file changed. Empty when none.
inline std::vector<std::string> differences(const std::string &folder, const Expected &e)
{
  std::vector<std::string> d;
  const Tree &t = *e.target;
  for (auto &[path, f] : t)
  {
    const std::string full = folder + "/" + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0)
    {
      d.push_back(path + ": missing");
      continue;
    }
    if (S_ISDIR(st.st_mode))
    {
      d.push_back(path + ": a folder where the target has a file of " + std::to_string(f.bytes.size()) + " bytes");
      continue;
    }
    std::string got;
    if (!testutil::readFile(full, got))
    {
      d.push_back(path + ": cannot be read" + (S_ISLNK(st.st_mode) ? " (a link)" : ""));
      continue;
    }
    if (got != f.bytes)
    {
      size_t at = 0;
      while (at < got.size() && at < f.bytes.size() && got[at] == f.bytes[at])
        at++;
      std::string what = path + ": " + std::to_string(got.size()) + " bytes for " + std::to_string(f.bytes.size());
      if (at == f.bytes.size() && got.size() > f.bytes.size())
        what += ", the target's bytes and then " + std::to_string(got.size() - f.bytes.size()) + " more";
      else
        what += ", differs from byte " + std::to_string(at);
      d.push_back(what + (S_ISLNK(st.st_mode) ? " (read through a link)" : ""));
      continue;
    }
    const long long time = timeOf(full);
    if (time != f.mtime)
      d.push_back(path + ": time " + std::to_string(time) + " for " + std::to_string(f.mtime));
  }
  // Everything else in the folder, never following a link.
  const std::set<std::string> folders = foldersOf(t);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
  {
    // Lexically: a link's own path, never where it leads.
    const std::string rel = it->path().lexically_relative(folder).string();
    if (downloadersOwn(rel) || rel == "mine" || rel.rfind("mine/", 0) == 0)
    {
      if (it->is_directory() && !it->is_symlink() && (rel == ".obsolete" || rel == "mine"))
        it.disable_recursion_pending();
      continue;
    }
    if (t.count(rel))
      continue;
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode))
    {
      if (!folders.count(rel))
        d.push_back(rel + "/: a folder the target does not have" +
                    (fs::is_empty(it->path(), ec) ? std::string(" (empty)") : std::string()));
    }
    else if (S_ISLNK(st.st_mode))
      d.push_back(rel + ": a link the target does not list");
    else
      d.push_back(rel + ": a file of " + std::to_string(st.st_size) + " bytes the target does not list");
  }
  for (auto &[rel, bytes] : e.playerFiles)
  {
    std::string got;
    if (!testutil::readFile(folder + "/" + rel, got))
      d.push_back("the player's " + rel + " is gone");
    else if (got != bytes)
      d.push_back(
        "the player's " + rel + " changed (" + std::to_string(got.size()) + " bytes for " + std::to_string(bytes.size()) + ")");
  }
  for (auto &[path, bytes] : e.outsideFiles)
  {
    std::string got;
    if (!testutil::readFile(path, got))
      d.push_back(path + " outside the folder is gone");
    else if (got != bytes)
      d.push_back(
        path + " outside the folder changed (" + std::to_string(got.size()) + " bytes for " + std::to_string(bytes.size()) + ")");
  }
  return d;
}

inline std::string lines(const std::vector<std::string> &v, size_t most = 30)
{
  std::string s;
  for (size_t i = 0; i < v.size() && i < most; i++)
    s += "  " + v[i] + "\n";
  if (v.size() > most)
    s += "  ... and " + std::to_string(v.size() - most) + " more\n";
  return s;
}
} // namespace uptest
