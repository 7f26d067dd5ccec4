// Updates against their target, generation after generation: from a seed, three generations of a
// tree (every shape a patch takes), the first installed, half installed or damaged, touched the
// ways players touch a folder (read-only files, links inside the folder, hard links with another
// installation), then brought to the second and the third generation by ixd as an update, as a
// plain download over the old folder, or as a check and a repair, each run now and then killed or
// stopped midway and run again. After each step the folder must hold the target byte for byte, with
// its times, and nothing the target does not list; the player's files and the other installation's
// must be as they were. Fixed seeds run in the suite; SK_UPDATE_SOAK=N runs N random pairs more by
// hand (SK_UPDATE_SEED the first seed, else a random one; SK_UPDATE_STORAGE=mapped or default for
// one storage only; SK_UPDATE_STRAIGHT=0 never skips a version), and every pair that fails is told with its seed, its shapes and the paths
// that differ.
#include "tests/ixvane/downloader/update/updateHarness.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <sys/stat.h>

using namespace uptest;

namespace
{
enum class Start
{
  installed,
  half,
  damaged
};
const char *startName(Start s)
{
  switch (s)
  {
    case Start::installed: return "installed";
    case Start::half: return "half installed (a download killed midway)";
    case Start::damaged: return "installed, then damaged";
  }
  return "?";
}

enum class Mode
{
  update,
  download,
  repair
};
const char *modeName(Mode m)
{
  switch (m)
  {
    case Mode::update: return "ixd --new-ixp update";
    case Mode::download: return "ixd download over the old folder";
    case Mode::repair: return "ixd check, then ixd download";
  }
  return "?";
}

// What a player does to an installed folder.
enum class Touch
{
  readOnly,
  linkToPlayersFile, // a package file moved to the player's own folder, a link left in its place
  linkInside,        // a package file a link to another of the same bytes
  hardLinkInside,    // two package files of the same bytes one file
  hardLinkOther,     // files hard-linked with another installation
  count
};
const char *touchName(Touch t)
{
  switch (t)
  {
    case Touch::readOnly: return "read-only files";
    case Touch::linkToPlayersFile: return "link to the player's file";
    case Touch::linkInside: return "link to another package file";
    case Touch::hardLinkInside: return "hard link between package files";
    case Touch::hardLinkOther: return "hard link with another installation";
    case Touch::count: break;
  }
  return "?";
}

// What the suite leaves out: shapes and touches the downloader does not yet bring right. The soak
// takes them all.
const std::set<Shape> SUITE_SHAPES_LEFT_OUT = {};
const std::set<Touch> SUITE_TOUCHES_LEFT_OUT = {};
const std::set<Start> SUITE_STARTS_LEFT_OUT = {};

struct Choices
{
  std::set<Shape> shapes;
  std::set<Touch> touches;
  int startKind = -1; // a Start, else one of STARTS from the seed
  std::set<Start> starts = {Start::installed, Start::half, Start::damaged};
  bool straightToNext = true; // a cut first step may be followed by the third generation at once
  // The first step an update cut once its new package is in place and its layout compared, before the
  // update itself began, then taken straight to the third generation (else from the seed).
  bool cutBeforeUpdateFirst = false;
  int modeKind = -1; // a Mode for both steps, else from the seed
  int mapped = -1;   // 0 or 1, else from the seed
  bool small = true;
};

std::set<Shape> allShapes()
{
  std::set<Shape> s;
  for (int i = 0; i < int(Shape::count); i++)
    s.insert(Shape(i));
  return s;
}
std::set<Touch> allTouches()
{
  std::set<Touch> s;
  for (int i = 0; i < int(Touch::count); i++)
    s.insert(Touch(i));
  return s;
}

// One chain of generations in a folder of its own: its description grows as it goes, and the first
// step that fails ends it.
class Chain
{
public:
  Chain(uint32_t seed, const Choices &c) : c(c), gen(seed, 16384 << (seed % 3), c.small)
  {
    std::mt19937 &g = gen.g;
    pieceSize = 16384 << (seed % 3);
    mapped = c.mapped >= 0 ? c.mapped == 1 : g() % 2 == 1;
    std::vector<Start> starts(c.starts.begin(), c.starts.end());
    start = c.startKind >= 0 || starts.empty() ? Start(std::max(c.startKind, 0)) : starts[g() % starts.size()];
    describe << "seed " << seed << " (pieces of " << pieceSize / 1024 << " KiB, "
             << (mapped ? "memory-mapped storage" : "default storage") << ")\n";
  }

  // Empty when every step ended byte-exact; else the chain's story up to the step that failed.
  std::string run()
  {
    std::vector<std::string> log;
    trees[0] = gen.first(log, c.shapes.count(Shape::caseTwin) > 0);
    describe << "generation 1: " << trees[0].size() << " files\n" << lines(log, 10);
    for (int k = 1; k <= 2; k++)
    {
      log.clear();
      trees[k] = gen.after(trees[k - 1], c.shapes, log);
      describe << "generation " << k + 1 << ": " << trees[k].size() << " files, changed by\n" << lines(log, 60);
    }
    for (int k = 0; k <= 2; k++)
    {
      ixps[k] = packages.build(std::to_string(k + 1), trees[k], pieceSize);
      if (ixps[k].empty())
        return fail("ixpbuild refused generation " + std::to_string(k + 1));
    }
    if (fast.port == 0)
      return fail("the web stub did not start");
    if (!prepare())
      return describe.str();
    for (int step = 1; step <= 2; step++)
      if (!bringTo(step))
        return describe.str();
    return "";
  }

private:
  std::string fail(const std::string &what)
  {
    describe << "FAILED: " << what << "\n";
    return describe.str();
  }
  // Random milliseconds for a kill: mostly while the run fetches, now and then at its start.
  int killTime() { return gen.g() % 4 == 0 ? int(gen.g() % 150) : 100 + int(gen.g() % 1400); }
  std::string &slowUrl()
  {
    if (!slow)
      slow = std::make_unique<WebStub>(packages.www(), SLOW_RATE);
    slowUrlText = slow->url();
    return slowUrlText;
  }

  bool prepare()
  {
    std::mt19937 &g = gen.g;
    fs::create_directories(folder);
    fs::copy_file(ixps[0], folder + "/game.ixp");
    describe << "start: " << startName(start);
    if (start == Start::half)
    {
      const int at = killTime();
      Run r = run({"--seed-url", slowUrl(), "download", "game", folder}, at);
      describe << ", killed after " << at << " ms" << (r.code == -3 ? "" : " (it had ended)");
    }
    else
      writeTree(folder, trees[0]);
    if (start == Start::damaged)
    {
      std::vector<std::string> damage;
      for (unsigned n = 2 + g() % 4; n > 0; n--)
      {
        auto it = trees[0].begin();
        std::advance(it, g() % trees[0].size());
        const std::string full = folder + "/" + it->first;
        std::string bytes = it->second.bytes;
        switch (g() % 5)
        {
          case 0:
            bytes[g() % bytes.size()] ^= 0x5a;
            damage.push_back(it->first + " a byte changed");
            break;
          case 1:
            bytes.resize(g() % bytes.size());
            damage.push_back(it->first + " cut to " + std::to_string(bytes.size()));
            break;
          case 2:
            bytes += randomBytes(5000, g());
            damage.push_back(it->first + " 5000 bytes longer");
            break;
          case 3:
            bytes = randomBytes(bytes.size() + 5000, g());
            damage.push_back(it->first + " other bytes, 5000 more");
            break;
          default:
            unlink(full.c_str());
            damage.push_back(it->first + " deleted");
            continue;
        }
        writeBytes(full, bytes);
      }
      describe << ":\n" << lines(damage);
    }
    else
      describe << "\n";
    touch();
    return true;
  }

  // The player's touches, each with a chance of one in two.
  void touch()
  {
    std::mt19937 &g = gen.g;
    std::vector<std::string> done;
    auto regularFiles = [&] {
      std::vector<std::string> v;
      for (auto &f : trees[0])
      {
        struct stat st;
        if (lstat((folder + "/" + f.first).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
          v.push_back(f.first);
      }
      return v;
    };
    auto wanted = [&](Touch t) { return c.touches.count(t) && g() % 2 == 0; };
    if (wanted(Touch::linkInside) || wanted(Touch::hardLinkInside))
    {
      const bool hard = c.touches.count(Touch::hardLinkInside) && (!c.touches.count(Touch::linkInside) || g() % 2);
      for (auto &[alias, target] : gen.sameBytes)
      {
        const std::string a = folder + "/" + alias, t = folder + "/" + target;
        std::string ab, tb;
        struct stat st;
        if (!testutil::readFile(a, ab) || !testutil::readFile(t, tb) || ab != tb || lstat(t.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
          continue;
        unlink(a.c_str());
        if (hard ? link(t.c_str(), a.c_str()) != 0 : symlink(nameOf(target).c_str(), a.c_str()) != 0)
          continue;
        done.push_back(alias + (hard ? " hard-linked with " : " a link to ") + target);
        break;
      }
    }
    if (wanted(Touch::linkToPlayersFile))
    {
      std::vector<std::string> v = regularFiles();
      if (!v.empty())
      {
        const std::string p = v[g() % v.size()];
        const std::string mine = "mine/" + nameOf(p) + ".kept";
        fs::create_directories(folder + "/mine");
        std::string bytes;
        testutil::readFile(folder + "/" + p, bytes);
        if (rename((folder + "/" + p).c_str(), (folder + "/" + mine).c_str()) == 0)
        {
          // A link relative to its folder, or absolute, as players make both.
          std::string to = folder + "/" + mine;
          if (g() % 2)
          {
            to = mine;
            for (size_t n = std::count(p.begin(), p.end(), '/'); n > 0; n--)
              to = "../" + to;
          }
          if (symlink(to.c_str(), (folder + "/" + p).c_str()) == 0)
          {
            expected.playerFiles[mine] = bytes;
            done.push_back(p + " a link to the player's " + mine);
          }
        }
      }
    }
    if (wanted(Touch::hardLinkOther))
    {
      std::vector<std::string> v = regularFiles();
      for (unsigned n = 1 + g() % 3; n > 0 && !v.empty(); n--)
      {
        const std::string p = v[g() % v.size()];
        const std::string other = otherInstall + "/" + p;
        if (expected.outsideFiles.count(other))
          continue;
        makeParents(other);
        std::string bytes;
        testutil::readFile(folder + "/" + p, bytes);
        if (link((folder + "/" + p).c_str(), other.c_str()) == 0)
        {
          expected.outsideFiles[other] = bytes;
          done.push_back(p + " hard-linked with another installation");
        }
      }
    }
    if (wanted(Touch::readOnly))
    {
      std::vector<std::string> v = regularFiles();
      for (unsigned n = 1 + g() % 3; n > 0 && !v.empty(); n--)
      {
        const std::string p = v[g() % v.size()];
        chmod((folder + "/" + p).c_str(), 0444);
        done.push_back(p + " read-only");
      }
      if (!v.empty() && g() % 2)
      {
        const std::string d = folderOf(v[g() % v.size()]);
        if (!d.empty() && chmod((folder + "/" + d).c_str(), 0555) == 0)
          done.push_back(d + "/ a read-only folder");
      }
    }
    if (!done.empty())
      describe << "touched: \n" << lines(done);
  }

  // The command that brings the folder to generation STEP+1 in MODE, the web seed at URL.
  std::vector<std::string> command(Mode mode, int step, const std::string &url)
  {
    if (mode == Mode::update)
      return {"--seed-url", url, "--new-ixp", ixps[step], "update", "game", folder};
    // Every file the package does not list is moved aside, but the player's and the downloader's own.
    return {"--seed-url", url, "--mask", "*", "--ignore", "mine", "--ignore", "game.ixp", "--ignore", "game_old.ixp", "--ignore",
      "game.ixp.resume", "--ignore", "game.ixp.update", "download", "game", folder};
  }

  bool bringTo(int step)
  {
    std::mt19937 &g = gen.g;
    Mode mode = c.modeKind >= 0 ? Mode(c.modeKind) : Mode(g() % 3);
    // A plain download or a repair cut and left for the next version goes on the same way: only its
    // cleanup of unlisted files knows what the first version left, for no package of that version
    // is kept; an update knows the packages it was given.
    if (skippedFrom && *skippedFrom != Mode::update)
      mode = *skippedFrom;
    // 0 none, 1 killed, 2 stopped, 3 (an update) ended once its package was in place, as the launcher's
    // package refresh leaves it before the update starts
    unsigned cut = g() % 3;
    if (mode == Mode::update && g() % 6 == 0)
      cut = 3;
    const bool forced = step == 1 && mode == Mode::update && c.cutBeforeUpdateFirst;
    if (forced)
      cut = 3;
    describe << "step " << step << ": generation " << step << " to " << step + 1 << " as " << modeName(mode);
    if (mode != Mode::update)
    {
      std::error_code ec;
      fs::copy_file(ixps[step], folder + "/game.ixp", fs::copy_options::overwrite_existing, ec);
    }
    if (mode == Mode::repair)
    {
      Run check = run({"check", "game", folder});
      if (check.code < 0)
        return failRun("the check did not end", check);
    }
    if (cut == 3)
    {
      Run r = run({"--new-ixp", ixps[step], "compare", "game", folder});
      describe << ", cut once its package was in place and its layout compared";
      if (r.code != 0)
        return failRun("the compare exited with " + std::to_string(r.code), r);
    }
    else if (cut != 0)
    {
      const int at = killTime();
      Run r = run(command(mode, step, slowUrl()), at, cut == 1 ? SIGKILL : SIGTERM);
      describe << (cut == 1 ? ", killed" : ", stopped (SIGTERM)") << " after " << at << " ms"
               << (r.code == -3 || cut == 2 ? "" : " (it had ended)");
      if (r.code == -2)
        return failRun("the stopped run did not end", r);
    }
    if (cut != 0)
    {
      // Now and then the player takes the next version instead of finishing this one.
      const bool straight = step == 1 && (forced || g() % 3 == 0) && c.straightToNext;
      if (straight)
      {
        describe << ", then taken straight to generation 3\n";
        skippedFrom = mode;
        return true;
      }
      describe << " and run again";
    }
    describe << "\n";
    Run r = run(command(mode, step, fast.url()));
    if (r.code != 0 || !r.has("done download"))
      return failRun("ixd exited with " + std::to_string(r.code) + (r.has("done download") ? "" : " without \"done download\""),
        r);
    expected.target = &trees[step];
    const std::vector<std::string> d = differences(folder, expected);
    if (!d.empty())
      return failRun("the folder differs from generation " + std::to_string(step + 1) + ":\n" + lines(d), r);
    Run check = run({"check", "game", folder});
    if (check.code != 0 || !check.has("done check"))
      return failRun("the check after it found the folder broken (exit " + std::to_string(check.code) + ")", check);
    return true;
  }

  // ixd with the chain's storage and registry.
  Run run(std::vector<std::string> args, int killAfterMs = -1, int sig = SIGKILL)
  {
    if (mapped)
      args.insert(args.begin(), "--mapped-storage");
    return ixd(registry, args, killAfterMs, sig);
  }

  bool failRun(const std::string &what, const Run &r)
  {
    describe << "FAILED: " << what << "\n" << r.errors() << r.report;
    return false;
  }

  static constexpr long SLOW_RATE = 1 << 20;

  Choices c;
  Generator gen;
  int pieceSize = 16384;
  bool mapped = false;
  Start start = Start::installed;
  std::ostringstream describe;
  Tree trees[3];
  std::optional<Mode> skippedFrom; // the first step's way, when it was cut and the next version taken
  std::string ixps[3];
  testutil::TempFolder top{"sk_updiff"};
  Packages packages{top.path};
  WebStub fast{packages.www()};
  std::unique_ptr<WebStub> slow;
  std::string slowUrlText;
  std::string folder = top / "inst/game", otherInstall = top / "other/game", registry = top / "registry";
  Expected expected;
};

// By hand, SK_UPDATE_SHAPES, SK_UPDATE_TOUCHES and SK_UPDATE_STARTS (names as the test prints them,
// each followed by ";", "none" for none; starts as "installed;", "half;", "damaged;") take only those
// shapes, touches and starts.
const char *const STARTS_BY_HAND[] = {"installed", "half", "damaged"};
void narrowByEnvironment(Choices &c)
{
  if (const char *only = std::getenv("SK_UPDATE_SHAPES"))
    for (int i = 0; i < int(Shape::count); i++)
      if (!std::strstr(only, (std::string(shapeName(Shape(i))) + ";").c_str()))
        c.shapes.erase(Shape(i));
  if (const char *only = std::getenv("SK_UPDATE_TOUCHES"))
    for (int i = 0; i < int(Touch::count); i++)
      if (!std::strstr(only, (std::string(touchName(Touch(i))) + ";").c_str()))
        c.touches.erase(Touch(i));
  if (const char *straight = std::getenv("SK_UPDATE_STRAIGHT"))
    c.straightToNext = std::string(straight) != "0";
  if (const char *only = std::getenv("SK_UPDATE_STARTS"))
    for (int i = 0; i < 3; i++)
      if (!std::strstr(only, (std::string(STARTS_BY_HAND[i]) + ";").c_str()))
        c.starts.erase(Start(i));
}

// Runs the chains of SEEDS with C; every failing chain's story is a failure of the test.
void runChains(const std::vector<uint32_t> &seeds, const Choices &c)
{
  for (uint32_t seed : seeds)
  {
    Chain chain(seed, c);
    const std::string failed = chain.run();
    EXPECT_EQ(failed, "") << failed;
  }
}

// SK_UPDATE_KNOWN_FAULTS=1 takes the known faults into the fixed seeds too, by hand.
Choices suiteChoices(Mode mode)
{
  if (std::getenv("SK_UPDATE_KNOWN_FAULTS"))
  {
    Choices all;
    all.shapes = allShapes();
    all.touches = allTouches();
    all.modeKind = int(mode);
    narrowByEnvironment(all);
    return all;
  }
  Choices c;
  c.shapes = allShapes();
  for (Shape s : SUITE_SHAPES_LEFT_OUT)
    c.shapes.erase(s);
  c.touches = allTouches();
  for (Touch t : SUITE_TOUCHES_LEFT_OUT)
    c.touches.erase(t);
  c.modeKind = int(mode);
  narrowByEnvironment(c);
  if (!SUITE_SHAPES_LEFT_OUT.empty() || !SUITE_TOUCHES_LEFT_OUT.empty() || !SUITE_STARTS_LEFT_OUT.empty())
  {
    std::string out;
    for (Shape s : SUITE_SHAPES_LEFT_OUT)
      out += std::string(" ") + shapeName(s) + ";";
    for (Touch t : SUITE_TOUCHES_LEFT_OUT)
      out += std::string(" ") + touchName(t) + ";";
    for (Start s : SUITE_STARTS_LEFT_OUT)
      out += std::string(" start ") + startName(s) + ";";
    std::printf("known faults, left out of the fixed seeds:%s\n", out.c_str());
  }
  return c;
}

// Each start once, the storages taking turns (so that over the three modes each start meets both).
void runSuite(Mode mode, uint32_t firstSeed)
{
  Choices c = suiteChoices(mode);
  for (int start = 0; start < 3; start++)
  {
    if (SUITE_STARTS_LEFT_OUT.count(Start(start)) && !std::getenv("SK_UPDATE_KNOWN_FAULTS"))
      continue;
    c.startKind = start;
    c.mapped = (start + int(mode)) % 2;
    // one update chain takes the road a cut package refresh leaves, straight to the next version
    c.cutBeforeUpdateFirst = mode == Mode::update && start == int(Start::installed);
    runChains({firstSeed + uint32_t(start)}, c);
  }
}
} // namespace

TEST(UpdateDiff, AsUpdate) { runSuite(Mode::update, 100); }

TEST(UpdateDiff, AsDownloadOverTheOldFolder) { runSuite(Mode::download, 200); }

TEST(UpdateDiff, AsCheckAndRepair) { runSuite(Mode::repair, 300); }

TEST(UpdateDiff, Soak)
{
  const char *soak = std::getenv("SK_UPDATE_SOAK");
  const int pairs = soak ? std::atoi(soak) : 0;
  if (pairs <= 0)
    GTEST_SKIP() << "SK_UPDATE_SOAK=N runs N random pairs";
  const char *from = std::getenv("SK_UPDATE_SEED");
  const uint32_t first = from ? uint32_t(std::strtoul(from, nullptr, 10)) : std::random_device()();
  const char *storage = std::getenv("SK_UPDATE_STORAGE");
  Choices c;
  c.shapes = allShapes();
  c.touches = allTouches();
  c.small = false;
  narrowByEnvironment(c);
  if (storage)
    c.mapped = std::string(storage) == "mapped" ? 1 : 0;
  int failed = 0, chains = (pairs + 1) / 2;
  for (int i = 0; i < chains; i++)
  {
    Chain chain(first + uint32_t(i), c);
    const std::string story = chain.run();
    if (!story.empty())
    {
      failed++;
      std::printf("soak: FAILED (again: SK_UPDATE_SEED=%u SK_UPDATE_SOAK=2%s) %s\n", first + uint32_t(i),
        storage ? (std::string(" SK_UPDATE_STORAGE=") + storage).c_str() : "", story.c_str());
    }
    else
      std::printf("soak: seed %u byte-exact over 2 pairs (%d of %d chains)\n", first + uint32_t(i), i + 1, chains);
    std::fflush(stdout);
  }
  std::printf("soak: %d pairs in %d chains from seed %u%s, %d chains failed\n", chains * 2, chains, first,
    storage ? (std::string(", storage ") + storage).c_str() : "", failed);
  EXPECT_EQ(failed, 0);
}
